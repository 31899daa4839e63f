#include "role/process_role.h"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <string_view>

#include "role/role_patterns.h"

namespace {

// Two threads making a first call both compute the same role, so a relaxed
// pair of flags is enough; the role is stored before the computed flag.
std::atomic<bool> roleComputed{false};
std::atomic<bool> roleValue{false};

}  // namespace

bool IsCommonProcess() {
  if (roleComputed.load(std::memory_order_acquire)) {
    return roleValue.load(std::memory_order_relaxed);
  }
  // A view, not a copy: the first call runs inside the settings' construction
  // at start-up, where nothing may fail for want of memory.
  const wchar_t* commandLine = GetCommandLineW();
  const bool common =
      IsCommonCommandLine(commandLine ? std::wstring_view(commandLine) : std::wstring_view());
  roleValue.store(common, std::memory_order_relaxed);
  roleComputed.store(true, std::memory_order_release);
  return common;
}

bool IsSorvaneProcess() {
  wchar_t path[MAX_PATH];
  std::memset(path, 0, sizeof path);
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (!IsWordProcessorPath(path)) return false;
  return HasSorvaneSwitch(GetCommandLineW());
}
