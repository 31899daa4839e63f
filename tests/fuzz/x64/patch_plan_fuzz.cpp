// The interception library's x86-64 patch plans over arbitrary code.
// Whatever the bytes, planning reads only inside the view it is given (the
// view is a heap block of exactly its length) and, when it accepts a target,
// the plan is sound:
// - the replaced bytes are whole instructions, at least one jump long;
// - a moved call is the first instruction (the trampoline has no unwind data);
// - the trampoline replays them: copied as they stand, a RIP-relative
//   operand re-aimed at the very address it addressed, or a relative branch
//   re-encoded to reach the same destination, then a jump back after them;
//   every rel32 of it reaches (a truncated one would land elsewhere);
// - the entry jumps to the replacement, or to a relay in the slot that holds
//   the replacement's address, and the jump reaches;
// - no moved call returns into the bytes written;
// - the bytes written at the target are that jump and int3, split into a head
//   inside one atomic 8-byte store and a tail after it;
// - a hot patch stages its jump in the padding and writes only "jmp $-5".
// Input: target offset (1 byte), view address (8), replacement minus target
// (8), slot minus target (4, sign-extended; 0 for no slot), then the code.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "intercept/x64/decode.h"
#include "intercept/x64/patch_plan.h"
#include "fuzz_support.h"

namespace {

using namespace intercept;
using namespace intercept::x64;

template <typename T>
T Read(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

Address Destination(Address at, const Instruction& ins) {
  return at + ins.length + static_cast<Address>(std::int64_t{ins.displacement});
}

Address RipTarget(Address at, const Instruction& ins) {
  return at + ins.length + static_cast<Address>(std::int64_t{ins.ripDisplacement});
}

bool IsJump(InstructionKind kind) {
  return kind == InstructionKind::JumpRel8 || kind == InstructionKind::JumpRel32;
}

bool IsCondJump(InstructionKind kind) {
  return kind == InstructionKind::CondJumpRel8 || kind == InstructionKind::CondJumpRel32;
}

void CheckWindow(const CodeView& view, const PatchPlan& plan, std::size_t changed,
                 const std::wstring& shown) {
  FUZZ_EXPECT(plan.target - plan.windowAddress < kStoreWindow, shown);
  FUZZ_EXPECT((plan.windowAddress & 63u) + kStoreWindow <= 64, shown);
  FUZZ_EXPECT(view.Covers(plan.windowAddress, kStoreWindow), shown);
  FUZZ_EXPECT(plan.headLength + plan.tailLength == changed, shown);
  FUZZ_EXPECT(plan.target - plan.windowAddress + plan.headLength <= kStoreWindow, shown);
  FUZZ_EXPECT(plan.tailLength <= kMaxTail, shown);
  FUZZ_EXPECT(std::memcmp(plan.headOriginal, view.At(plan.target), plan.headLength) == 0, shown);
  FUZZ_EXPECT(std::memcmp(plan.tailOriginal, view.At(plan.target) + plan.headLength,
                          plan.tailLength) == 0,
              shown);
}

// The jump of `jump` (5 bytes at `at`) leads to `replacement`: straight, or
// through the relay of `plan`'s slot.
void CheckReachesReplacement(const PatchPlan& plan, const std::uint8_t* jump, Address at,
                             Address replacement, const std::wstring& shown) {
  const Instruction ins = DecodeInstruction(std::span(jump, kJumpLength));
  FUZZ_EXPECT(ins.kind == InstructionKind::JumpRel32, shown);
  const Address to = Destination(at, ins);
  if (to == replacement) return;
  FUZZ_EXPECT(plan.slot != 0 && to == plan.slot + kRelayOffset, shown);
  FUZZ_EXPECT(plan.trampolineLength == kTrampolineSlot, shown);
  const std::uint8_t* relay = plan.trampoline + kRelayOffset;
  const Instruction indirect = DecodeInstruction(std::span(relay, kRelayLength));
  FUZZ_EXPECT(indirect.kind == InstructionKind::JumpIndirect && indirect.ripOffset != 0, shown);
  FUZZ_EXPECT(RipTarget(to, indirect) == to + 8, shown);
  FUZZ_EXPECT(Read<Address>(relay + 8) == replacement, shown);
}

// The plain, short-function and generalised hot-patch plans: the moved
// instructions relocated into the trampoline.
void CheckPlainPlan(const CodeView& view, Address target, Address replacement, Address slot,
                    const PatchPlan& plan, const std::wstring& shown) {
  const bool shortFn = plan.form == PatchForm::ShortFunction;
  const bool general = plan.form == PatchForm::GeneralHotPatch;
  if (general) {
    FUZZ_EXPECT(plan.movedLength >= 2 && plan.movedCount == 1, shown);
  } else if (shortFn) {
    FUZZ_EXPECT(plan.movedLength >= 1 && plan.movedLength < kJumpLength, shown);
    for (std::size_t i = plan.movedLength; i < kJumpLength; ++i) {
      FUZZ_EXPECT(IsFiller(*view.At(target + i)), shown);
    }
  } else {
    FUZZ_EXPECT(plan.form == PatchForm::Plain, shown);
    FUZZ_EXPECT(plan.movedLength >= kJumpLength && plan.movedLength <= kMaxMoved, shown);
  }
  FUZZ_EXPECT(plan.trampolineLength > 0 && plan.trampolineLength <= kTrampolineSlot, shown);
  FUZZ_EXPECT(plan.trampolineEntry == slot && plan.slot == slot && slot != 0, shown);
  FUZZ_EXPECT(view.Covers(target, plan.movedLength), shown);
  // What a branch or operand must not land in: the bytes the patch replaces.
  const std::size_t replaced = shortFn ? kJumpLength : plan.movedLength;

  if (general) {
    const Address above = target - kJumpLength;
    FUZZ_EXPECT(plan.stagingAddress == above && plan.stagingLength == kJumpLength, shown);
    CheckReachesReplacement(plan, plan.stagingPatched, above, replacement, shown);
    CheckWindow(view, plan, 2, shown);
    FUZZ_EXPECT(plan.headPatched[0] == 0xEB && plan.headPatched[1] == 0xF9, shown);
  } else {
    CheckWindow(view, plan, replaced, shown);
    std::uint8_t patched[kMaxMoved];
    plan.CopyPatched(patched);
    // Only a patch written and taken back with every other thread held may
    // have part of its jump in the tail.
    FUZZ_EXPECT(plan.headLength >= kJumpLength || (plan.StopsThreads() && plan.RevertStopsThreads()), shown);
    for (std::size_t i = kJumpLength; i < plan.headLength; ++i) FUZZ_EXPECT(patched[i] == 0xCC, shown);
    CheckReachesReplacement(plan, patched, target, replacement, shown);
  }
  // The unwind data: version 1, its codes inside it, covering no more than
  // the trampoline's code.
  FUZZ_EXPECT(plan.unwindLength >= 4 && plan.unwindLength <= kUnwindInfoSize, shown);
  FUZZ_EXPECT(plan.unwind[0] == 0x01 && 4 + 2 * std::size_t{plan.unwind[2]} <= plan.unwindLength, shown);

  // Walk the original and the trampoline side by side.
  const std::size_t end = plan.trampolineLength == kTrampolineSlot ? kRelayOffset : plan.trampolineLength;
  const std::span<const std::uint8_t> code(plan.trampoline, end);
  std::size_t moved = 0;
  std::size_t pos = 0;
  Instruction original;
  while (moved < plan.movedLength) {
    const Address at = target + moved;
    original = DecodeInstruction(view.bytes.subspan(at - view.address));
    FUZZ_EXPECT(original.kind != InstructionKind::Unknown, shown);
    FUZZ_EXPECT(moved + original.length <= plan.movedLength, shown);
    // A moved call only where the unwind data covers it.
    if (original.kind == InstructionKind::CallRel32 || original.kind == InstructionKind::CallIndirect) {
      FUZZ_EXPECT(moved == 0 || pos < plan.unwindExtent, shown);
    }
    FUZZ_EXPECT(pos < code.size(), shown);
    const Address here = slot + pos;
    const Instruction copy = DecodeInstruction(code.subspan(pos));
    FUZZ_EXPECT(copy.kind != InstructionKind::Unknown, shown);
    if (IsRelativeBranch(original.kind)) {
      const bool sameKind =
          IsJump(original.kind)       ? copy.kind == InstructionKind::JumpRel32
          : IsCondJump(original.kind) ? copy.kind == InstructionKind::CondJumpRel32 &&
                                            copy.condition == original.condition
                                      : copy.kind == InstructionKind::CallRel32;
      FUZZ_EXPECT(sameKind, shown);
      FUZZ_EXPECT(Destination(here, copy) == Destination(at, original), shown);
      FUZZ_EXPECT(Destination(at, original) - target >= replaced, shown);
    } else {
      FUZZ_EXPECT(copy.kind == original.kind && copy.length == original.length, shown);
      FUZZ_EXPECT(copy.ripOffset == original.ripOffset, shown);
      if (original.ripOffset != 0) {
        const std::size_t off = original.ripOffset;
        FUZZ_EXPECT(std::memcmp(code.data() + pos, view.At(at), off) == 0, shown);
        FUZZ_EXPECT(std::memcmp(code.data() + pos + off + 4, view.At(at) + off + 4,
                                original.length - off - 4) == 0,
                    shown);
        FUZZ_EXPECT(RipTarget(here, copy) == RipTarget(at, original), shown);
        FUZZ_EXPECT(RipTarget(at, original) - target >= replaced, shown);
      } else {
        FUZZ_EXPECT(std::memcmp(code.data() + pos, view.At(at), original.length) == 0, shown);
      }
    }
    moved += original.length;
    // A call returns to the byte after it, which the patch must not write:
    // a thread may be inside its callee, called before the patch.
    if (original.kind == InstructionKind::CallRel32 || original.kind == InstructionKind::CallIndirect) {
      FUZZ_EXPECT(target + moved >= plan.ChangedEnd(), shown);
    }
    pos += copy.length;
    if (moved < plan.movedLength) FUZZ_EXPECT(!EndsFlow(original.kind), shown);
  }
  if (shortFn) FUZZ_EXPECT(EndsFlow(original.kind), shown);
  if (!EndsFlow(original.kind)) {
    FUZZ_EXPECT(pos < code.size(), shown);
    const Instruction back = DecodeInstruction(code.subspan(pos));
    FUZZ_EXPECT(back.kind == InstructionKind::JumpRel32, shown);
    FUZZ_EXPECT(Destination(slot + pos, back) == target + plan.movedLength, shown);
    pos += back.length;
  }
  if (plan.trampolineLength == kTrampolineSlot) {
    for (; pos < kRelayOffset; ++pos) FUZZ_EXPECT(plan.trampoline[pos] == 0xCC, shown);
  }
  FUZZ_EXPECT(pos == end, shown);
  FUZZ_EXPECT(plan.unwindExtent <= end, shown);
}

void CheckHotPlan(const CodeView& view, Address target, Address replacement, const PatchPlan& plan,
                  const std::wstring& shown) {
  const Address padding = target - kJumpLength;
  FUZZ_EXPECT(plan.trampolineEntry == target + 8, shown);
  FUZZ_EXPECT(plan.stagingAddress == padding && plan.stagingLength == kJumpLength, shown);
  FUZZ_EXPECT(std::memcmp(plan.stagingOriginal, view.At(padding), kJumpLength) == 0, shown);
  CheckReachesReplacement(plan, plan.stagingPatched, padding, replacement, shown);
  CheckWindow(view, plan, 2, shown);
  FUZZ_EXPECT(plan.headLength == 2, shown);
  FUZZ_EXPECT(plan.headPatched[0] == 0xEB && plan.headPatched[1] == 0xF9, shown);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kHeader = 21;
  if (size <= kHeader || size - kHeader > 256) return 0;
  const std::vector<std::uint8_t> bytes(data + kHeader, data + size);
  std::wstring shown;
  for (std::size_t i = 0; i < size; ++i) shown.push_back(static_cast<wchar_t>(data[i]));

  CodeView view;
  view.address = Read<Address>(data + 1);
  view.bytes = std::span<const std::uint8_t>(bytes.data(), bytes.size());
  const Address target = view.address + data[0] % bytes.size();
  const Address replacement = target + Read<Address>(data + 9);
  const auto slotDelta = Read<std::int32_t>(data + 17);
  const Address slot = slotDelta == 0 ? 0 : target + static_cast<Address>(std::int64_t{slotDelta});

  const PlanResult plain = PlanPlainPatch(view, target, replacement, slot);
  if (plain.refusal == Refusal::None) CheckPlainPlan(view, target, replacement, slot, plain.plan, shown);
  if (HasHotPatchForm(view, target)) {
    const PlanResult hot = PlanHotPatch(view, target, replacement, slot);
    if (hot.refusal == Refusal::None) CheckHotPlan(view, target, replacement, hot.plan, shown);
  }
  if (HasFillerAbove(view, target)) {
    const PlanResult general = PlanGeneralHotPatch(view, target, replacement, slot);
    if (general.refusal == Refusal::None) CheckPlainPlan(view, target, replacement, slot, general.plan, shown);
  }
  return 0;
}
