#pragma once
// The patch plans for x86-64 entries, in 64-bit addresses. A jmp rel32
// reaches only 2 GB either way, so trampolines live in slots near their
// target (see SlotInReach), and a replacement beyond rel32 reach of its target
// is entered through a relay in the slot: jmp [rip+2] and its 8-byte address.
#include <cstddef>
#include <cstdint>
#include <span>

#include "intercept/patch_plan.h"

namespace intercept::x64 {

using Address = std::uint64_t;
using CodeView = CodeViewOf<Address>;
using PatchPlan = PatchPlanOf<Address>;
using PlanResult = PlanResultOf<Address>;

// lea rsp, [rsp+0]: eight bytes that do nothing, the first instruction of a
// hot-patchable entry.
inline constexpr std::uint8_t kHotPatchNop[8] = {0x48, 0x8D, 0xA4, 0x24, 0, 0, 0, 0};
inline constexpr std::size_t kHotPatchPadding = 6;
// Where in a slot the relay sits, after the trampoline; its address is
// 8-byte aligned at kRelayOffset + 8.
inline constexpr std::size_t kRelayOffset = kTrampolineSlot - 16;
inline constexpr std::size_t kRelayLength = 16;

// Slots within this distance of a target: every rel32 between the target's
// code and the slot reaches, with room to spare for the destinations of the
// moved instructions, which lie near the target.
inline constexpr Address kSlotReach = 0x7F000000;
inline constexpr bool kEveryAddressInReach = false;
// A slot needs no more than a jump's reach from anywhere the target's own
// can reach: the patch over several instructions takes a slot where the
// others do.
inline constexpr bool kPlainSlotAnywhere = false;
using intercept::kTrampolineSlot;
using intercept::kUnwindInfoSize;
// What fills a slot past its code: int3.
inline constexpr std::uint8_t kTrapByte = 0xCC;
inline bool SlotInReach(Address target, Address slot) {
  const Address distance = slot > target ? slot - target : target - slot;
  return distance <= kSlotReach - kTrampolineSlot;
}

// Bytes of a callee that ReadsReturnAddress looks at.
inline constexpr std::size_t kCalleeProbe = 5;

// True when `target` has the hot-patch form: lea rsp, [rsp+0] first, six
// bytes of 0x90 or 0xCC before it, or, in the five just before it, exactly
// `ownPadding` (the long jump an earlier attach of ours left there) when that
// is given.
bool HasHotPatchForm(const CodeView& view, Address target, const std::uint8_t* ownPadding = nullptr);

// The hot-patch plan; call only when HasHotPatchForm holds. `slot` holds the
// relay when the replacement is beyond rel32 reach of the padding; with slot
// 0 such a plan is refused as OutOfReach.
PlanResult PlanHotPatch(const CodeView& view, Address target, Address replacement, Address slot);

// The plain plan with the trampoline (and, if needed, the relay) in `slot`,
// which must be within reach of the target (OutOfReach otherwise); a
// function that ends before five bytes, followed by filler up to them, gets
// the short-function form.
PlanResult PlanPlainPatch(const CodeView& view, Address target, Address replacement, Address slot);

// HasFillerAbove (patch_plan.h) is the same on both instruction sets.
using intercept::HasFillerAbove;
using intercept::ForeignJumpDestination;
using intercept::LongJumpAt;

// The generalised hot patch: the long jump in the filler above (to the relay
// in `slot` when the replacement is out of reach), a short jump over the
// first two bytes of a first instruction of at least two, which is relocated
// into the trampoline in `slot`. Call only when HasFillerAbove holds.
PlanResult PlanGeneralHotPatch(const CodeView& view, Address target, Address replacement, Address slot);

// True for the start of a callee that reads its own return address
// (mov r64, [rsp]; ret).
bool ReadsReturnAddress(std::span<const std::uint8_t> callee);

// Writes the kRelayLength bytes of a relay to `replacement` at `out`.
void EncodeRelay(std::uint8_t* out, Address replacement);

// Where a jump whose next instruction is at `next` must go to reach
// `replacement`: straight there, or through a relay after the trampoline in
// `slot` (written into plan.trampoline, which it then fills). 0 when
// neither reaches.
Address JumpDestination(Address next, Address replacement, Address slot, PatchPlan& plan);

}  // namespace intercept::x64
