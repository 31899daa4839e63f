#include <cstring>

#include "intercept/x86_patch_plan.h"
#include "intercept/x86_decode.h"

namespace intercept {
namespace {

struct MovedInstruction {
  Instruction ins;
  std::uint32_t address;
  std::uint32_t Destination() const {
    return address + ins.length + static_cast<std::uint32_t>(ins.displacement);
  }
};

void PutRel32(std::uint8_t* out, std::uint32_t from, std::uint32_t to) {
  const std::uint32_t rel = to - from;
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(rel >> (8 * i));
}

}  // namespace

PlanResult PlanPlainPatch(const CodeView& view, std::uint32_t target, std::uint32_t replacement,
                          std::uint32_t trampolineAddress) {
  PlanResult result;
  PatchPlan& plan = result.plan;
  plan.form = PatchForm::Plain;
  plan.target = target;
  plan.trampolineEntry = trampolineAddress;
  plan.slot = trampolineAddress;

  MovedInstruction moved[kJumpLength];
  std::size_t count = 0;
  std::size_t length = 0;
  while (length < kJumpLength) {
    const std::uint32_t at = target + static_cast<std::uint32_t>(length);
    if (!view.Covers(at, 1)) {
      result.refusal = Refusal::Unreadable;
      return result;
    }
    const auto rest = view.bytes.subspan(at - view.address);
    const Instruction ins = DecodeInstruction(rest);
    if (ins.kind == InstructionKind::Unknown) {
      result.refusal = Refusal::UnknownInstruction;
      return result;
    }
    // Someone else's short jump: the bytes after it belong to whatever it
    // skips over (another hot patch's trampoline, say); overwriting them
    // would break that code.
    if (length == 0 && ins.kind == InstructionKind::JumpRel8) {
      result.refusal = Refusal::ForeignJump;
      return result;
    }
    moved[count++] = {ins, at};
    length += ins.length;
    // The bytes after a return or jump may be another function's.
    if (EndsFlow(ins.kind) && length < kJumpLength) {
      result.refusal = Refusal::TooShort;
      return result;
    }
  }

  for (std::size_t i = 0; i < count; ++i) {
    const MovedInstruction& m = moved[i];
    if (!IsRelativeBranch(m.ins.kind)) continue;
    // A branch back into the replaced bytes would land in the jump or the
    // int3 fill.
    if (m.Destination() - target < length) {
      result.refusal = Refusal::BranchIntoMovedBytes;
      return result;
    }
    // call $+5 reads its own address; moved, it would read the trampoline's.
    if (m.ins.kind == InstructionKind::CallRel32 && m.ins.displacement == 0) {
      result.refusal = Refusal::ReadsReturnAddress;
      return result;
    }
  }

  std::uint8_t* out = plan.trampoline;
  std::size_t pos = 0;
  auto here = [&] { return trampolineAddress + static_cast<std::uint32_t>(pos); };
  for (std::size_t i = 0; i < count; ++i) {
    const MovedInstruction& m = moved[i];
    switch (m.ins.kind) {
      case InstructionKind::JumpRel8:
      case InstructionKind::JumpRel32:
        EncodeJump(out + pos, here(), m.Destination());
        pos += kJumpLength;
        break;
      case InstructionKind::CallRel32:
        out[pos] = 0xE8;
        PutRel32(out + pos + 1, here() + 5, m.Destination());
        pos += 5;
        if (plan.relocatedCallCount < kMaxRelocatedCalls) {
          plan.relocatedCalls[plan.relocatedCallCount++] = m.Destination();
        }
        break;
      case InstructionKind::CondJumpRel8:
      case InstructionKind::CondJumpRel32:
        out[pos] = 0x0F;
        out[pos + 1] = static_cast<std::uint8_t>(0x80 | m.ins.condition);
        PutRel32(out + pos + 2, here() + 6, m.Destination());
        pos += 6;
        break;
      default:
        std::memcpy(out + pos, view.At(m.address), m.ins.length);
        pos += m.ins.length;
        break;
    }
  }
  if (!EndsFlow(moved[count - 1].ins.kind)) {
    EncodeJump(out + pos, here(), target + static_cast<std::uint32_t>(length));
    pos += kJumpLength;
  }
  plan.trampolineLength = static_cast<std::uint8_t>(pos);
  plan.movedLength = static_cast<std::uint8_t>(length);

  // int3 in the left-over bytes: a stray jump into them traps at once
  // instead of running half an instruction.
  std::uint8_t patched[kMaxMoved];
  std::memset(patched, 0xCC, sizeof patched);
  EncodeJump(patched, target, replacement);
  result.refusal = PlaceHeadAndTail(view, kJumpLength, length, patched, plan);
  return result;
}

bool ReadsReturnAddress(std::span<const std::uint8_t> callee) {
  return callee.size() >= 4 && callee[0] == 0x8B && (callee[1] & 0xC7) == 0x04 &&
         callee[2] == 0x24 && callee[3] == 0xC3;
}

}  // namespace intercept
