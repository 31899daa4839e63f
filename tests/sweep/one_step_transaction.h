#pragma once
// One attach or detach of one entry in a transaction of its own, for this
// thread: the first failure of the steps, else the commit's result.
#include <windows.h>

#include "intercept/intercept.h"

inline LONG Transact(bool attach, PVOID* variable, PVOID replacement) {
  LONG result = DetourTransactionBegin();
  if (result != NO_ERROR) return result;
  result = DetourUpdateThread(GetCurrentThread());
  const LONG step = attach ? DetourAttach(variable, replacement) : DetourDetach(variable, replacement);
  if (result == NO_ERROR) result = step;
  const LONG committed = DetourTransactionCommit();
  return result != NO_ERROR ? result : committed;
}
