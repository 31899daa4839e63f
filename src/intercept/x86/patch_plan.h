#pragma once
// The patch plans for 32-bit x86 entries, in 32-bit addresses.
#include <cstddef>
#include <cstdint>
#include <span>

#include "intercept/patch_plan.h"

namespace intercept {

using CodeView = CodeViewOf<std::uint32_t>;
using PatchPlan = PatchPlanOf<std::uint32_t>;
using PlanResult = PlanResultOf<std::uint32_t>;

// True when `target` has the hot-patch form: mov edi, edi first, five bytes
// of 0x90 or 0xCC padding before it, or exactly `ownPadding` (the long jump an
// earlier attach of ours left there) when that is given.
bool HasHotPatchForm(const CodeView& view, std::uint32_t target,
                     const std::uint8_t* ownPadding = nullptr);

// The hot-patch plan; call only when HasHotPatchForm holds.
PlanResult PlanHotPatch(const CodeView& view, std::uint32_t target, std::uint32_t replacement);

// The plain plan with the trampoline placed at `trampolineAddress`; a
// function that ends before five bytes, followed by filler up to them, gets
// the short-function form.
PlanResult PlanPlainPatch(const CodeView& view, std::uint32_t target, std::uint32_t replacement,
                          std::uint32_t trampolineAddress);

// The generalised hot patch: the long jump in the filler above, a short jump
// over the first two bytes of a first instruction of at least two, which is
// relocated into the trampoline at `trampolineAddress`. Call only when
// HasFillerAbove holds.
PlanResult PlanGeneralHotPatch(const CodeView& view, std::uint32_t target, std::uint32_t replacement,
                               std::uint32_t trampolineAddress);

// True for the start of a callee that reads its own return address
// (mov r32, [esp]; ret): a moved call to it would hand it the trampoline's
// address instead of the target's.
bool ReadsReturnAddress(std::span<const std::uint8_t> callee);

// The planner as the transaction front sees it (see arch.h); the same set of
// names as intercept::x64.
namespace x86 {

using Address = std::uint32_t;

// A rel32 reaches every address: trampolines may be anywhere, and a jump
// goes straight to the replacement.
inline constexpr bool kEveryAddressInReach = true;
// A slot needs no more than a jump's reach from anywhere the target's own
// can reach: the patch over several instructions takes a slot where the
// others do.
inline constexpr bool kPlainSlotAnywhere = false;
using intercept::kTrampolineSlot;
using intercept::kUnwindInfoSize;
// What fills a slot past its code: int3.
inline constexpr std::uint8_t kTrapByte = 0xCC;
inline Address JumpDestination(Address, Address replacement, Address, PatchPlan&) { return replacement; }
inline bool SlotInReach(Address, Address) { return true; }
// Bytes of a callee that ReadsReturnAddress looks at.
inline constexpr std::size_t kCalleeProbe = 4;

inline bool HasHotPatchForm(const CodeView& view, Address target, const std::uint8_t* ownPadding) {
  return intercept::HasHotPatchForm(view, target, ownPadding);
}
// The hot patch moves nothing and needs no slot.
inline PlanResult PlanHotPatch(const CodeView& view, Address target, Address replacement, Address) {
  return intercept::PlanHotPatch(view, target, replacement);
}
inline PlanResult PlanPlainPatch(const CodeView& view, Address target, Address replacement,
                                 Address slot) {
  return intercept::PlanPlainPatch(view, target, replacement, slot);
}
using intercept::HasFillerAbove;
using intercept::ForeignJumpDestination;
using intercept::LongJumpAt;
inline PlanResult PlanGeneralHotPatch(const CodeView& view, Address target, Address replacement,
                                      Address slot) {
  return intercept::PlanGeneralHotPatch(view, target, replacement, slot);
}
inline bool ReadsReturnAddress(std::span<const std::uint8_t> callee) {
  return intercept::ReadsReturnAddress(callee);
}

}  // namespace x86
}  // namespace intercept
