// The interception library's patch plans over arbitrary code. Whatever the
// bytes, planning reads only inside the view it is given (the view is a heap
// block of exactly its length) and, when it accepts a target, the plan is
// sound:
// - the replaced bytes are whole instructions, at least one jump long;
// - the trampoline replays them: copied as they stand, or a relative branch
//   re-encoded to reach the same destination, then a jump back after them;
// - no moved call returns into the bytes written;
// - the bytes written at the target are a jump to the replacement and int3,
//   split into a head inside one atomic 8-byte store and a tail after it;
// - a hot patch stages its jump in the padding and writes only "jmp $-5".
// Addresses are computed in 32 bits, as on the module's own platform.
// Input: target offset (1 byte), view address, replacement and trampoline
// address (4 bytes each), then the code.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "intercept/x86/patch_plan.h"
#include "intercept/x86/decode.h"
#include "fuzz_support.h"

namespace {

using namespace intercept;

std::uint32_t Read32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

std::uint32_t Destination(std::uint32_t at, const Instruction& ins) {
  return at + ins.length + static_cast<std::uint32_t>(ins.displacement);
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

// The plain, short-function and generalised hot-patch plans: the moved
// instructions relocated into the trampoline.
void CheckPlainPlan(const CodeView& view, std::uint32_t target, std::uint32_t replacement,
                    std::uint32_t trampoline, const PatchPlan& plan, const std::wstring& shown) {
  const bool shortFn = plan.form == PatchForm::ShortFunction;
  const bool general = plan.form == PatchForm::GeneralHotPatch;
  if (general) {
    FUZZ_EXPECT(plan.movedLength >= 2 && plan.movedCount == 1, shown);
  } else if (shortFn) {
    FUZZ_EXPECT(plan.movedLength >= 1 && plan.movedLength < kJumpLength, shown);
    for (std::size_t i = plan.movedLength; i < kJumpLength; ++i) {
      FUZZ_EXPECT(IsFiller(*view.At(target + static_cast<std::uint32_t>(i))), shown);
    }
  } else {
    FUZZ_EXPECT(plan.form == PatchForm::Plain, shown);
    FUZZ_EXPECT(plan.movedLength >= kJumpLength && plan.movedLength <= kMaxMoved, shown);
  }
  FUZZ_EXPECT(plan.trampolineLength > 0 && plan.trampolineLength <= kTrampolineSlot, shown);
  FUZZ_EXPECT(plan.trampolineEntry == trampoline, shown);
  FUZZ_EXPECT(view.Covers(target, plan.movedLength), shown);
  // What a branch must not land in: the bytes the patch replaces.
  const std::size_t replaced = shortFn ? kJumpLength : plan.movedLength;

  if (general) {
    const std::uint32_t above = target - static_cast<std::uint32_t>(kJumpLength);
    FUZZ_EXPECT(plan.stagingAddress == above && plan.stagingLength == kJumpLength, shown);
    std::uint8_t jump[kJumpLength] = {0xE9};
    const std::uint32_t rel = replacement - target;
    std::memcpy(jump + 1, &rel, 4);
    FUZZ_EXPECT(std::memcmp(plan.stagingPatched, jump, kJumpLength) == 0, shown);
    CheckWindow(view, plan, 2, shown);
    FUZZ_EXPECT(plan.headPatched[0] == 0xEB && plan.headPatched[1] == 0xF9, shown);
  } else {
    CheckWindow(view, plan, replaced, shown);
    // The bytes written at the target: jmp replacement, then int3.
    std::uint8_t patched[kMaxMoved];
    std::memset(patched, 0xCC, sizeof patched);
    patched[0] = 0xE9;
    const std::uint32_t rel = replacement - (target + 5);
    std::memcpy(patched + 1, &rel, 4);
    FUZZ_EXPECT(std::memcmp(plan.headPatched, patched, plan.headLength) == 0, shown);
    FUZZ_EXPECT(std::memcmp(plan.tailPatched, patched + plan.headLength, plan.tailLength) == 0, shown);
    // Only a patch written and taken back with every other thread held may
    // have part of its jump in the tail.
    FUZZ_EXPECT(plan.headLength >= kJumpLength || (plan.StopsThreads() && plan.RevertStopsThreads()), shown);
  }

  // Walk the original and the trampoline side by side.
  const std::span<const std::uint8_t> code(plan.trampoline, plan.trampolineLength);
  std::size_t moved = 0;
  std::size_t pos = 0;
  Instruction original;
  while (moved < plan.movedLength) {
    const std::uint32_t at = target + static_cast<std::uint32_t>(moved);
    original = DecodeInstruction(view.bytes.subspan(at - view.address));
    FUZZ_EXPECT(original.kind != InstructionKind::Unknown, shown);
    FUZZ_EXPECT(moved + original.length <= plan.movedLength, shown);
    FUZZ_EXPECT(pos < code.size(), shown);
    const std::uint32_t here = trampoline + static_cast<std::uint32_t>(pos);
    const Instruction copy = DecodeInstruction(code.subspan(pos));
    FUZZ_EXPECT(copy.kind != InstructionKind::Unknown, shown);
    FUZZ_EXPECT(pos + copy.length <= code.size(), shown);
    if (IsRelativeBranch(original.kind)) {
      // Re-encoded in its long form, aimed where the original went.
      const bool sameKind =
          IsJump(original.kind)     ? copy.kind == InstructionKind::JumpRel32
          : IsCondJump(original.kind) ? copy.kind == InstructionKind::CondJumpRel32 &&
                                            copy.condition == original.condition
                                      : copy.kind == InstructionKind::CallRel32;
      FUZZ_EXPECT(sameKind, shown);
      FUZZ_EXPECT(Destination(here, copy) == Destination(at, original), shown);
      // Never back into the bytes that the jump replaces.
      FUZZ_EXPECT(Destination(at, original) - target >= replaced, shown);
    } else {
      FUZZ_EXPECT(copy.length == original.length, shown);
      FUZZ_EXPECT(std::memcmp(code.data() + pos, view.At(at), original.length) == 0, shown);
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
    const Instruction back = DecodeInstruction(code.subspan(pos));
    FUZZ_EXPECT(back.kind == InstructionKind::JumpRel32, shown);
    FUZZ_EXPECT(Destination(trampoline + static_cast<std::uint32_t>(pos), back) ==
                    target + plan.movedLength,
                shown);
    pos += back.length;
  }
  FUZZ_EXPECT(pos == code.size(), shown);
}

void CheckHotPlan(const CodeView& view, std::uint32_t target, std::uint32_t replacement,
                  const PatchPlan& plan, const std::wstring& shown) {
  // Addresses are 32-bit and wrap as on the module's own platform.
  const std::uint32_t padding = target - static_cast<std::uint32_t>(kJumpLength);
  FUZZ_EXPECT(plan.trampolineEntry == target + 2u, shown);
  FUZZ_EXPECT(plan.stagingAddress == padding && plan.stagingLength == kJumpLength, shown);
  FUZZ_EXPECT(std::memcmp(plan.stagingOriginal, view.At(padding), kJumpLength) == 0,
              shown);
  std::uint8_t jump[kJumpLength] = {0xE9};
  const std::uint32_t rel = replacement - target;
  std::memcpy(jump + 1, &rel, 4);
  FUZZ_EXPECT(std::memcmp(plan.stagingPatched, jump, kJumpLength) == 0, shown);
  CheckWindow(view, plan, 2, shown);
  FUZZ_EXPECT(plan.headLength == 2, shown);
  FUZZ_EXPECT(plan.headPatched[0] == 0xEB && plan.headPatched[1] == 0xF9, shown);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kHeader = 13;
  if (size <= kHeader || size - kHeader > 256) return 0;
  const std::vector<std::uint8_t> bytes(data + kHeader, data + size);
  std::wstring shown;
  for (std::size_t i = 0; i < size; ++i) shown.push_back(static_cast<wchar_t>(data[i]));

  CodeView view;
  view.address = Read32(data + 1);
  view.bytes = std::span<const std::uint8_t>(bytes.data(), bytes.size());
  const std::uint32_t target = view.address + data[0] % bytes.size();
  const std::uint32_t replacement = Read32(data + 5);
  const std::uint32_t trampoline = Read32(data + 9);

  const PlanResult plain = PlanPlainPatch(view, target, replacement, trampoline);
  if (plain.refusal == Refusal::None) {
    CheckPlainPlan(view, target, replacement, trampoline, plain.plan, shown);
  }
  if (HasHotPatchForm(view, target)) {
    const PlanResult hot = PlanHotPatch(view, target, replacement);
    if (hot.refusal == Refusal::None) CheckHotPlan(view, target, replacement, hot.plan, shown);
  }
  if (HasFillerAbove(view, target)) {
    const PlanResult general = PlanGeneralHotPatch(view, target, replacement, trampoline);
    if (general.refusal == Refusal::None) {
      CheckPlainPlan(view, target, replacement, trampoline, general.plan, shown);
    }
  }
  return 0;
}
