#pragma once
// The patch forms that both x86 instruction sets share: the hot patch, the
// plain form (with the short function as its special case) and the
// generalised hot patch. What differs per set is how the first instructions
// are collected and relocated into the trampoline, and how a jump reaches
// the replacement; a set type provides that:
//   Address, Moved (with `length`)
//   CollectMoved(view, target, minimum, moved) -> Refusal
//   BranchesIntoFiller(view, moved, target) -> bool
//   WriteTrampolineCode(view, moved, slot, plan) -> bool   false: a rel32 of
//                                                   the moved code cannot reach
//   JumpDestination(next, replacement, slot, plan) -> Address   where a jump
//                                                   whose next instruction is
//                                                   at `next` must go (a relay
//                                                   it writes into the slot);
//                                                   0 when nothing reaches
// Pure: no memory is touched.
#include <cstring>

#include "intercept/instruction_kind.h"
#include "intercept/patch_plan.h"

namespace intercept {

// jmp $-5: from the end of a two-byte jump back into the filler above.
inline constexpr std::uint8_t kShortJumpToFiller[2] = {0xEB, 0xF9};

// The long jump into the five bytes above the entry, nothing running there
// until the short jump over the first two bytes of the entry goes live.
template <typename Set>
Refusal StageJumpAbove(const CodeViewOf<typename Set::Address>& view, typename Set::Address replacement,
                       typename Set::Address slot, PatchPlanOf<typename Set::Address>& plan) {
  using Address = typename Set::Address;
  plan.stagingAddress = plan.target - static_cast<Address>(kJumpLength);
  plan.stagingLength = kJumpLength;
  std::memcpy(plan.stagingOriginal, view.At(plan.stagingAddress), kJumpLength);
  const Address destination = Set::JumpDestination(plan.target, replacement, slot, plan);
  if (destination == 0) return Refusal::OutOfReach;
  EncodeJump(plan.stagingPatched, plan.stagingAddress, destination);
  return PlaceHeadAndTail(view, sizeof kShortJumpToFiller, sizeof kShortJumpToFiller, kShortJumpToFiller,
                          plan);
}

// True when a moved call returns into the first `changed` bytes at `target`,
// which the patch writes: a thread inside its callee, called from the entry
// before the patch, would come back into the jump or its int3 fill. A call
// whose return is the first byte after them is fine.
template <typename Moved, typename Address>
bool ReturnsIntoChanged(const Moved& moved, Address target, std::size_t changed) {
  for (std::size_t i = 0; i < moved.count; ++i) {
    const auto& m = moved.list[i];
    const bool call = m.ins.kind == InstructionKind::CallRel32 || m.ins.kind == InstructionKind::CallIndirect;
    if (call && m.address + m.ins.length - target < changed) return true;
  }
  return false;
}

// A plan of `form` for `target` whose trampoline is entered at `entry` and
// written to `slot` (0: none).
template <typename Address>
PlanResultOf<Address> StartPlan(PatchForm form, Address target, Address entry, Address slot) {
  PlanResultOf<Address> result;
  result.plan.form = form;
  result.plan.target = target;
  result.plan.trampolineEntry = entry;
  result.plan.slot = slot;
  return result;
}

// The hot patch over a no-op first instruction of `nopLength` bytes: the
// target's own code after it is the trampoline. `slot` holds a relay only
// where the replacement is out of reach of the filler.
template <typename Set>
PlanResultOf<typename Set::Address> PlanHotPatchForm(const CodeViewOf<typename Set::Address>& view,
                                                     typename Set::Address target,
                                                     typename Set::Address replacement,
                                                     typename Set::Address slot, std::size_t nopLength) {
  using Address = typename Set::Address;
  auto result = StartPlan<Address>(PatchForm::HotPatch, target, target + static_cast<Address>(nopLength), 0);
  auto& plan = result.plan;
  result.refusal = StageJumpAbove<Set>(view, replacement, slot, plan);
  // A relay was written: the slot holds it.
  if (plan.trampolineLength != 0) plan.slot = slot;
  return result;
}

// The first instructions moved into the trampoline in `slot`, a jump over
// them; a function that ends before the jump's length is diverted only over
// the filler after it (the short-function form).
template <typename Set>
PlanResultOf<typename Set::Address> PlanPlainForm(const CodeViewOf<typename Set::Address>& view,
                                                  typename Set::Address target,
                                                  typename Set::Address replacement,
                                                  typename Set::Address slot) {
  using Address = typename Set::Address;
  auto result = StartPlan<Address>(PatchForm::Plain, target, slot, slot);
  auto& plan = result.plan;

  typename Set::Moved moved;
  result.refusal = Set::CollectMoved(view, target, kJumpLength, moved);
  if (result.refusal != Refusal::None) return result;
  std::size_t changed = moved.length;
  if (moved.length < kJumpLength) {
    // Nothing runs filler; the bytes after a return or jump may be another
    // function's.
    if (!FillerUpTo(view, target + static_cast<Address>(moved.length), target + static_cast<Address>(kJumpLength))) {
      result.refusal = Refusal::TooShort;
      return result;
    }
    if (Set::BranchesIntoFiller(view, moved, target)) {
      result.refusal = Refusal::BranchIntoMovedBytes;
      return result;
    }
    plan.form = PatchForm::ShortFunction;
    changed = kJumpLength;
  }
  if (ReturnsIntoChanged(moved, target, changed)) {
    result.refusal = Refusal::ReturnIntoMovedBytes;
    return result;
  }
  if (slot == 0) {
    result.refusal = Refusal::OutOfReach;
    return result;
  }
  const bool reaches = Set::WriteTrampolineCode(view, moved, slot, plan);
  const Address destination =
      Set::JumpDestination(target + static_cast<Address>(kJumpLength), replacement, slot, plan);
  if (!reaches || destination == 0) {
    result.refusal = Refusal::OutOfReach;
    return result;
  }
  // int3 in the left-over bytes: a stray jump into them traps at once
  // instead of running half an instruction.
  std::uint8_t patched[kMaxMoved];
  std::memset(patched, 0xCC, sizeof patched);
  EncodeJump(patched, target, destination);
  result.refusal = PlaceHeadAndTail(view, kJumpLength, changed, patched, plan);
  // Written while every other thread is held, the jump need not go live in
  // one store: a jump straddling a cache line has its first bytes, up to the
  // line's end, as the head, and its detach holds the threads too.
  if (result.refusal == Refusal::NoAtomicStore && plan.StopsThreads()) {
    const std::size_t inLine = 64 - static_cast<std::size_t>(target & 63);
    result.refusal = PlaceHeadAndTail(view, inLine, changed, patched, plan);
  }
  return result;
}

// The generalised hot patch: the first instruction (two bytes or more, so
// that the short jump replaces part of one instruction only) relocated into
// the trampoline in `slot`, the long jump staged in the filler above.
template <typename Set>
PlanResultOf<typename Set::Address> PlanGeneralHotPatchForm(const CodeViewOf<typename Set::Address>& view,
                                                            typename Set::Address target,
                                                            typename Set::Address replacement,
                                                            typename Set::Address slot) {
  auto result = StartPlan<typename Set::Address>(PatchForm::GeneralHotPatch, target, slot, slot);
  auto& plan = result.plan;

  typename Set::Moved moved;
  result.refusal = Set::CollectMoved(view, target, 1, moved);
  if (result.refusal != Refusal::None) return result;
  if (moved.length < sizeof kShortJumpToFiller) {
    result.refusal = Refusal::TooShort;
    return result;
  }
  if (slot == 0 || !Set::WriteTrampolineCode(view, moved, slot, plan)) {
    result.refusal = Refusal::OutOfReach;
    return result;
  }
  result.refusal = StageJumpAbove<Set>(view, replacement, slot, plan);
  return result;
}

}  // namespace intercept
