#include "policy_values.h"

#include "config_text.h"

namespace {

constexpr std::uint32_t kRegSz = 1;
constexpr std::uint32_t kRegExpandSz = 2;
constexpr std::uint32_t kRegDword = 4;

constexpr wchar_t kCommonKey[] = L"Software\\Dravelin\\Tolvane\\6.0\\Common";
constexpr wchar_t kPluginsKey[] = L"Software\\Dravelin\\Tolvane\\6.0\\plugins";
constexpr wchar_t kListKey[] = L"Software\\Dravelin\\Tolvane\\6.0\\plugins\\qorn";
constexpr wchar_t kTamskKey[] = L"SOFTWARE\\Dravelin\\Tolvane\\6.0\\plugins\\tamsk";

constexpr wchar_t kSwitches[] =
    L"Tolvane 6 > qorn: DLL load filter and plug-ins > Protection switches";
constexpr wchar_t kBlockLists[] = L"Tolvane 6 > qorn: DLL load filter and plug-ins > Blocked DLLs";
constexpr wchar_t kRollout[] =
    L"Tolvane 6 > qorn: DLL load filter and plug-ins > Rolling out a block list";
constexpr wchar_t kPlugins[] =
    L"Tolvane 6 > qorn: DLL load filter and plug-ins > Early-load plug-ins";

// The order of qorn.admx; the end-to-end cases compare both with it.
constexpr PolicyValue kValues[] = {
    {kCommonKey, L"disableruntimeprotect", false, L"Turn off qorn's protection entirely", kSwitches,
     L"1", L"0"},
    {kCommonKey, L"disablesystemdllprotect", false,
     L"Load protected system DLLs as asked (turn off system DLL protection)", kSwitches, L"1",
     L"0"},
    {kCommonKey, L"disableimagefilter", false, L"Turn off the filter at the mapping of an image",
     kSwitches, L"1", L"0"},
    {kCommonKey, L"disablerasadhlpfixer", false, L"Turn off the rasadhlp fix", kSwitches, L"1",
     L"0"},
    {kListKey, L"Common", false, L"DLLs blocked in the suite's own processes", kBlockLists, nullptr,
     nullptr},
    {kListKey, L"Extension", false, L"DLLs blocked in other processes (extension processes)",
     kBlockLists, nullptr, nullptr},
    {kPluginsKey, L"qornpath", false, L"Folder of qorn.ini", kBlockLists, nullptr, nullptr},
    {kListKey, L"CommonReport", false, L"Report-only DLL names for the suite's own processes",
     kRollout, nullptr, nullptr},
    {kListKey, L"ExtensionReport", false, L"Report-only DLL names for other processes", kRollout,
     nullptr, nullptr},
    {kCommonKey, L"reportrefusals", false, L"Report every refused DLL load", kRollout, L"1", L"0"},
    {kTamskKey, L"enabletamsk", true, L"Allow early-load plug-ins in the word processor", kPlugins,
     L"1", L"0"},
};

std::wstring TypeName(std::uint32_t type) {
  switch (type) {
    case 0:
      return L"REG_NONE";
    case kRegSz:
      return L"REG_SZ";
    case kRegExpandSz:
      return L"REG_EXPAND_SZ";
    case 3:
      return L"REG_BINARY";
    case kRegDword:
      return L"REG_DWORD";
    case 5:
      return L"REG_DWORD_BIG_ENDIAN";
    case 7:
      return L"REG_MULTI_SZ";
    case 11:
      return L"REG_QWORD";
  }
  return L"type " + std::to_wstring(type);
}

// The characters of a stored text, its NUL not counted.
std::size_t StoredCharacters(const RawValue& raw) {
  const std::size_t units = raw.bytes / sizeof(wchar_t);
  return raw.text.size() < units ? units - 1 : units;
}

bool IsText(const RawValue& raw) { return raw.type == kRegSz || raw.type == kRegExpandSz; }

}  // namespace

std::span<const PolicyValue> PolicyValues() { return kValues; }

std::optional<std::wstring> UnreadReason(const PolicyValue& value, const RawValue& raw) {
  if (!raw.exists) return std::nullopt;
  const std::uint32_t wanted = value.dword ? kRegDword : kRegSz;
  if (raw.type != wanted) {
    return TypeName(raw.type) + L", but the module reads only " + TypeName(wanted) +
           L": it counts as not set";
  }
  if (value.dword && raw.bytes != 4) {
    return L"REG_DWORD of " + std::to_wstring(raw.bytes) +
           L" bytes, but the module reads only one of 4: it counts as not set";
  }
  // The module's buffer holds 1023 characters and a NUL; a larger value is
  // not read at all, not cut short.
  if (!value.dword && raw.bytes > (kLongestReadText + 1) * sizeof(wchar_t)) {
    return std::to_wstring(StoredCharacters(raw)) + L" characters, more than the " +
           std::to_wstring(kLongestReadText) +
           L" the module reads: it counts as not set, the whole value, not only its end";
  }
  return std::nullopt;
}

std::wstring RawText(const RawValue& raw) {
  if (!raw.exists) return L"not set";
  if (raw.type == kRegSz) {
    if (raw.text.size() > 80) {
      return Shown(raw.text.substr(0, 60)) + L"... (" + std::to_wstring(StoredCharacters(raw)) +
             L" characters)";
    }
    return Shown(raw.text);
  }
  if (raw.type == kRegDword && raw.bytes == 4) return L"REG_DWORD " + std::to_wstring(raw.number);
  if (IsText(raw)) return TypeName(raw.type) + L" " + Shown(raw.text);
  return TypeName(raw.type) + L" of " + std::to_wstring(raw.bytes) + L" bytes";
}

std::wstring PolicyState(const PolicyValue& value, const RawValue& raw) {
  if (!raw.exists) {
    return value.disabledData ? L"Not Configured (or its value was deleted)"
                              : L"Not Configured or Disabled (its value is deleted)";
  }
  if (UnreadReason(value, raw)) return L"no state of the policy writes this";
  const std::wstring found = value.dword ? std::to_wstring(raw.number) : raw.text;
  if (value.enabledData == nullptr) return L"Enabled";
  if (found == value.enabledData) return L"Enabled";
  if (value.disabledData != nullptr && found == value.disabledData) return L"Disabled";
  return L"no state of the policy writes this (set by hand or a script)";
}
