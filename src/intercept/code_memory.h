#pragma once
// The writes to the process's code: reading it, changing it in atomic units
// with page protections kept executable, and trampoline memory.
#include <windows.h>

#include <cstdint>

#include "intercept/arch.h"

namespace intercept {

inline constexpr std::size_t kViewBefore = 16;
inline constexpr std::size_t kViewAfter = 32;

// The readable bytes of [target - kViewBefore, target + kViewAfter), copied.
NativeView ReadCodeAround(std::uintptr_t target, std::uint8_t (&buffer)[kViewBefore + kViewAfter]);

// Copies `length` bytes at `address` when all of them are readable.
bool ReadCode(std::uintptr_t address, std::uint8_t* out, std::size_t length);

// The offset from plan.target of a byte the patch writes (not the entry)
// that a direct branch of other code in the target's image lands on, as far
// as the image's function table lets the code near the target be decoded
// (branch_in.h); 0 when none is seen, for a patch that replaces only part
// of the first instruction, and for an image without a table (x86).
std::size_t BranchedIntoFromImage(const NativePlan& plan);

// Makes the diversion of `plan` live: the staging jump, then the head in one
// atomic store provided the bytes are still the planned original, then the
// tail (int3 on x86). NO_ERROR or a Windows error code; on failure the entry is as it was.
DWORD ApplyPatch(const NativePlan& plan);

// Puts the original entry bytes back: the tail, then the head atomically,
// provided it still holds the planned jump. The staging jump stays, for a
// thread that has just taken the short jump.
DWORD RevertPatch(const NativePlan& plan);

// A slot within reach of `target` (arch::SlotInReach), from a block found
// near it by a bounded search of the address space, or with `anywhere`, when
// none is near, one anywhere; 0 when no memory can be had. Slots are never
// freed once published.
std::uintptr_t ReserveTrampoline(std::uintptr_t target, bool anywhere = false);
// Gives back a slot that no variable or jump has ever held.
void ReturnTrampoline(std::uintptr_t slot);
// Writes the trampoline code of `plan` into its slot and, on x64 and
// AArch64, its unwind data into the block's function table, before anything
// can run it.
DWORD WriteTrampoline(const NativePlan& plan);

}  // namespace intercept
