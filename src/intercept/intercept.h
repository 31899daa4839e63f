#pragma once
// In-process diversion of x86 and x86-64 functions (the processor the library
// is built for). A change is one transaction on the
// calling thread: Begin, UpdateThread(GetCurrentThread()), Attach or Detach
// with the address of the real-entry variable and the replacement, Commit.
//
// After a committed attach every call entering the target runs the
// replacement, and the variable holds a trampoline that runs the target's own
// code. After a committed detach the target runs its own code again and the
// variable holds the target again; the trampoline stays, since a thread may
// still be inside it. A transaction with a failed step commits nothing.
// No thread is suspended: only entries whose patch is safe for threads
// running them at that moment are diverted.
#include <windows.h>

// NO_ERROR, or ERROR_INVALID_OPERATION while a transaction is open.
LONG DetourTransactionBegin() noexcept;

// NO_ERROR for the calling thread, by identity (the pseudo-handle of
// GetCurrentThread included); ERROR_NOT_SUPPORTED for any other thread, which
// would have to be suspended; ERROR_INVALID_HANDLE when `thread` names none.
LONG DetourUpdateThread(HANDLE thread) noexcept;

// ERROR_INVALID_HANDLE for a null variable or a variable holding null;
// ERROR_INVALID_PARAMETER for a null replacement; ERROR_INVALID_BLOCK for a
// target whose entry code cannot be diverted safely, or is diverted already;
// ERROR_NOT_ENOUGH_MEMORY when no trampoline can be had (on x64: none within
// reach of the target, which a bounded search near it failed to find).
LONG DetourAttach(PVOID* variable, PVOID replacement) noexcept;

// ERROR_INVALID_HANDLE for a null variable or a variable holding null;
// ERROR_INVALID_BLOCK when the variable does not hold the trampoline of an
// interception attached with `replacement`.
LONG DetourDetach(PVOID* variable, PVOID replacement) noexcept;

// Applies the steps in order, undoing them all if one fails, and ends the
// transaction. Returns the first failure of a step, or of the writes.
// Every step and the commit return ERROR_INVALID_OPERATION, with no effect,
// on a thread that has no transaction open.
LONG DetourTransactionCommit() noexcept;
