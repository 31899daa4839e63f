#include "loadfilter/load_request.h"

#include "frame/interceptions.h"
#include "loadfilter/wide_name.h"

namespace {

// Read afresh at each step: a process detach on another thread takes effect
// at the next step of a request already under way.
bool Attached() noexcept { return processAttached.load(std::memory_order_relaxed); }

}  // namespace

LoadOutcome DecideLoad(const ProtectionSettings& settings, const wchar_t* fileName,
                       bool fixRasadhlp, std::wstring& path) noexcept {
  try {
    if (!Attached()) return LoadOutcome::passOn;
    if (settings.IsBlockedDll(fileName)) return LoadOutcome::refuse;
    if (!Attached()) return LoadOutcome::passOn;
    if (settings.IsProtectedSystemDll(fileName)) {
      settings.BuildSystemDllPath(fileName, path);
      if (!path.empty()) return LoadOutcome::redirect;
    }
    if (!fixRasadhlp || !Attached()) return LoadOutcome::passOn;
    settings.FixRasadhlpPath(fileName, path);
    return path.empty() ? LoadOutcome::passOn : LoadOutcome::redirect;
  } catch (...) {
    path.clear();
    return LoadOutcome::passOn;
  }
}

LoadOutcome DecideLoad(const ProtectionSettings& settings, const char* fileName,
                       std::string& path) noexcept {
  try {
    if (!Attached()) return LoadOutcome::passOn;
    // Converted once for both questions; they answer for the UTF-16 text as
    // their ANSI forms would. The redirected path is built from the ANSI text.
    const WideName wide(fileName);
    if (settings.IsBlockedDll(wide.c_str())) return LoadOutcome::refuse;
    if (!Attached()) return LoadOutcome::passOn;
    if (settings.IsProtectedSystemDll(wide.c_str())) {
      settings.BuildSystemDllPath(fileName, path);
      if (!path.empty()) return LoadOutcome::redirect;
    }
    return LoadOutcome::passOn;
  } catch (...) {
    path.clear();
    return LoadOutcome::passOn;
  }
}
