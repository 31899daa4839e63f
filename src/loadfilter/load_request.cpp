#include "loadfilter/load_request.h"

#include "frame/interceptions.h"
#include "loadfilter/base_name.h"
#include "loadfilter/load_decision.h"
#include "loadfilter/wide_name.h"

namespace {

// Read afresh at each step: a process detach on another thread takes effect
// at the next step of a request already under way.
bool Attached() noexcept { return processAttached.load(std::memory_order_relaxed); }

// The steps on the UTF-16 name (the caller's, or the copy of an ANSI name);
// `redirect` builds the system path in the caller's own text form.
template <typename Redirect>
LoadOutcome Decide(const ProtectionSettings& settings, const wchar_t* wideName, bool fixRasadhlp,
                   Redirect redirect, std::wstring& rasadhlpPath) {
  if (!Attached()) return LoadOutcome::passOn;
  // Reduced once for every question of this request.
  const BaseNameKey baseName(wideName);
  if (IsBlockedBaseName(settings, baseName.view(), wideName)) return LoadOutcome::refuse;
  if (!Attached()) return LoadOutcome::passOn;
  if (IsProtectedBaseName(settings, baseName.view()) && redirect()) return LoadOutcome::redirect;
  if (!fixRasadhlp || !Attached() || wideName == nullptr) return LoadOutcome::passOn;
  FixRasadhlpPathOfBaseName(settings, baseName.view(), rasadhlpPath);
  return rasadhlpPath.empty() ? LoadOutcome::passOn : LoadOutcome::redirect;
}

}  // namespace

LoadOutcome DecideLoad(const ProtectionSettings& settings, const wchar_t* fileName,
                       bool fixRasadhlp, std::wstring& path) noexcept {
  try {
    const auto redirect = [&] {
      settings.BuildSystemDllPath(fileName, path);
      return !path.empty();
    };
    return Decide(settings, fileName, fixRasadhlp, redirect, path);
  } catch (...) {
    path.clear();
    return LoadOutcome::passOn;
  }
}

LoadOutcome DecideLoad(const ProtectionSettings& settings, const char* fileName,
                       std::string& path) noexcept {
  try {
    if (!Attached()) return LoadOutcome::passOn;
    // Converted once for both questions, which answer for the UTF-16 text as
    // their ANSI forms would; the redirected path is built from the ANSI text.
    const WideName wide(fileName);
    const auto redirect = [&] {
      settings.BuildSystemDllPath(fileName, path);
      return !path.empty();
    };
    std::wstring unused;
    return Decide(settings, wide.c_str(), false, redirect, unused);
  } catch (...) {
    path.clear();
    return LoadOutcome::passOn;
  }
}
