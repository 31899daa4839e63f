/*
 * Builds the two messages that carry a path, both closed by one shared ending whose leading blank
 * follows the path or result.
 */
#include "pluginhost/tamsk_messages.h"

namespace {

constexpr std::wstring_view kEnd = L" \r\n";

}  // namespace

std::wstring PluginLoadMessage(std::wstring_view path, bool loaded) {
  std::wstring text(L"Tamsk load ");
  text += path;
  text += loaded ? L" ok" : L" fail";
  text += kEnd;
  return text;
}

std::wstring ChecksumErrorMessage(std::wstring_view path) {
  std::wstring text(L"Tamsk checksum error ");
  text += path;
  text += kEnd;
  return text;
}
