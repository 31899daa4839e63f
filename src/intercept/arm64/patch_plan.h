#pragma once
// The patch plans for AArch64 entries, in 64-bit addresses. Two forms:
// - one instruction: the entry's first instruction becomes a `b` (±128 MB)
//   to the replacement or to a relay in the slot (ldr x16, #8; br x16; and
//   the replacement's address); the first instruction is moved into the
//   trampoline in the slot. One aligned 4-byte store.
// - several instructions: the first four instructions become
//   ldr x16, #8; br x16; and the replacement's address, for a slot out of
//   `b` reach (or none near at all); they are moved into the trampoline.
// The trampoline runs the moved instructions, the PC-relative ones rebuilt
// with their absolute targets through x16 or x17 (the intra-procedure-call
// scratch registers, the only ones a patch may change), then branches back.
// No memory is touched here: the plan says what to write, where, and what
// the writer must do about other threads.
#include <cstddef>
#include <cstdint>
#include <span>

#include "intercept/patch_plan.h"

namespace intercept::arm64 {

using Address = std::uint64_t;
using CodeView = CodeViewOf<Address>;

// The forms, as PatchForm names them: OneInstruction and SeveralInstructions.
using Form = PatchForm;

inline constexpr std::size_t kInstruction = 4;
inline constexpr std::size_t kSeveralLength = 16;
inline constexpr std::size_t kMaxPatch = kSeveralLength;
inline constexpr std::size_t kMaxMovedInstructions = kSeveralLength / kInstruction;
// A trampoline of four rebuilt instructions, each with its literal, and the
// branch back needs more than the 64 bytes of an x86 slot.
inline constexpr std::size_t kTrampolineSlot = 128;
inline constexpr std::size_t kRelayLength = 16;
inline constexpr std::size_t kRelayOffset = kTrampolineSlot - kRelayLength;
// An .xdata record: a header word and the unwind codes of up to 16
// trampoline instructions, some of two or four bytes, and the end code.
inline constexpr std::size_t kUnwindInfoSize = 44;
static_assert(kTrampolineSlot <= kMaxTrampolineSlot && kUnwindInfoSize <= kMaxUnwindInfo);
static_assert(kMaxMovedInstructions <= intercept::kMaxMovedInstructions &&
              kMaxMovedInstructions <= kMaxRelocatedCalls);
static_assert(kSeveralLength - kInstruction <= kMaxTail);

// A `b` reaches ±128 MB: a slot for the one-instruction form lies so near
// that the `b` at the entry reaches every byte of it.
inline constexpr Address kBranchReach = Address{1} << 27;
inline constexpr bool kEveryAddressInReach = false;
// The several-instruction form branches through a register: its slot may
// lie anywhere when none is near.
inline constexpr bool kPlainSlotAnywhere = true;
// What fills a slot past its code: udf #0.
inline constexpr std::uint8_t kTrapByte = 0x00;
inline bool SlotInReach(Address target, Address slot) {
  const Address distance = slot > target ? slot - target : target - slot;
  return distance < kBranchReach - kTrampolineSlot;
}

// True when a `b` at `from` reaches `to`.
constexpr bool BranchReaches(Address from, Address to) {
  return to - from + kBranchReach <= 2 * kBranchReach - kInstruction && (to - from) % 4 == 0;
}

// The plan as every instruction set has it (patch_plan.h): the change at
// `target` is the head, in the aligned 8 bytes that hold the first
// instruction, and for the several-instruction form the rest of it as the
// tail. Both are written by one compare-and-swap of the 8 bytes and a copy,
// the one-instruction form's `b` being one aligned 4-byte change within
// them.
using PatchPlan = PatchPlanOf<Address>;
using PlanResult = PlanResultOf<Address>;

// Bytes of a callee that ReadsReturnAddress looks at.
inline constexpr std::size_t kCalleeProbe = 8;

// There is no padded no-op entry on AArch64: every entry whose first
// instruction can be moved gets the one-instruction form, which needs a
// slot in reach. True when the first instruction is not one refused.
bool HasHotPatchForm(const CodeView& view, Address target, const std::uint8_t* ownPadding = nullptr);

// The one-instruction form, the trampoline in `slot` (and a relay at
// kRelayOffset when the replacement is beyond `b` reach of the entry);
// OutOfReach when the slot is 0 or out of reach.
PlanResult PlanHotPatch(const CodeView& view, Address target, Address replacement, Address slot);

// The several-instruction form with the trampoline in `slot`, which may lie
// anywhere (OutOfReach when 0).
PlanResult PlanPlainPatch(const CodeView& view, Address target, Address replacement, Address slot);

// Functions are not separated by filler that the patch could use: the
// generalised hot patch does not exist here.
inline bool HasFillerAbove(const CodeView&, Address, const std::uint8_t* = nullptr) { return false; }
inline PlanResult PlanGeneralHotPatch(const CodeView&, Address, Address, Address) {
  return {Refusal::TooShort, {}};
}

// Where someone else's `b` first at `target` leads, or 0 when the entry
// does not start with one: diverted in place of the entry when the
// several-instruction form, which would cut it off, is the only one left.
inline Address ForeignJumpDestination(const CodeView& view, Address target) {
  if (!view.Covers(target, kInstruction)) return 0;
  std::uint32_t word = 0;
  std::memcpy(&word, view.At(target), sizeof word);
  if ((word & 0xFC000000u) != 0x14000000u) return 0;
  const std::int64_t words = static_cast<std::int32_t>(word << 6) >> 6;
  return target + static_cast<Address>(words * 4);
}

// An absolute branch first at `at` (ldr x16, #8; br x16; and the address):
// what another engine's `b` leads to, diverted in its place.
inline bool LongJumpAt(const CodeView& view, Address at) {
  if (!view.Covers(at, 2 * kInstruction)) return false;
  std::uint32_t words[2];
  std::memcpy(words, view.At(at), sizeof words);
  return words[0] == 0x58000050u && words[1] == 0xD61F0200u;
}

// True for the start of a callee that reads its own return address
// (mov xN, x30; ret).
bool ReadsReturnAddress(std::span<const std::uint8_t> callee);

// Writes the kRelayLength bytes of a relay to `replacement` at `out`.
void EncodeRelay(std::uint8_t* out, Address replacement);

}  // namespace intercept::arm64
