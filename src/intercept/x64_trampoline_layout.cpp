#include <cstring>

#include "intercept/x64_decode.h"
#include "intercept/x64_patch_plan.h"

namespace intercept::x64 {
namespace {

struct MovedInstruction {
  Instruction ins;
  Address address;
  Address Next() const { return address + ins.length; }
  Address Destination() const { return Next() + static_cast<Address>(std::int64_t{ins.displacement}); }
  Address RipTarget() const { return Next() + static_cast<Address>(std::int64_t{ins.ripDisplacement}); }
};

void PutRel32(std::uint8_t* out, Address next, Address to) {
  const auto rel = static_cast<std::uint32_t>(to - next);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(rel >> (8 * i));
}

}  // namespace

PlanResult PlanPlainPatch(const CodeView& view, Address target, Address replacement, Address slot) {
  PlanResult result;
  PatchPlan& plan = result.plan;
  plan.form = PatchForm::Plain;
  plan.target = target;
  plan.trampolineEntry = slot;
  plan.slot = slot;

  MovedInstruction moved[kJumpLength];
  std::size_t count = 0;
  std::size_t length = 0;
  while (length < kJumpLength) {
    const Address at = target + length;
    if (!view.Covers(at, 1)) {
      result.refusal = Refusal::Unreadable;
      return result;
    }
    const Instruction ins = DecodeInstruction(view.bytes.subspan(at - view.address));
    if (ins.kind == InstructionKind::Unknown) {
      result.refusal = Refusal::UnknownInstruction;
      return result;
    }
    // Someone else's short jump: the bytes after it belong to whatever it
    // skips over; overwriting them would break that code.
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
    // A branch back into the replaced bytes would land in the jump or the
    // int3 fill; an operand there would read them.
    if (IsRelativeBranch(m.ins.kind) && m.Destination() - target < length) {
      result.refusal = Refusal::BranchIntoMovedBytes;
      return result;
    }
    if (m.ins.ripOffset != 0 && m.RipTarget() - target < length) {
      result.refusal = Refusal::BranchIntoMovedBytes;
      return result;
    }
    // call $+5 reads its own address; moved, it would read the trampoline's.
    if (m.ins.kind == InstructionKind::CallRel32 && m.ins.displacement == 0) {
      result.refusal = Refusal::ReadsReturnAddress;
      return result;
    }
    // The trampoline has no unwind data: an exception unwinding out of a
    // callee takes it for a leaf function, which holds only while nothing
    // before the call has moved the stack. A call first is safe, one after
    // other moved instructions is not moved.
    const bool call = m.ins.kind == InstructionKind::CallRel32 ||
                      m.ins.kind == InstructionKind::CallIndirect;
    if (call && i > 0) {
      result.refusal = Refusal::CallAfterMovedCode;
      return result;
    }
  }
  if (slot == 0) {
    result.refusal = Refusal::OutOfReach;
    return result;
  }

  std::uint8_t* out = plan.trampoline;
  std::size_t pos = 0;
  bool reaches = true;
  // A rel32 at out[at..at+4) of the instruction ending at `end`, to `to`.
  auto rel32 = [&](std::size_t at, std::size_t end, Address to) {
    const Address next = slot + end;
    reaches = reaches && RelReaches(next, to);
    PutRel32(out + at, next, to);
  };
  for (std::size_t i = 0; i < count; ++i) {
    const MovedInstruction& m = moved[i];
    switch (m.ins.kind) {
      case InstructionKind::JumpRel8:
      case InstructionKind::JumpRel32:
        out[pos] = 0xE9;
        rel32(pos + 1, pos + 5, m.Destination());
        pos += 5;
        break;
      case InstructionKind::CallRel32:
        out[pos] = 0xE8;
        rel32(pos + 1, pos + 5, m.Destination());
        pos += 5;
        if (plan.relocatedCallCount < kMaxRelocatedCalls) {
          plan.relocatedCalls[plan.relocatedCallCount++] = m.Destination();
        }
        break;
      case InstructionKind::CondJumpRel8:
      case InstructionKind::CondJumpRel32:
        out[pos] = 0x0F;
        out[pos + 1] = static_cast<std::uint8_t>(0x80 | m.ins.condition);
        rel32(pos + 2, pos + 6, m.Destination());
        pos += 6;
        break;
      default:
        // Copied as it stands; a RIP-relative operand is re-aimed from the
        // instruction's new place at what it addressed before.
        std::memcpy(out + pos, view.At(m.address), m.ins.length);
        if (m.ins.ripOffset != 0) rel32(pos + m.ins.ripOffset, pos + m.ins.length, m.RipTarget());
        pos += m.ins.length;
        break;
    }
  }
  if (!EndsFlow(moved[count - 1].ins.kind)) {
    out[pos] = 0xE9;
    rel32(pos + 1, pos + 5, target + length);
    pos += 5;
  }
  plan.movedLength = static_cast<std::uint8_t>(length);

  // The jump at the entry: straight to the replacement when a rel32 reaches
  // it, else to the relay after the trampoline.
  Address destination = replacement;
  if (!RelReaches(target + kJumpLength, replacement)) {
    if (pos > kRelayOffset) {
      result.refusal = Refusal::OutOfReach;
      return result;
    }
    std::memset(out + pos, 0xCC, kRelayOffset - pos);
    EncodeRelay(out + kRelayOffset, replacement);
    pos = kTrampolineSlot;
    destination = slot + kRelayOffset;
  }
  plan.trampolineLength = static_cast<std::uint8_t>(pos);
  if (!reaches || !RelReaches(target + kJumpLength, destination)) {
    result.refusal = Refusal::OutOfReach;
    return result;
  }

  // int3 in the left-over bytes: a stray jump into them traps at once
  // instead of running half an instruction.
  std::uint8_t patched[kMaxMoved];
  std::memset(patched, 0xCC, sizeof patched);
  EncodeJump(patched, target, destination);
  result.refusal = PlaceHeadAndTail(view, kJumpLength, length, patched, plan);
  return result;
}

bool ReadsReturnAddress(std::span<const std::uint8_t> callee) {
  return callee.size() >= 5 && (callee[0] & 0xFB) == 0x48 && callee[1] == 0x8B &&
         (callee[2] & 0xC7) == 0x04 && callee[3] == 0x24 && callee[4] == 0xC3;
}

}  // namespace intercept::x64
