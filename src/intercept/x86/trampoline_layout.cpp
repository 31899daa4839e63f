// 32-bit x86: the entry instructions moved into a trampoline, their
// relative branches re-aimed, and the plain and generalised hot-patch plans
// (plan_forms.h) over them.
#include <cstring>

#include "intercept/plan_forms.h"
#include "intercept/x86/decode.h"
#include "intercept/x86/patch_plan.h"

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

// True when an instruction after the moved ones, as far as the copy reaches
// and the code decodes, branches back into the replaced bytes: a loop whose
// head is among the first instructions would land in the jump or the int3
// fill. A call of the entry itself is a call like any other.
bool BranchesBackInto(const CodeView& view, std::uint32_t target, std::size_t length) {
  return intercept::BranchesBackInto(view, target, length, [&](std::uint32_t at) -> ScannedInstruction {
    const Instruction ins = DecodeInstruction(view.bytes.subspan(at - view.address));
    if (ins.kind == InstructionKind::Unknown) return {};
    const MovedInstruction m{ins, at};
    const bool call = ins.kind == InstructionKind::CallRel32;
    return {ins.length, IsRelativeBranch(ins.kind) && LandsInReplaced(m.Destination(), target, length, call)};
  });
}

struct Moved {
  MovedInstruction list[kMaxMovedInstructions];
  std::size_t count = 0;
  std::size_t length = 0;
};

// The first instructions at `target` that cover `minimum` bytes, or fewer
// when the code ends (a return or jump) before them: `length` then falls
// short of `minimum` and the caller decides what the bytes after may be.
Refusal CollectMoved(const CodeView& view, std::uint32_t target, std::size_t minimum, Moved& moved) {
  while (moved.length < minimum) {
    const std::uint32_t at = target + static_cast<std::uint32_t>(moved.length);
    if (!view.Covers(at, 1)) return Refusal::Unreadable;
    const Instruction ins = DecodeInstruction(view.bytes.subspan(at - view.address));
    if (ins.kind == InstructionKind::Unknown) return Refusal::UnknownInstruction;
    // Someone else's short jump: the bytes after it belong to whatever it
    // skips over (another hot patch's trampoline, say); overwriting them
    // would break that code.
    if (moved.length == 0 && ins.kind == InstructionKind::JumpRel8) return Refusal::ForeignJump;
    moved.list[moved.count++] = {ins, at};
    moved.length += ins.length;
    if (EndsFlow(ins.kind)) break;
  }
  for (std::size_t i = 0; i < moved.count; ++i) {
    const MovedInstruction& m = moved.list[i];
    if (!IsRelativeBranch(m.ins.kind)) continue;
    // A branch back into the replaced bytes would land in the jump or the
    // int3 fill.
    if (m.Destination() - target < moved.length) return Refusal::BranchIntoMovedBytes;
    // call $+5 reads its own address; moved, it would read the trampoline's.
    if (m.ins.kind == InstructionKind::CallRel32 && m.ins.displacement == 0) {
      return Refusal::ReadsReturnAddress;
    }
  }
  if (BranchesBackInto(view, target, moved.length)) return Refusal::BranchIntoMovedBytes;
  return Refusal::None;
}

// The moved instructions relocated into the trampoline at `slot`, and the
// jump back after them unless the last one ends the flow. Every rel32
// reaches on x86.
bool WriteTrampolineCode(const CodeView& view, const Moved& moved, std::uint32_t slot,
                         PatchPlan& plan) {
  std::uint8_t* out = plan.trampoline;
  std::size_t pos = 0;
  auto here = [&] { return slot + static_cast<std::uint32_t>(pos); };
  for (std::size_t i = 0; i < moved.count; ++i) {
    const MovedInstruction& m = moved.list[i];
    plan.movedOffsets[i] = static_cast<std::uint8_t>(m.address - plan.target);
    plan.trampolineOffsets[i] = static_cast<std::uint8_t>(pos);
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
  if (!EndsFlow(moved.list[moved.count - 1].ins.kind)) {
    EncodeJump(out + pos, here(), plan.target + static_cast<std::uint32_t>(moved.length));
    pos += kJumpLength;
  }
  plan.movedCount = static_cast<std::uint8_t>(moved.count);
  plan.trampolineLength = static_cast<std::uint8_t>(pos);
  plan.movedLength = static_cast<std::uint8_t>(moved.length);
  return true;
}

// The filler after a short function becomes part of the jump: a branch
// into it, moved or further on, would land inside the jump.
bool BranchesIntoFiller(const CodeView& view, const Moved& moved, std::uint32_t target) {
  for (std::size_t i = 0; i < moved.count; ++i) {
    const MovedInstruction& m = moved.list[i];
    if (IsRelativeBranch(m.ins.kind) && m.Destination() - target < kJumpLength) return true;
  }
  return BranchesBackInto(view, target, kJumpLength);
}

// What the shared forms need of this instruction set.
struct Relocation {
  using Address = std::uint32_t;
  using Moved = intercept::Moved;
  static Refusal CollectMoved(const CodeView& view, Address target, std::size_t minimum, Moved& moved) {
    return intercept::CollectMoved(view, target, minimum, moved);
  }
  static bool BranchesIntoFiller(const CodeView& view, const Moved& moved, Address target) {
    return intercept::BranchesIntoFiller(view, moved, target);
  }
  static bool WriteTrampolineCode(const CodeView& view, const Moved& moved, Address slot, PatchPlan& plan) {
    return intercept::WriteTrampolineCode(view, moved, slot, plan);
  }
  static constexpr auto JumpDestination = x86::JumpDestination;
};

}  // namespace

PlanResult PlanPlainPatch(const CodeView& view, std::uint32_t target, std::uint32_t replacement,
                          std::uint32_t trampolineAddress) {
  return PlanPlainForm<Relocation>(view, target, replacement, trampolineAddress);
}

PlanResult PlanGeneralHotPatch(const CodeView& view, std::uint32_t target, std::uint32_t replacement,
                               std::uint32_t trampolineAddress) {
  return PlanGeneralHotPatchForm<Relocation>(view, target, replacement, trampolineAddress);
}

bool ReadsReturnAddress(std::span<const std::uint8_t> callee) {
  return callee.size() >= 4 && callee[0] == 0x8B && (callee[1] & 0xC7) == 0x04 &&
         callee[2] == 0x24 && callee[3] == 0xC3;
}

}  // namespace intercept
