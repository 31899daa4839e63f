#include "loadfilter/load_request.h"

#include <windows.h>

#include <cstring>
#include <cwchar>

#include "frame/interceptions.h"
#include "loadfilter/base_name.h"
#include "loadfilter/rasadhlp_fixer.h"
#include "loadfilter/system_path.h"
#include "loadfilter/load_path_section.h"

namespace listed_keys_detail {
ListedKeys keys;
std::atomic<const ProtectionSettings*> keysOf{nullptr};
std::atomic<const ProtectionSettings*> processSettings{nullptr};
}  // namespace listed_keys_detail

void PrepareLoadDecisions() noexcept {
  const ProtectionSettings& settings = GetProtectionSettings();
  PrepareListedKeys(settings);
  listed_keys_detail::processSettings.store(&settings, std::memory_order_release);
}

void PrepareListedKeys(const ProtectionSettings& settings) noexcept {
  using namespace listed_keys_detail;
  keysOf.store(nullptr, std::memory_order_relaxed);
  keys.Clear();
  keys.AddKeysOf(settings.blockedNames);
  keys.AddKeysOf(settings.blockedVersionPatterns);
  keys.AddKeysOf(settings.reportOnlyNames);
  keys.AddKeysOf(settings.systemDllNames);
  keys.Add(KeyOfBaseName(kRasadhlpBaseName).hash);
  keysOf.store(&settings, std::memory_order_release);
}

namespace {

// Read afresh at each step: a process detach or the filter's removal on
// another thread takes effect at the next step of a request already under way.
bool Attached() noexcept { return LoadFilterActive(); }

// The steps on the UTF-16 name (the caller's, or the copy of an ANSI name);
// `redirect` builds the system path in the caller's own text form.
template <typename Redirect>
LoadOutcome Decide(const ProtectionSettings& settings, const wchar_t* wideName, bool fixRasadhlp,
                   NameKey& key, wchar_t (&longName)[kLongNameUnits],
                   std::wstring_view& longFilePart, Redirect redirect,
                   wchar_t (&rasadhlpPath)[kWideRedirectUnits], bool& reportOnly) {
  // Found once for every question of this request, in one pass over the
  // text. A name on no list passes on with no other read: not even the
  // module's state, since a detached module passes it on as well.
  bool shortName = false;
  if (IsUnlistedRequest(settings, wideName, key, shortName)) return LoadOutcome::passOn;
  if (!Attached()) {
    key = NameKey();
    return LoadOutcome::passOn;
  }
  // A short name's key is its long name's.
  if (shortName) key = RequestKey(wideName, longName, &longFilePart);
  if (IsBlockedKey(settings, key, wideName)) return LoadOutcome::refuse;
  if (wideName != nullptr && IsReportOnlyKey(settings, key)) reportOnly = true;
  if (!Attached()) return LoadOutcome::passOn;
  if (wideName != nullptr && IsProtectedKey(settings, key) && redirect()) {
    return LoadOutcome::redirect;
  }
  if (!fixRasadhlp || !Attached() || wideName == nullptr) return LoadOutcome::passOn;
  return FixRasadhlpPathOfKey(settings, key, rasadhlpPath, kWideRedirectUnits)
             ? LoadOutcome::redirect
             : LoadOutcome::passOn;
}

}  // namespace

QORN_LOAD_PATH LoadOutcome DecideWide(const ProtectionSettings& settings, const wchar_t* fileName,
                                      bool fixRasadhlp, WideDecision& d) noexcept {
  try {
    const auto redirect = [&] {
      // A short name is joined by its long file-name part: the system
      // directory's copy is found under its long name.
      const std::wstring_view longPart = d.longFilePart;
      return JoinSystemPathInto<wchar_t>(settings.systemDirectory, std::wstring_view(fileName),
                                         kWideRedirectUnits, d.path,
                                         longPart.empty() ? nullptr : &longPart) != 0;
    };
    return Decide(settings, fileName, fixRasadhlp, d.key, d.longName, d.longFilePart, redirect,
                  d.path, d.reportOnly);
  } catch (...) {
    d.key = NameKey();
    return LoadOutcome::passOn;
  }
}

QORN_LOAD_PATH LoadOutcome DecideAnsi(const ProtectionSettings& settings, const char* fileName,
                                      AnsiDecision& d) noexcept {
  try {
    // Converted once for both questions, which answer for the UTF-16 text as
    // their ANSI forms would; the redirected path is built from the ANSI text.
    if (d.wide.failed()) return LoadOutcome::passOn;
    const auto redirect = [&] {
      char longPart[kAnsiRedirectBytes];
      std::string_view part;
      if (!d.longFilePart.empty()) {
        BOOL lossy = FALSE;
        const int bytes = WideCharToMultiByte(
            CP_ACP, 0, d.longFilePart.data(), static_cast<int>(d.longFilePart.size()), longPart,
            static_cast<int>(sizeof longPart), nullptr, &lossy);
        if (bytes > 0 && !lossy) part = std::string_view(longPart, static_cast<std::size_t>(bytes));
      }
      return JoinSystemPathInto<char>(settings.systemDirectoryAnsi, std::string_view(fileName),
                                      kAnsiRedirectBytes, d.path,
                                      part.empty() ? nullptr : &part) != 0;
    };
    wchar_t unused[kWideRedirectUnits];
    return Decide(settings, d.wide.c_str(), false, d.key, d.longName, d.longFilePart, redirect,
                  unused, d.reportOnly);
  } catch (...) {
    d.key = NameKey();
    return LoadOutcome::passOn;
  }
}

QORN_LOAD_PATH LoadOutcome DecideRasadhlpOnly(const ProtectionSettings& settings,
                                              const NameKey& key,
                                              wchar_t (&path)[kWideRedirectUnits]) noexcept {
  try {
    if (!Attached() || key.units == nullptr) return LoadOutcome::passOn;
    return FixRasadhlpPathOfKey(settings, key, path, kWideRedirectUnits) ? LoadOutcome::redirect
                                                                         : LoadOutcome::passOn;
  } catch (...) {
    return LoadOutcome::passOn;
  }
}

LoadOutcome DecideLoad(const ProtectionSettings& settings, const wchar_t* fileName,
                       bool fixRasadhlp, std::wstring& path) noexcept {
  WideDecision d;
  const LoadOutcome outcome = DecideWide(settings, fileName, fixRasadhlp, d);
  try {
    if (outcome == LoadOutcome::redirect) path.assign(d.path);
  } catch (...) {
    return LoadOutcome::passOn;
  }
  return outcome;
}

LoadOutcome DecideLoad(const ProtectionSettings& settings, const char* fileName,
                       std::string& path) noexcept {
  AnsiDecision d(fileName);
  const LoadOutcome outcome = DecideAnsi(settings, fileName, d);
  try {
    if (outcome == LoadOutcome::redirect) path.assign(d.path);
  } catch (...) {
    return LoadOutcome::passOn;
  }
  return outcome;
}
