#include <cstring>

#include "intercept/plan_forms.h"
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

// True when an instruction after the moved ones, as far as the copy reaches
// and the code decodes, branches back into the replaced bytes or addresses
// them: a loop whose head is among the first instructions would land in the
// jump or the int3 fill. A call of the entry itself, and its address taken,
// are fine.
bool BranchesBackInto(const CodeView& view, Address target, std::size_t length) {
  return intercept::BranchesBackInto(view, target, length, [&](Address at) -> ScannedInstruction {
    const Instruction ins = DecodeInstruction(view.bytes.subspan(at - view.address));
    if (ins.kind == InstructionKind::Unknown) return {};
    const MovedInstruction m{ins, at};
    const bool call = ins.kind == InstructionKind::CallRel32;
    const bool branch = IsRelativeBranch(ins.kind) && LandsInReplaced(m.Destination(), target, length, call);
    const bool operand = ins.ripOffset != 0 && LandsInReplaced(m.RipTarget(), target, length, true);
    return {ins.length, branch || operand};
  });
}

struct Moved {
  MovedInstruction list[kMaxMovedInstructions];
  std::size_t count = 0;
  std::size_t length = 0;
};

// What a moved instruction does to the stack, as its unwind code says it.
struct StackEffect {
  enum Kind : std::uint8_t { None, Push, Alloc, Unknown } kind = Unknown;
  std::uint8_t reg = 0;     // Push: the register, 0 (rax) to 15
  std::uint32_t size = 0;   // Alloc: bytes below the stack pointer
};

// A register by its ModRM field and REX bit.
int Reg(std::uint8_t field, bool rexBit) { return (field & 7) | (rexBit ? 8 : 0); }

StackEffect EffectOf(const std::uint8_t* b, const Instruction& ins) {
  StackEffect e;
  if (ins.kind != InstructionKind::Plain) return e;
  std::size_t at = 0;
  std::uint8_t rex = 0;
  if ((b[0] & 0xF0) == 0x40) rex = b[at++];
  const std::uint8_t op = b[at];
  const bool rexW = (rex & 8) != 0;
  // push r64
  if (op >= 0x50 && op <= 0x57 && ins.length == at + 1) {
    e.kind = StackEffect::Push;
    e.reg = static_cast<std::uint8_t>(Reg(op, (rex & 1) != 0));
    return e;
  }
  if (at + 1 >= ins.length) return e;
  const std::uint8_t modrm = b[at + 1];
  const int mod = modrm >> 6;
  // sub rsp, imm8 / imm32
  if (rexW && rex == 0x48 && (op == 0x83 || op == 0x81) && modrm == 0xEC) {
    std::uint32_t size = b[at + 2];
    if (op == 0x81) size |= std::uint32_t{b[at + 3]} << 8 | std::uint32_t{b[at + 4]} << 16 |
                           std::uint32_t{b[at + 5]} << 24;
    if ((op == 0x83 && size >= 0x80) || size == 0 || size % 8 != 0 || size >= 0x80000) return e;
    e.kind = StackEffect::Alloc;
    e.size = size;
    return e;
  }
  // Moves, loads of addresses and register clears whose destination is not
  // the stack pointer leave the stack as it is.
  const bool toRegByReg = op == 0x8B || op == 0x8D || op == 0x33 || op == 0x03 || op == 0x2B;
  const bool toRm = op == 0x89 || op == 0x31 || op == 0x01 || op == 0x29;
  // Tests and comparisons write nothing but the flags.
  if (op == 0x84 || op == 0x85 || op == 0x38 || op == 0x39 || op == 0x3A || op == 0x3B) {
    e.kind = StackEffect::None;
  }
  if (toRegByReg && Reg(modrm >> 3, (rex & 4) != 0) != 4) e.kind = StackEffect::None;
  if (toRm && (mod != 3 || Reg(modrm, (rex & 1) != 0) != 4)) e.kind = StackEffect::None;
  return e;
}

// True when every moved instruction before the `count`th one has a known
// effect on the stack, so that the unwind data can describe it.
bool StackDescribed(const CodeView& view, const Moved& moved, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const MovedInstruction& m = moved.list[i];
    if (EffectOf(view.At(m.address), m.ins).kind == StackEffect::Unknown) return false;
  }
  return true;
}

// The trampoline's UNWIND_INFO: one code per push and allocation, latest
// first, each at the trampoline offset after its instruction. It covers the
// trampoline's code up to the first moved instruction with an unknown effect
// on the stack (or all of it, the jump back included); a relay after it is
// not covered. A call leaves the stack as it found it.
void WriteUnwindInfo(const CodeView& view, const Moved& moved, std::size_t codeEnd, PatchPlan& plan) {
  constexpr std::size_t kMaxSlots = (kUnwindInfoSize - 4) / 2;
  struct Op {
    std::uint8_t slots[4];
    std::size_t count;
  };
  Op ops[kMaxMovedInstructions];
  std::size_t opCount = 0, slotCount = 0;
  std::size_t extent = codeEnd;
  std::uint8_t prolog = 0;
  for (std::size_t i = 0; i < moved.count; ++i) {
    const MovedInstruction& m = moved.list[i];
    const StackEffect e = EffectOf(view.At(m.address), m.ins);
    const bool leavesStack = m.ins.kind != InstructionKind::Plain && m.ins.kind != InstructionKind::Unknown &&
                             m.ins.kind != InstructionKind::Return;
    if (e.kind == StackEffect::None || (e.kind == StackEffect::Unknown && leavesStack)) continue;
    const std::size_t needed = e.kind == StackEffect::Alloc && e.size > 128 ? 2 : 1;
    if (e.kind == StackEffect::Unknown || slotCount + needed > kMaxSlots) {
      extent = plan.trampolineOffsets[i];
      break;
    }
    const auto end = static_cast<std::uint8_t>(plan.trampolineOffsets[i] + m.ins.length);
    Op& op = ops[opCount++];
    op.count = needed;
    op.slots[0] = end;
    if (e.kind == StackEffect::Push) {
      op.slots[1] = static_cast<std::uint8_t>(0 | e.reg << 4);  // UWOP_PUSH_NONVOL
    } else if (needed == 1) {
      op.slots[1] = static_cast<std::uint8_t>(2 | ((e.size - 8) / 8) << 4);  // UWOP_ALLOC_SMALL
    } else {
      op.slots[1] = 1;  // UWOP_ALLOC_LARGE, the size in eighths in the next slot
      op.slots[2] = static_cast<std::uint8_t>(e.size / 8);
      op.slots[3] = static_cast<std::uint8_t>(e.size / 8 >> 8);
    }
    slotCount += needed;
    prolog = end;
  }
  plan.unwind[0] = 0x01;  // version 1, no handler
  plan.unwind[1] = prolog;
  plan.unwind[2] = static_cast<std::uint8_t>(slotCount);
  plan.unwind[3] = 0;  // no frame register
  std::size_t at = 4;
  for (std::size_t k = opCount; k-- > 0;) {
    std::memcpy(plan.unwind + at, ops[k].slots, 2 * ops[k].count);
    at += 2 * ops[k].count;
  }
  // The array of codes always has an even number of slots.
  plan.unwindLength = static_cast<std::uint8_t>(4 + 2 * ((slotCount + 1) & ~std::size_t{1}));
  plan.unwindExtent = static_cast<std::uint8_t>(extent);
}

// The first instructions at `target` that cover `minimum` bytes, or fewer
// when the code ends (a return or jump) before them: `length` then falls
// short of `minimum` and the caller decides what the bytes after may be.
Refusal CollectMoved(const CodeView& view, Address target, std::size_t minimum, Moved& moved) {
  while (moved.length < minimum) {
    const Address at = target + moved.length;
    if (!view.Covers(at, 1)) return Refusal::Unreadable;
    const Instruction ins = DecodeInstruction(view.bytes.subspan(at - view.address));
    if (ins.kind == InstructionKind::Unknown) return Refusal::UnknownInstruction;
    // Someone else's short jump: the bytes after it belong to whatever it
    // skips over; overwriting them would break that code.
    if (moved.length == 0 && ins.kind == InstructionKind::JumpRel8) return Refusal::ForeignJump;
    moved.list[moved.count++] = {ins, at};
    moved.length += ins.length;
    if (EndsFlow(ins.kind)) break;
  }
  for (std::size_t i = 0; i < moved.count; ++i) {
    const MovedInstruction& m = moved.list[i];
    // A branch back into the replaced bytes would land in the jump or the
    // int3 fill; an operand there would read them.
    if (IsRelativeBranch(m.ins.kind) && m.Destination() - target < moved.length) {
      return Refusal::BranchIntoMovedBytes;
    }
    if (m.ins.ripOffset != 0 && m.RipTarget() - target < moved.length) {
      return Refusal::BranchIntoMovedBytes;
    }
    // call $+5 reads its own address; moved, it would read the trampoline's.
    if (m.ins.kind == InstructionKind::CallRel32 && m.ins.displacement == 0) {
      return Refusal::ReadsReturnAddress;
    }
    // An exception unwinding out of a callee finds the trampoline's unwind
    // data, which describes the stack only as far as the moved instructions
    // before the call are ones it knows.
    const bool call = m.ins.kind == InstructionKind::CallRel32 ||
                      m.ins.kind == InstructionKind::CallIndirect;
    if (call && !StackDescribed(view, moved, i)) return Refusal::CallAfterMovedCode;
  }
  if (BranchesBackInto(view, target, moved.length)) return Refusal::BranchIntoMovedBytes;
  return Refusal::None;
}

// The moved instructions relocated into the trampoline in `slot`, and the
// jump back after them unless the last one ends the flow. False when a
// rel32 of theirs cannot reach from the slot.
bool WriteTrampolineCode(const CodeView& view, const Moved& moved, Address slot, PatchPlan& plan) {
  std::uint8_t* out = plan.trampoline;
  std::size_t pos = 0;
  bool reaches = true;
  // A rel32 at out[at..at+4) of the instruction ending at `end`, to `to`.
  auto rel32 = [&](std::size_t at, std::size_t end, Address to) {
    const Address next = slot + end;
    reaches = reaches && RelReaches(next, to);
    PutRel32(out + at, next, to);
  };
  for (std::size_t i = 0; i < moved.count; ++i) {
    const MovedInstruction& m = moved.list[i];
    plan.movedOffsets[i] = static_cast<std::uint8_t>(m.address - plan.target);
    plan.trampolineOffsets[i] = static_cast<std::uint8_t>(pos);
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
  if (!EndsFlow(moved.list[moved.count - 1].ins.kind)) {
    out[pos] = 0xE9;
    rel32(pos + 1, pos + 5, plan.target + moved.length);
    pos += 5;
  }
  plan.movedCount = static_cast<std::uint8_t>(moved.count);
  plan.movedLength = static_cast<std::uint8_t>(moved.length);
  plan.trampolineLength = static_cast<std::uint8_t>(pos);
  WriteUnwindInfo(view, moved, pos, plan);
  return reaches;
}

// The filler after a short function becomes part of the jump: a branch
// into it, moved or further on, would land inside the jump.
bool BranchesIntoFiller(const CodeView& view, const Moved& moved, Address target) {
  for (std::size_t i = 0; i < moved.count; ++i) {
    const MovedInstruction& m = moved.list[i];
    if (IsRelativeBranch(m.ins.kind) && m.Destination() - target < kJumpLength) return true;
    if (m.ins.ripOffset != 0 && m.RipTarget() - target < kJumpLength) return true;
  }
  return BranchesBackInto(view, target, kJumpLength);
}

// What the shared forms need of this instruction set.
struct Relocation {
  using Address = x64::Address;
  using Moved = x64::Moved;
  static Refusal CollectMoved(const CodeView& view, Address target, std::size_t minimum, Moved& moved) {
    return x64::CollectMoved(view, target, minimum, moved);
  }
  static bool BranchesIntoFiller(const CodeView& view, const Moved& moved, Address target) {
    return x64::BranchesIntoFiller(view, moved, target);
  }
  static bool WriteTrampolineCode(const CodeView& view, const Moved& moved, Address slot, PatchPlan& plan) {
    return x64::WriteTrampolineCode(view, moved, slot, plan);
  }
  static constexpr auto JumpDestination = x64::JumpDestination;
};

}  // namespace

Address JumpDestination(Address next, Address replacement, Address slot, PatchPlan& plan) {
  if (RelReaches(next, replacement)) return replacement;
  if (slot == 0 || plan.trampolineLength > kRelayOffset || !RelReaches(next, slot + kRelayOffset)) {
    return 0;
  }
  std::memset(plan.trampoline + plan.trampolineLength, 0xCC, kRelayOffset - plan.trampolineLength);
  EncodeRelay(plan.trampoline + kRelayOffset, replacement);
  plan.trampolineLength = static_cast<std::uint8_t>(kTrampolineSlot);
  return slot + kRelayOffset;
}

PlanResult PlanPlainPatch(const CodeView& view, Address target, Address replacement, Address slot) {
  return PlanPlainForm<Relocation>(view, target, replacement, slot);
}

PlanResult PlanGeneralHotPatch(const CodeView& view, Address target, Address replacement,
                               Address slot) {
  return PlanGeneralHotPatchForm<Relocation>(view, target, replacement, slot);
}

bool ReadsReturnAddress(std::span<const std::uint8_t> callee) {
  return callee.size() >= 5 && (callee[0] & 0xFB) == 0x48 && callee[1] == 0x8B &&
         (callee[2] & 0xC7) == 0x04 && callee[3] == 0x24 && callee[4] == 0xC3;
}

}  // namespace intercept::x64
