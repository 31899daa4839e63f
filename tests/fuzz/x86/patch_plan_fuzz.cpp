// The x86 family's patch plans over arbitrary code, the 32-bit ones and the
// x86-64 ones. One program, built once per mode (the targets patch_plan and
// x64_patch_plan, QORN_FUZZ_X64 picking the row of its mode below). Whatever
// the bytes, planning reads only inside the view it is given (the view is a
// heap block of exactly its length) and, when it accepts a target, the plan
// is sound:
// - the replaced bytes are whole instructions, at least one jump long;
// - x86-64: a moved call is the first instruction or one the trampoline's
//   unwind data covers;
// - the trampoline replays them: copied as they stand, on x86-64 a
//   RIP-relative operand re-aimed at the very address it addressed, or a
//   relative branch re-encoded to reach the same destination, then a jump
//   back after them; on x86-64 every rel32 of it reaches (a truncated one
//   would land elsewhere);
// - the entry jumps to the replacement; on x86-64 it may go to a relay in
//   the slot that holds the replacement's address, and the jump reaches;
// - no moved call returns into the bytes written;
// - the bytes written at the target are that jump and int3, split into a
//   head inside one atomic 8-byte store and a tail after it;
// - a hot patch stages its jump in the padding and writes only "jmp $-5".
// 32-bit addresses are computed in 32 bits, as on the module's own platform.
// Input: target offset (1 byte), then per mode (see the rows' Read)
// 32-bit: view address, replacement and trampoline address (4 bytes each);
// x86-64: view address (8), replacement minus target (8), slot minus target
// (4, sign-extended; 0 for no slot); then the code.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "fuzz_support.h"
#if defined(QORN_FUZZ_X64)
#include "intercept/x64/decode.h"
#include "intercept/x64/patch_plan.h"
#else
#include "intercept/x86/decode.h"
#include "intercept/x86/patch_plan.h"
#endif

namespace {

using namespace intercept;

template <typename T>
T Read(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// What the input gives a plan.
template <typename Address>
struct Input {
  Address viewAddress;
  Address target;
  Address replacement;
  Address slot;
};

// The rows: what differs between the two modes.
#if defined(QORN_FUZZ_X64)
struct Mode {
  using Address = x64::Address;
  using Instruction = x64::Instruction;
  static Instruction Decode(std::span<const std::uint8_t> code) { return x64::DecodeInstruction(code); }
  // RIP-relative operands, relays and unwind data.
  static constexpr bool kLong = true;
  static constexpr std::size_t kHotPatchNop = sizeof x64::kHotPatchNop;
  static constexpr std::size_t kRelayOffset = x64::kRelayOffset;
  static constexpr std::size_t kRelayLength = x64::kRelayLength;
  static constexpr std::size_t kHeader = 21;
  static Input<Address> ReadInput(const std::uint8_t* data, std::size_t codeSize) {
    Input<Address> in;
    in.viewAddress = Read<Address>(data + 1);
    in.target = in.viewAddress + data[0] % codeSize;
    in.replacement = in.target + Read<Address>(data + 9);
    const auto slotDelta = Read<std::int32_t>(data + 17);
    in.slot = slotDelta == 0 ? 0 : in.target + static_cast<Address>(std::int64_t{slotDelta});
    return in;
  }
};
namespace set = intercept::x64;
#else
struct Mode {
  using Address = std::uint32_t;
  using Instruction = intercept::Instruction;
  static Instruction Decode(std::span<const std::uint8_t> code) { return DecodeInstruction(code); }
  static constexpr bool kLong = false;
  static constexpr std::size_t kHotPatchNop = 2;  // mov edi, edi
  static constexpr std::size_t kHeader = 13;
  static Input<Address> ReadInput(const std::uint8_t* data, std::size_t codeSize) {
    Input<Address> in;
    in.viewAddress = Read<Address>(data + 1);
    in.target = in.viewAddress + static_cast<Address>(data[0] % codeSize);
    in.replacement = Read<Address>(data + 5);
    in.slot = Read<Address>(data + 9);
    return in;
  }
};
namespace set = intercept::x86;
#endif

using Address = Mode::Address;
using Instruction = Mode::Instruction;
using CodeView = CodeViewOf<Address>;
using PatchPlan = PatchPlanOf<Address>;

Address Destination(Address at, const Instruction& ins) {
  return at + ins.length + static_cast<Address>(std::int64_t{ins.displacement});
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

template <typename M>
Address RipTarget(Address at, const typename M::Instruction& ins) {
  return at + ins.length + static_cast<Address>(std::int64_t{ins.ripDisplacement});
}

// The jump of `jump` (5 bytes at `at`) leads to `replacement`: in 32-bit mode
// it is jmp replacement to the byte; on x86-64 it goes there straight, or
// through the relay of `plan`'s slot.
template <typename M>
void CheckReachesReplacement(const PatchPlan& plan, const std::uint8_t* jump, Address at,
                             Address replacement, const std::wstring& shown) {
  if constexpr (!M::kLong) {
    std::uint8_t expected[kJumpLength] = {0xE9};
    const Address rel = replacement - (at + static_cast<Address>(kJumpLength));
    std::memcpy(expected + 1, &rel, 4);
    FUZZ_EXPECT(std::memcmp(jump, expected, kJumpLength) == 0, shown);
  } else {
    const typename M::Instruction ins = M::Decode(std::span(jump, kJumpLength));
    FUZZ_EXPECT(ins.kind == InstructionKind::JumpRel32, shown);
    const Address to = Destination(at, ins);
    if (to == replacement) return;
    FUZZ_EXPECT(plan.slot != 0 && to == plan.slot + M::kRelayOffset, shown);
    FUZZ_EXPECT(plan.trampolineLength == kTrampolineSlot, shown);
    const std::uint8_t* relay = plan.trampoline + M::kRelayOffset;
    const typename M::Instruction indirect = M::Decode(std::span(relay, M::kRelayLength));
    FUZZ_EXPECT(indirect.kind == InstructionKind::JumpIndirect && indirect.ripOffset != 0, shown);
    FUZZ_EXPECT(RipTarget<M>(to, indirect) == to + 8, shown);
    FUZZ_EXPECT(Read<Address>(relay + 8) == replacement, shown);
  }
}

// The plain, short-function and generalised hot-patch plans: the moved
// instructions relocated into the trampoline.
template <typename M>
void CheckPlainPlan(const CodeView& view, Address target, Address replacement, Address slot,
                    const PatchPlan& plan, const std::wstring& shown) {
  const bool shortFn = plan.form == PatchForm::ShortFunction;
  const bool general = plan.form == PatchForm::GeneralHotPatch;
  if (general) {
    FUZZ_EXPECT(plan.movedLength >= 2 && plan.movedCount == 1, shown);
  } else if (shortFn) {
    FUZZ_EXPECT(plan.movedLength >= 1 && plan.movedLength < kJumpLength, shown);
    for (std::size_t i = plan.movedLength; i < kJumpLength; ++i) {
      FUZZ_EXPECT(IsFiller(*view.At(target + static_cast<Address>(i))), shown);
    }
  } else {
    FUZZ_EXPECT(plan.form == PatchForm::Plain, shown);
    FUZZ_EXPECT(plan.movedLength >= kJumpLength && plan.movedLength <= kMaxMoved, shown);
  }
  FUZZ_EXPECT(plan.trampolineLength > 0 && plan.trampolineLength <= kTrampolineSlot, shown);
  FUZZ_EXPECT(plan.trampolineEntry == slot, shown);
  if constexpr (M::kLong) FUZZ_EXPECT(plan.slot == slot && slot != 0, shown);
  FUZZ_EXPECT(view.Covers(target, plan.movedLength), shown);
  // What a branch or operand must not land in: the bytes the patch replaces.
  const std::size_t replaced = shortFn ? kJumpLength : plan.movedLength;

  if (general) {
    const Address above = target - static_cast<Address>(kJumpLength);
    FUZZ_EXPECT(plan.stagingAddress == above && plan.stagingLength == kJumpLength, shown);
    CheckReachesReplacement<M>(plan, plan.stagingPatched, above, replacement, shown);
    CheckWindow(view, plan, 2, shown);
    FUZZ_EXPECT(plan.headPatched[0] == 0xEB && plan.headPatched[1] == 0xF9, shown);
  } else {
    CheckWindow(view, plan, replaced, shown);
    // The bytes written at the target: the jump, then int3.
    std::uint8_t patched[kMaxMoved];
    plan.CopyPatched(patched);
    CheckReachesReplacement<M>(plan, patched, target, replacement, shown);
    for (std::size_t i = kJumpLength; i < replaced; ++i) FUZZ_EXPECT(patched[i] == 0xCC, shown);
    // Only a patch written and taken back with every other thread held may
    // have part of its jump in the tail.
    FUZZ_EXPECT(plan.headLength >= kJumpLength || (plan.StopsThreads() && plan.RevertStopsThreads()), shown);
  }
  std::size_t end = plan.trampolineLength;
  if constexpr (M::kLong) {
    // The unwind data: version 1, its codes inside it, covering no more than
    // the trampoline's code.
    FUZZ_EXPECT(plan.unwindLength >= 4 && plan.unwindLength <= kUnwindInfoSize, shown);
    FUZZ_EXPECT(plan.unwind[0] == 0x01 && 4 + 2 * std::size_t{plan.unwind[2]} <= plan.unwindLength, shown);
    if (plan.trampolineLength == kTrampolineSlot) end = M::kRelayOffset;
  }

  // Walk the original and the trampoline side by side.
  const std::span<const std::uint8_t> code(plan.trampoline, end);
  std::size_t moved = 0;
  std::size_t pos = 0;
  typename M::Instruction original;
  while (moved < plan.movedLength) {
    const Address at = target + static_cast<Address>(moved);
    original = M::Decode(view.bytes.subspan(at - view.address));
    FUZZ_EXPECT(original.kind != InstructionKind::Unknown, shown);
    FUZZ_EXPECT(moved + original.length <= plan.movedLength, shown);
    const bool call = original.kind == InstructionKind::CallRel32 || original.kind == InstructionKind::CallIndirect;
    // A moved call only where the unwind data covers it.
    if constexpr (M::kLong) {
      if (call) FUZZ_EXPECT(moved == 0 || pos < plan.unwindExtent, shown);
    }
    FUZZ_EXPECT(pos < code.size(), shown);
    const Address here = slot + static_cast<Address>(pos);
    const typename M::Instruction copy = M::Decode(code.subspan(pos));
    FUZZ_EXPECT(copy.kind != InstructionKind::Unknown, shown);
    FUZZ_EXPECT(pos + copy.length <= code.size(), shown);
    if (IsRelativeBranch(original.kind)) {
      // Re-encoded in its long form, aimed where the original went.
      const bool sameKind =
          IsJump(original.kind)       ? copy.kind == InstructionKind::JumpRel32
          : IsCondJump(original.kind) ? copy.kind == InstructionKind::CondJumpRel32 &&
                                            copy.condition == original.condition
                                      : copy.kind == InstructionKind::CallRel32;
      FUZZ_EXPECT(sameKind, shown);
      FUZZ_EXPECT(Destination(here, copy) == Destination(at, original), shown);
      // Never back into the bytes that the jump replaces.
      FUZZ_EXPECT(Destination(at, original) - target >= replaced, shown);
    } else {
      FUZZ_EXPECT(copy.kind == original.kind && copy.length == original.length, shown);
      bool reaimed = false;
      if constexpr (M::kLong) {
        FUZZ_EXPECT(copy.ripOffset == original.ripOffset, shown);
        reaimed = original.ripOffset != 0;
        if (reaimed) {
          const std::size_t off = original.ripOffset;
          FUZZ_EXPECT(std::memcmp(code.data() + pos, view.At(at), off) == 0, shown);
          FUZZ_EXPECT(std::memcmp(code.data() + pos + off + 4, view.At(at) + off + 4,
                                  original.length - off - 4) == 0,
                      shown);
          FUZZ_EXPECT(RipTarget<M>(here, copy) == RipTarget<M>(at, original), shown);
          FUZZ_EXPECT(RipTarget<M>(at, original) - target >= replaced, shown);
        }
      }
      if (!reaimed) FUZZ_EXPECT(std::memcmp(code.data() + pos, view.At(at), original.length) == 0, shown);
    }
    moved += original.length;
    // A call returns to the byte after it, which the patch must not write:
    // a thread may be inside its callee, called before the patch.
    if (call) FUZZ_EXPECT(target + moved >= plan.ChangedEnd(), shown);
    pos += copy.length;
    if (moved < plan.movedLength) FUZZ_EXPECT(!EndsFlow(original.kind), shown);
  }
  if (shortFn) FUZZ_EXPECT(EndsFlow(original.kind), shown);
  if (!EndsFlow(original.kind)) {
    FUZZ_EXPECT(pos < code.size(), shown);
    const typename M::Instruction back = M::Decode(code.subspan(pos));
    FUZZ_EXPECT(back.kind == InstructionKind::JumpRel32, shown);
    FUZZ_EXPECT(Destination(slot + static_cast<Address>(pos), back) == target + plan.movedLength, shown);
    pos += back.length;
  }
  if constexpr (M::kLong) {
    if (plan.trampolineLength == kTrampolineSlot) {
      for (; pos < M::kRelayOffset; ++pos) FUZZ_EXPECT(plan.trampoline[pos] == 0xCC, shown);
    }
  }
  FUZZ_EXPECT(pos == end, shown);
  if constexpr (M::kLong) FUZZ_EXPECT(plan.unwindExtent <= end, shown);
}

template <typename M>
void CheckHotPlan(const CodeView& view, Address target, Address replacement, const PatchPlan& plan,
                  const std::wstring& shown) {
  const Address padding = target - static_cast<Address>(kJumpLength);
  FUZZ_EXPECT(plan.trampolineEntry == target + static_cast<Address>(M::kHotPatchNop), shown);
  FUZZ_EXPECT(plan.stagingAddress == padding && plan.stagingLength == kJumpLength, shown);
  FUZZ_EXPECT(std::memcmp(plan.stagingOriginal, view.At(padding), kJumpLength) == 0, shown);
  CheckReachesReplacement<M>(plan, plan.stagingPatched, padding, replacement, shown);
  CheckWindow(view, plan, 2, shown);
  FUZZ_EXPECT(plan.headLength == 2, shown);
  FUZZ_EXPECT(plan.headPatched[0] == 0xEB && plan.headPatched[1] == 0xF9, shown);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size <= Mode::kHeader || size - Mode::kHeader > 256) return 0;
  const std::vector<std::uint8_t> bytes(data + Mode::kHeader, data + size);
  std::wstring shown;
  for (std::size_t i = 0; i < size; ++i) shown.push_back(static_cast<wchar_t>(data[i]));

  const Input<Address> in = Mode::ReadInput(data, bytes.size());
  CodeView view;
  view.address = in.viewAddress;
  view.bytes = std::span<const std::uint8_t>(bytes.data(), bytes.size());
  const Address target = in.target;

  const auto plain = set::PlanPlainPatch(view, target, in.replacement, in.slot);
  if (plain.refusal == Refusal::None) CheckPlainPlan<Mode>(view, target, in.replacement, in.slot, plain.plan, shown);
  if (set::HasHotPatchForm(view, target, nullptr)) {
    const auto hot = set::PlanHotPatch(view, target, in.replacement, in.slot);
    if (hot.refusal == Refusal::None) CheckHotPlan<Mode>(view, target, in.replacement, hot.plan, shown);
  }
  if (set::HasFillerAbove(view, target)) {
    const auto general = set::PlanGeneralHotPatch(view, target, in.replacement, in.slot);
    if (general.refusal == Refusal::None) {
      CheckPlainPlan<Mode>(view, target, in.replacement, in.slot, general.plan, shown);
    }
  }
  return 0;
}
