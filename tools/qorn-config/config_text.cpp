#include "config_text.h"

#include <cstdio>

namespace {

// What a UTF-8 byte-order mark becomes in the INI file, each byte one unit.
constexpr std::wstring_view kMarkUnits = L"\u00EF\u00BB\u00BF";

bool IsBlank(wchar_t unit) { return unit == L' ' || unit == L'\t'; }

std::wstring_view Trimmed(std::wstring_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::wstring Shown(std::wstring_view name) {
  std::wstring out = L"\"";
  for (wchar_t unit : name) {
    if (unit >= 0x20 && unit < 0x7F && unit != L'"' && unit != L'\\') {
      out.push_back(unit);
    } else {
      wchar_t hex[8];
      std::swprintf(hex, 8, L"\\u%04X", static_cast<unsigned>(unit));
      out += hex;
    }
  }
  out.push_back(L'"');
  return out;
}

std::wstring OriginText(NameOrigin origin, std::wstring_view registryValue) {
  switch (origin) {
    case NameOrigin::builtIn:
      return L"built-in";
    case NameOrigin::iniFile:
      return L"INI file";
    case NameOrigin::registryList:
      return L"registry list (value \"" + std::wstring(registryValue) + L"\")";
  }
  return L"?";
}

std::vector<std::wstring> NameTraps(std::wstring_view entry) {
  std::vector<std::wstring> traps;
  if (entry.starts_with(kMarkUnits)) {
    traps.push_back(L"begins with the bytes of a UTF-8 byte-order mark: save the INI file without one");
  }
  if (!entry.empty() && (IsBlank(entry.front()) || IsBlank(entry.back()))) {
    traps.push_back(L"has a blank at its start or end, which is part of the name");
  }
  if (entry.find_first_of(L"\\/") != std::wstring_view::npos) {
    traps.push_back(L"holds a folder separator; base names never do, so it matches nothing");
  }
  if (entry.size() > 4 && entry.ends_with(L".dll")) {
    traps.push_back(L"is written with its extension: it matches only names with a further "
                    L"extension (" + std::wstring(entry) + L".x); write " +
                    Shown(entry.substr(0, entry.size() - 4)));
  }
  return traps;
}

std::vector<std::wstring> PatternTraps(std::wstring_view namePart, std::wstring_view versionPart) {
  std::vector<std::wstring> traps = NameTraps(namePart);
  if (namePart.empty()) {
    traps.push_back(L"has no name before the asterisk: it matches only names whose base name is empty");
  }
  if (versionPart.empty()) {
    traps.push_back(L"has no version: it refuses the DLL only when its version cannot be read");
  } else if (!IsVersionText(versionPart)) {
    traps.push_back(L"version " + Shown(versionPart) +
                    L" is not four decimal numbers without leading zeros (a.b.c.d): no file "
                    L"version ever reads like that");
  }
  return traps;
}

bool LooksMeantFor(std::wstring_view entry, std::wstring_view baseName) {
  if (baseName.empty() || entry == baseName) return false;
  std::wstring_view core = entry;
  if (core.starts_with(kMarkUnits)) core.remove_prefix(kMarkUnits.size());
  core = Trimmed(core);
  if (core.size() > 4 && core.ends_with(L".dll")) {
    if (core.substr(0, core.size() - 4) == baseName) return true;
  }
  return core == baseName;
}

bool IsVersionText(std::wstring_view text) {
  int parts = 0;
  std::size_t i = 0;
  for (;;) {
    const std::size_t start = i;
    unsigned long value = 0;
    while (i < text.size() && text[i] >= L'0' && text[i] <= L'9' && i - start < 6) {
      value = value * 10 + static_cast<unsigned long>(text[i] - L'0');
      ++i;
    }
    const std::size_t digits = i - start;
    if (digits == 0 || value > 65535 || (digits > 1 && text[start] == L'0')) return false;
    ++parts;
    if (i == text.size()) return parts == 4;
    if (text[i] != L'.' || parts == 4) return false;
    ++i;
  }
}
