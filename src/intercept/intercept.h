#pragma once
// In-process diversion of x86 and x86-64 functions (the processor the library
// is built for). A change is one transaction on the calling thread: Begin,
// UpdateThread for the threads to enlist (the module enlists only itself),
// Attach or Detach with the address of the real-entry variable and the
// replacement, Commit.
//
// After a committed attach every call entering the target runs the
// replacement, and the variable holds a trampoline that runs the target's own
// code. After a committed detach the target runs its own code again and the
// variable holds the target again; the trampoline stays, since a thread may
// still be inside it. A transaction with a failed step commits nothing.
//
// Threads of the process may be running the target at any moment of a
// commit; no attach or detach writes over instructions that one of them
// could be stopped between. An attach takes the first of these forms that
// the entry allows:
//   hot patch           a no-op first instruction (x86 mov edi, edi; x64
//                       lea rsp, [rsp+0]) after filler: the long jump goes
//                       into the filler, then one store turns the no-op's
//                       first two bytes into a short jump to it. Suspends
//                       nothing.
//   one instruction     a first instruction of five bytes or more: one store
//                       replaces it with the jump; it runs relocated in the
//                       trampoline. Suspends nothing.
//   generalised hot     five bytes of filler (0x90, 0xCC) above the entry
//   patch               and a first instruction of two bytes or more: as the
//                       hot patch, the first instruction relocated into the
//                       trampoline. Suspends nothing.
//   plain               the jump over the first instructions, moved into the
//                       trampoline; short function: a function that ends
//                       within five bytes, followed by filler up to them.
//                       Over one instruction it suspends nothing; over
//                       several, the commit suspends every other thread of
//                       the process for the writes (also threads started
//                       meanwhile), moves any stopped between the replaced
//                       instructions to their copies in the trampoline, and
//                       resumes them; while any is suspended it allocates
//                       nothing and takes no lock. It keeps a handle to
//                       each thread it has found, until it finds the
//                       thread ended, so that a later commit suspends them
//                       at once and looks only for threads started since.
// On x64 every trampoline has unwind data registered with the system, so an
// exception or a stack walk meeting a thread inside one (in a moved call's
// callee, say) unwinds through it into the replacement that called it.
// A detach restores the entry in one store and suspends nothing: a thread in
// a trampoline runs on correctly, since trampolines are never freed. Where
// filler is needed that another diversion's patch or staging jump holds,
// or (x64) that the module's function table counts as part of a function,
// the entry falls back to the next form or is refused.
// An entry that starts with someone else's short jump keeps it: the jump it
// leads to, when that is a long jump the forms above can replace alone, is
// diverted instead; the variable and the detach
// still name the entry. A detach writes nothing when another engine's jump
// has been written over ours since.
#include <windows.h>

// NO_ERROR, or ERROR_INVALID_OPERATION while a transaction is open.
LONG DetourTransactionBegin() noexcept;

// NO_ERROR for the calling thread, by identity (the pseudo-handle of
// GetCurrentThread included), which is never suspended; NO_ERROR for another
// thread, which is enlisted: at the commit of a patch over several
// instructions it is suspended, moved from the replaced bytes into the
// trampoline (attach) or back from the trampoline to the entry (detach),
// and resumed. The handle needs suspend, get- and set-context access and
// must stay open until the commit. ERROR_INVALID_HANDLE when `thread` names
// none; ERROR_NOT_ENOUGH_MEMORY beyond 64 enlisted threads.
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
// transaction. Returns the first failure of a step, or of the writes, or of
// suspending a thread (then nothing is written).
// Every step and the commit return ERROR_INVALID_OPERATION, with no effect,
// on a thread that has no transaction open.
LONG DetourTransactionCommit() noexcept;
