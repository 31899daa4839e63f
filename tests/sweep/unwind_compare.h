#pragma once
// A trampoline must unwind like the code it moved: a thread stopped at its
// jump back has run the moved instructions, as one stopped at the first
// instruction after them in the original has, and a stack walk from either
// must find the same caller with the same registers. Both are unwound one
// frame by the system (RtlLookupFunctionEntry and RtlVirtualUnwind, or the
// leaf rule where no entry is found) over the same made-up stack and
// registers. x64 and ARM64.
#include <windows.h>

#include <cstdint>
#include <string>

// Where in the trampoline its code jumps back to `back`: the jump itself
// (on AArch64 the literal load before `br`), or 0 when it has none (the
// moved code ends the flow).
std::uintptr_t JumpBackIn(std::uintptr_t trampoline, std::size_t length, std::uintptr_t back);

struct UnwindComparison {
  // False where the system's unwind of the original cannot be taken as the
  // truth: Wine for arm64 misreads packed unwind data inside a prologue (it
  // unwinds `sub sp, sp, #16` then `stp x19, lr, [sp]`, stopped between the
  // two, as if both had run), so such originals are not compared; nor are
  // originals without unwind data.
  bool compared = true;
  bool same = true;
  bool originalInTable = false;
  // What the system found for the trampoline: an entry at the jump back
  // ("differs" when the unwind still differs); none there although the one
  // found at the trampoline's first byte reaches past it ("not-found": the
  // system took that entry's extent when it was shorter); one that ends
  // before the jump back ("unwind-data-ends"); none at all ("no-entry").
  const char* how = "differs";
  std::string difference;  // the first register that differs: "rip 57../52..", ...
};

// Unwinds from the first instruction after the `movedLength` bytes moved
// from `target` (`movedBytes`, as they were before the patch) and from
// `trampolinePc` (in the trampoline that starts at `trampoline`), and
// compares.
UnwindComparison CompareUnwind(std::uintptr_t target, const std::uint8_t* movedBytes, std::size_t movedLength,
                               std::uintptr_t trampoline, std::uintptr_t trampolinePc);
