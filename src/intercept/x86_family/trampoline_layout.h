#pragma once
// The x86 family's trampoline layout, for both modes: the entry instructions
// collected (x86_family/decode.h), moved into a trampoline with their
// relative branches re-encoded in their long forms and, in 64-bit mode,
// their RIP-relative operands re-aimed, and the Relocation over them that the
// plain and generalised hot-patch forms (plan_forms.h) ask of a set. The
// 32-bit decoder reports no RIP-relative operand, so what is said of them
// here holds in 64-bit mode only.
//
// What a mode adds is asked of its Mode struct (x86/ and x64/
// trampoline_layout.cpp); that interface is why the two look alike:
//   Address                                  the mode's address width
//   kMode                                    the decoder's mode
//   StackDescribed(view, moved, count) -> bool   true when the trampoline's
//                                            unwind data describes the moved
//                                            instructions before the
//                                            `count`th: a moved call after
//                                            one it cannot describe is refused
//   WriteUnwindInfo(view, moved, codeEnd, plan)  the trampoline's unwind data
//   JumpDestination(next, replacement, slot, plan) -> Address   (plan_forms.h)
// Pure: no memory is touched.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "intercept/instruction_kind.h"
#include "intercept/patch_plan.h"
#include "intercept/x86_family/decode.h"

namespace intercept::x86_family {

template <typename Address>
struct MovedInstruction {
  X86FamilyInstruction ins;
  Address address;
  Address Next() const { return address + ins.length; }
  Address Destination() const { return Next() + static_cast<Address>(std::int64_t{ins.displacement}); }
  Address RipTarget() const { return Next() + static_cast<Address>(std::int64_t{ins.ripDisplacement}); }
};

template <typename Address>
struct Moved {
  MovedInstruction<Address> list[kMaxMovedInstructions];
  std::size_t count = 0;
  std::size_t length = 0;
};

template <typename Mode>
X86FamilyInstruction DecodeAt(const CodeViewOf<typename Mode::Address>& view, typename Mode::Address at) {
  return DecodeX86Family(view.bytes.subspan(at - view.address), Mode::kMode);
}

template <typename Address>
void PutRel32(std::uint8_t* out, Address next, std::type_identity_t<Address> to) {
  const auto rel = static_cast<std::uint32_t>(to - next);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(rel >> (8 * i));
}

// True when an instruction after the moved ones, as far as the copy reaches
// and the code decodes, branches back into the replaced bytes or addresses
// them: a loop whose head is among the first instructions would land in the
// jump or the int3 fill. A call of the entry itself, and its address taken,
// are fine.
template <typename Mode>
bool BranchesBackInto(const CodeViewOf<typename Mode::Address>& view, typename Mode::Address target,
                      std::size_t length) {
  using Address = typename Mode::Address;
  return intercept::BranchesBackInto(view, target, length, [&](Address at) -> ScannedInstruction {
    const X86FamilyInstruction ins = DecodeAt<Mode>(view, at);
    if (ins.kind == InstructionKind::Unknown) return {};
    const MovedInstruction<Address> m{ins, at};
    const bool call = ins.kind == InstructionKind::CallRel32;
    const bool branch = IsRelativeBranch(ins.kind) && LandsInReplaced(m.Destination(), target, length, call);
    const bool operand = ins.ripOffset != 0 && LandsInReplaced(m.RipTarget(), target, length, true);
    return {ins.length, branch || operand};
  });
}

// The first instructions at `target` that cover `minimum` bytes, or fewer
// when the code ends (a return or jump) before them: `length` then falls
// short of `minimum` and the caller decides what the bytes after may be.
template <typename Mode>
Refusal CollectMoved(const CodeViewOf<typename Mode::Address>& view, typename Mode::Address target,
                     std::size_t minimum, Moved<typename Mode::Address>& moved) {
  using Address = typename Mode::Address;
  while (moved.length < minimum) {
    const Address at = target + static_cast<Address>(moved.length);
    if (!view.Covers(at, 1)) return Refusal::Unreadable;
    const X86FamilyInstruction ins = DecodeAt<Mode>(view, at);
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
    const MovedInstruction<Address>& m = moved.list[i];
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
    if (call && !Mode::StackDescribed(view, moved, i)) return Refusal::CallAfterMovedCode;
  }
  if (BranchesBackInto<Mode>(view, target, moved.length)) return Refusal::BranchIntoMovedBytes;
  return Refusal::None;
}

// The moved instructions relocated into the trampoline in `slot`, and the
// jump back after them unless the last one ends the flow, then the unwind
// data. False when a rel32 of theirs cannot reach from the slot (in 32-bit
// mode every rel32 reaches).
template <typename Mode>
bool WriteTrampolineCode(const CodeViewOf<typename Mode::Address>& view, const Moved<typename Mode::Address>& moved,
                         typename Mode::Address slot, PatchPlanOf<typename Mode::Address>& plan) {
  using Address = typename Mode::Address;
  std::uint8_t* out = plan.trampoline;
  std::size_t pos = 0;
  bool reaches = true;
  // A rel32 at out[at..at+4) of the instruction ending at `end`, to `to`.
  auto rel32 = [&](std::size_t at, std::size_t end, Address to) {
    const Address next = slot + static_cast<Address>(end);
    reaches = reaches && RelReaches(next, to);
    PutRel32(out + at, next, to);
  };
  for (std::size_t i = 0; i < moved.count; ++i) {
    const MovedInstruction<Address>& m = moved.list[i];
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
    rel32(pos + 1, pos + 5, plan.target + static_cast<Address>(moved.length));
    pos += 5;
  }
  plan.movedCount = static_cast<std::uint8_t>(moved.count);
  plan.movedLength = static_cast<std::uint8_t>(moved.length);
  plan.trampolineLength = static_cast<std::uint8_t>(pos);
  Mode::WriteUnwindInfo(view, moved, pos, plan);
  return reaches;
}

// The filler after a short function becomes part of the jump: a branch
// into it, moved or further on, would land inside the jump.
template <typename Mode>
bool BranchesIntoFiller(const CodeViewOf<typename Mode::Address>& view, const Moved<typename Mode::Address>& moved,
                        typename Mode::Address target) {
  for (std::size_t i = 0; i < moved.count; ++i) {
    const auto& m = moved.list[i];
    if (IsRelativeBranch(m.ins.kind) && m.Destination() - target < kJumpLength) return true;
    if (m.ins.ripOffset != 0 && m.RipTarget() - target < kJumpLength) return true;
  }
  return BranchesBackInto<Mode>(view, target, kJumpLength);
}

// What the shared forms (plan_forms.h) need of a mode.
template <typename Mode>
struct Relocation {
  using Address = typename Mode::Address;
  using Moved = x86_family::Moved<Address>;
  static Refusal CollectMoved(const CodeViewOf<Address>& view, Address target, std::size_t minimum, Moved& moved) {
    return x86_family::CollectMoved<Mode>(view, target, minimum, moved);
  }
  static bool BranchesIntoFiller(const CodeViewOf<Address>& view, const Moved& moved, Address target) {
    return x86_family::BranchesIntoFiller<Mode>(view, moved, target);
  }
  static bool WriteTrampolineCode(const CodeViewOf<Address>& view, const Moved& moved, Address slot,
                                  PatchPlanOf<Address>& plan) {
    return x86_family::WriteTrampolineCode<Mode>(view, moved, slot, plan);
  }
  static constexpr auto JumpDestination = Mode::JumpDestination;
};

}  // namespace intercept::x86_family
