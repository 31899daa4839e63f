#include "intercept/intercept.h"
#include "frame/interceptions.h"
#include "settings/protection_settings.h"

void ResolveInterception(const InterceptionRow& row) {
  // GetModuleHandleW only: start-up runs under the loader lock and must not
  // load anything.
  const HMODULE module = GetModuleHandleW(row.moduleName);
  if (module == nullptr) return;
  *row.variable = reinterpret_cast<PVOID>(GetProcAddress(module, row.functionName));
}

// The results are not examined: a step that fails leaves the row as it was.
void AttachInterception(const InterceptionRow& row) {
  if (!GetProtectionSettings().IsRuntimeProtectEnabled() || *row.variable == nullptr) return;
  DetourTransactionBegin();
  DetourUpdateThread(GetCurrentThread());
  DetourAttach(row.variable, row.replacement);
  DetourTransactionCommit();
}

void DetachInterception(const InterceptionRow& row) {
  DetourTransactionBegin();
  DetourUpdateThread(GetCurrentThread());
  DetourDetach(row.variable, row.replacement);
  DetourTransactionCommit();
}
