#pragma once
// One transaction of one attach or detach on this thread alone.
#include <windows.h>

#include "intercept/intercept.h"

namespace intercept_test {

inline LONG TransactOne(bool attach, PVOID* variable, PVOID replacement) {
  if (DetourTransactionBegin() != NO_ERROR) return ERROR_INVALID_OPERATION;
  DetourUpdateThread(GetCurrentThread());
  const LONG step = attach ? DetourAttach(variable, replacement) : DetourDetach(variable, replacement);
  const LONG committed = DetourTransactionCommit();
  return step != NO_ERROR ? step : committed;
}

}  // namespace intercept_test
