#pragma once
// What the last DetourAttach on this thread's transaction decided for its
// target: the form it planned, or why it refused and at which instruction.
// For the export sweep, the tests, and the module's line about a row it
// could not divert.
#include <cstdint>

#include "intercept/patch_plan.h"

namespace intercept {

enum class AttachOutcome : std::uint8_t {
  None,      // no attach has planned a target since the process started
  HotPatch,         // planned in the hot-patch form
  Plain,            // planned in the plain form
  Refused,          // ERROR_INVALID_BLOCK, for `refusal`
  GeneralHotPatch,  // planned in the generalised hot-patch form
  ShortFunction,    // planned over a short function and the filler after it
  OneInstruction,       // AArch64: a b over the first instruction
  SeveralInstructions,  // AArch64: an absolute branch over the first four
};

struct AttachReport {
  AttachOutcome outcome = AttachOutcome::None;
  Refusal refusal = Refusal::None;
  std::uintptr_t target = 0;
  // Refused: offset from the target of the instruction that decided it, and
  // its first bytes as far as they were readable (instructionLength of them).
  std::uint8_t offset = 0;
  std::uint8_t instructionLength = 0;
  std::uint8_t instruction[15] = {};
  // Planned: the entry bytes from the target on that the patch changes, and
  // the trampoline the real-entry variable holds while attached (the moved
  // instructions' relocated copy: trampolineLength of them, made from the
  // movedLength bytes at the target; 0 for the hot patch, which moves none).
  std::uint8_t changedLength = 0;
  std::uint8_t movedLength = 0;
  std::uintptr_t trampoline = 0;
  std::uint8_t trampolineLength = 0;
  // The commit holds the process's other threads for it: the patch replaces
  // several instructions.
  bool stopsThreads = false;
  // The slot the commit writes (the trampoline, or a hot patch's relay to a
  // replacement beyond reach); 0 when the patch needs none.
  std::uintptr_t slot = 0;
};

// The report of the last attach that got as far as planning its target.
// Steps refused before that (a null variable, an open transaction of
// another thread, a target attached already) leave it as it was.
AttachReport LastAttachReport() noexcept;

// A short lower-case name for each refusal, as the documentation's table has it.
const char* RefusalName(Refusal refusal) noexcept;

// A short lower-case name for each outcome: "hot patch", "plain", ...
const char* OutcomeName(AttachOutcome outcome) noexcept;

}  // namespace intercept
