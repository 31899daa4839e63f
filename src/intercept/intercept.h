#pragma once
// In-process diversion of functions of the processor the library is built
// for: 32-bit x86, x86-64 or AArch64 (each set's decoder and planner are in
// its folder, x86/, x64/, arm64/). A change is one transaction on the calling
// thread: Begin, UpdateThread for the threads to enlist (the module enlists
// only itself), Attach or Detach with the address of the real-entry variable
// and the replacement, Commit.
//
// After a committed attach every call entering the target runs the
// replacement, and the variable holds a trampoline that runs the target's own
// code. After a committed detach the target runs its own code again and the
// variable holds the target again; the trampoline stays, since a thread may
// still be inside it (trampolines are never freed). A transaction with a
// failed step commits nothing.
//
// Threads of the process may be running the target at any moment of a
// commit; no attach or detach writes over instructions that one of them
// could be stopped between. "Holds" below: the commit suspends every other
// thread of the process for the writes (also threads started meanwhile),
// moves any stopped between the replaced instructions to their copies in the
// trampoline (attach) or back to the entry (detach), and resumes them; while
// any is suspended it allocates nothing and takes no lock. It keeps a handle
// to each thread it has found, until it finds the thread ended, so that a
// later commit suspends them at once and looks only for threads started
// since. An attach takes the first of its set's forms that the entry allows.
//
// x86 and x86-64 (filler: 0x90 or 0xCC that nothing runs):
//   hot patch           a no-op first instruction (x86 mov edi, edi; x64
//                       lea rsp, [rsp+0]) after filler above: the long jump
//                       goes into the filler, then one store turns the
//                       no-op's first two bytes into a short jump to it.
//   one instruction     a first instruction of five bytes or more: one store
//                       replaces it with the jump; it runs relocated in the
//                       trampoline.
//   generalised hot     five bytes of filler above the entry and a first
//   patch               instruction of two bytes or more: as the hot patch,
//                       the first instruction relocated into the trampoline.
//   plain               the jump over the first instructions, moved into the
//                       trampoline; short function: a function that ends
//                       within five bytes, followed by filler up to them.
//   Threads: the first three forms and a plain patch over one instruction
//   hold nothing, on attach or on detach (one store each way). A plain patch
//   over several instructions holds on attach; its detach goes back in one
//   store and holds only the enlisted threads (moved back to the entry),
//   except when the jump straddles a cache line: then the detach holds too.
//   Slot: on x86 any memory; on x64 within rel32 reach (2 GB) of the target,
//   found by a bounded search near it (a hot patch needs a slot only for the
//   relay to a replacement beyond that reach), and every trampoline has
//   unwind data registered with the system, so an exception or a stack walk
//   meeting a thread inside one unwinds through it into the replacement
//   that called it. Where filler is needed that another diversion's patch or
//   staging jump holds, or (x64) that the module's function table counts as
//   part of a function, the entry falls back to the next form or is refused.
//
// AArch64 (no filler between functions, so no hot-patch forms):
//   one instruction     the first instruction becomes a b (128 MB either
//                       way) to the replacement or to a relay in the slot;
//                       it runs rebuilt in the trampoline. One aligned store.
//   several             the first four instructions become ldr x16, #8;
//   instructions        br x16 and the replacement's address; they run
//                       rebuilt in the trampoline.
//   Threads: the architecture lets a thread run a word as it changes only
//   when both the old and the new instruction are b, bl, nop, isb, svc, hvc,
//   smc or brk; the one-instruction form holds on attach and on detach
//   unless both instructions are of those, and the several-instruction form
//   holds on attach and on detach (its branch reads its address from its own
//   tail).
//   Slot: the one-instruction form within b reach of the target; the
//   several-instruction form anywhere.
//   The trampoline and the patch change only x16 and x17 (the
//   intra-procedure-call scratch registers, dead at a function's entry),
//   and keep the one of them the moved code itself uses. Every trampoline
//   has unwind data registered with the system.
//
// On every set: the undo of a detach (a later step of the transaction
// failed) writes the patch again and holds as its attach did. An entry that
// starts with someone else's short jump (x86, x64), or with a b where the
// several-instruction form would cut it off (AArch64), keeps it: the jump it
// leads to (a long jump; on AArch64 ldr x16, #8; br x16), when a form that
// replaces it alone can take it, is diverted instead; the variable and the
// detach still name the entry. A detach writes nothing when another
// engine's jump has been written over ours since.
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
// target whose entry code cannot be diverted safely in any form of its set,
// or is diverted already; ERROR_NOT_ENOUGH_MEMORY when no trampoline can be
// had: on x86 no memory at all; on x64 none within reach of the target, or
// of the moved code's destinations, which a bounded search near it failed to
// find; on AArch64 none at all for the several-instruction form, which takes
// a slot anywhere (a one-instruction patch with no slot in b reach falls
// back to it), or none within reach of the moved code's destinations; on
// every set also beyond the transaction's or the library's
// fixed number of steps and diversions.
LONG DetourAttach(PVOID* variable, PVOID replacement) noexcept;

// ERROR_INVALID_HANDLE for a null variable or a variable holding null;
// ERROR_INVALID_BLOCK when the variable does not hold the trampoline of an
// interception attached with `replacement`.
LONG DetourDetach(PVOID* variable, PVOID replacement) noexcept;

// Applies the steps in order, undoing them all if one fails, and ends the
// transaction. Returns the first failure of a step, or of the writes
// (ERROR_INVALID_BLOCK: the bytes are no longer those planned), or of
// holding the threads, on every set (then nothing is written):
// ERROR_BUSY when they could not all be held in time or the walk of the
// process's threads failed, ERROR_NOT_SUPPORTED when the system offers no
// such walk, ERROR_NOT_ENOUGH_MEMORY beyond the threads a hold can keep, or
// the error of a thread that could not be suspended.
// Every step and the commit return ERROR_INVALID_OPERATION, with no effect,
// on a thread that has no transaction open.
LONG DetourTransactionCommit() noexcept;
