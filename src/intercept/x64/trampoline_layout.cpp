// x86-64: the x86 family's trampoline layout (x86_family/
// trampoline_layout.h) in 64-bit mode, with what only this mode has: the
// trampoline's unwind data, the relay through which a jump reaches a far
// replacement, and the plain and generalised hot-patch plans over them.
#include <cstring>

#include "intercept/plan_forms.h"
#include "intercept/x64/decode.h"
#include "intercept/x64/patch_plan.h"
#include "intercept/x86_family/trampoline_layout.h"

namespace intercept::x64 {
namespace {

using MovedInstruction = x86_family::MovedInstruction<Address>;
using Moved = x86_family::Moved<Address>;

// What a moved instruction does to the stack, as its unwind code says it.
struct StackEffect {
  enum Kind : std::uint8_t {
    None,     // writes neither rsp nor rbp
    Push,     // push r64
    Alloc,    // sub rsp, imm
    SetFrame, // mov rbp, rsp or lea rbp, [rsp+size]: rbp is the frame register
    Frame,    // may write rbp, and only that of the two
    Unknown,  // may write rsp otherwise
  } kind = Unknown;
  std::uint8_t reg = 0;     // Push: the register, 0 (rax) to 15
  std::uint32_t size = 0;   // Alloc: bytes below the stack pointer; SetFrame: rbp - rsp
};

constexpr int kRsp = 4;
constexpr int kRbp = 5;

// A register by its ModRM field and REX bit.
int Reg(std::uint8_t field, bool rexBit) { return (field & 7) | (rexBit ? 8 : 0); }

// True for the opcodes whose ModRM fields name vector registers only (the
// SSE and AVX moves, arithmetic, logic, shuffles and compares), in the 0F
// map; they write no general register.
bool VectorOnly(std::uint8_t op) {
  return (op >= 0x10 && op <= 0x17) || (op >= 0x28 && op <= 0x2B) || op == 0x2E || op == 0x2F ||
         (op >= 0x51 && op <= 0x76) || op == 0x7C || op == 0x7D || op == 0x7F || op == 0xC2 ||
         op == 0xC4 || op == 0xC6 || (op >= 0xD0 && op != 0xD7);
}

// True when the instruction may write general register `r` (or a part of
// it). What the ModRM fields mean is known per opcode; where it is not,
// either field naming `r` counts as a write.
bool MayWrite(const std::uint8_t* b, const Instruction& ins, int r) {
  const std::uint8_t op = ins.opcode;
  const int low = (op & 7) | ((ins.rex & 1) != 0 ? 8 : 0);
  if (ins.map == 0 && !ins.vex) {
    if (op == 0xC8 || op == 0xC9) return r == kRsp || r == kRbp;  // enter, leave
    if ((op >= 0x50 && op <= 0x57) || op == 0x68 || op == 0x6A || op == 0x9C || op == 0x9D) return r == kRsp;
    if (op >= 0x58 && op <= 0x5F) return r == kRsp || low == r;    // pop
    if (op >= 0x91 && op <= 0x97) return r == 0 || low == r;       // xchg with rax
    if (op >= 0xB0 && op <= 0xB7) return low == r || low - 4 == r; // mov r8, imm: ah..bh without REX
    if (op >= 0xB8 && op <= 0xBF) return low == r;
  }
  if (ins.map == 1 && !ins.vex) {
    if (op == 0xA0 || op == 0xA1 || op == 0xA8 || op == 0xA9) return r == kRsp;  // push, pop fs/gs
    if (op >= 0xC8 && op <= 0xCF) return low == r;                              // bswap
  }
  // Without ModRM the other registers an instruction writes are rax, rcx,
  // rdx, rsi, rdi, r11 (accumulator forms, strings, cpuid, syscall).
  if (ins.modrmOffset == 0) return false;
  const std::uint8_t modrm = b[ins.modrmOffset];
  const int ext = (modrm >> 3) & 7;
  const int reg = ext | ((ins.rex & 4) != 0 ? 8 : 0);
  const int rm = (modrm & 7) | ((ins.rex & 1) != 0 ? 8 : 0);
  const bool toReg = reg == r;
  const bool toRm = modrm >> 6 == 3 && rm == r;
  const bool either = toReg || toRm;
  // Moves between vector and general registers, in the 0F map with or
  // without VEX: movd/movq to r/m, and movmsk, pextrw, pmovmskb, cvt*2si to reg.
  if (ins.map == 1 && op == 0x7E) return toRm;
  if (ins.map == 1 && (op == 0x50 || op == 0xC5 || op == 0xD7 || op == 0x2C || op == 0x2D)) return toReg;
  if (ins.vex) {
    const bool toV = ins.vvvv == r;
    if (ins.map == 1) return VectorOnly(op) ? false : either || toV;
    if (ins.map == 2) return op >= 0xF0 && (either || toV);  // the BMI forms
    return (op >= 0x14 && op <= 0x17) ? toRm : op == 0xF0 && toReg;  // vpextr*, rorx
  }
  switch (ins.map) {
    case 0:
      if (op < 0x40) {
        if (op == 0x38 || op == 0x39 || op == 0x3A || op == 0x3B) return false;  // cmp
        return (op & 2) != 0 ? toReg : toRm;  // the direction bit
      }
      switch (op) {
        case 0x63: case 0x69: case 0x6B: case 0x8A: case 0x8B: case 0x8D: return toReg;
        case 0x88: case 0x89: case 0x8C: case 0xC0: case 0xC1: case 0xC6: case 0xC7:
        case 0xD0: case 0xD1: case 0xD2: case 0xD3: case 0xFE: return toRm;
        case 0x84: case 0x85: return false;  // test
        case 0x80: case 0x81: case 0x83: return ext != 7 && toRm;  // cmp reads only
        case 0xF6: case 0xF7: return (ext == 2 || ext == 3) && toRm;  // not, neg; test, mul, div read it
        case 0x8F: return r == kRsp || toRm;  // pop r/m
        case 0xFF: return ext == 6 ? r == kRsp : (ext <= 1 && toRm);  // push; inc, dec
        default: break;
      }
      if (op >= 0xD8 && op <= 0xDF) return false;  // x87: st registers or memory
      return either;
    case 1:
      if (VectorOnly(op) || (op >= 0x18 && op <= 0x1F && op != 0x1E) || op == 0xA3) return false;
      if (op == 0x1E) return ext == 1 && toRm;  // rdssp; endbr and the hint nops write nothing
      if (op == 0xBA) return ext != 4 && toRm;  // bt reads only
      // The fences and the state saves to memory; rd/wrfsbase and kin write r/m.
      if (op == 0xAE) return modrm >> 6 == 3 && ext <= 3 && toRm;
      return either;
    case 2:
      return op >= 0xF0 && either;  // movbe, crc32; the rest are vector forms
    default:
      return op >= 0x14 && op <= 0x17 && toRm;  // pextr*, extractps
  }
}

StackEffect EffectOf(const std::uint8_t* b, const Instruction& ins) {
  StackEffect e;
  // A call leaves the stack as it found it; so does a branch, to the code
  // the trampoline goes on with.
  if (ins.kind != InstructionKind::Plain) {
    if (ins.kind != InstructionKind::Unknown && ins.kind != InstructionKind::Return) e.kind = StackEffect::None;
    return e;
  }
  const std::size_t at = (b[0] & 0xF0) == 0x40 ? 1 : 0;
  const std::uint8_t rex = at != 0 ? b[0] : 0;
  const std::uint8_t op = b[at];
  // push r64
  if (op >= 0x50 && op <= 0x57 && ins.length == at + 1) {
    e.kind = StackEffect::Push;
    e.reg = static_cast<std::uint8_t>(Reg(op, (rex & 1) != 0));
    return e;
  }
  // sub rsp, imm8 / imm32, and lea rsp, [rsp-disp8 / disp32]
  const bool sub = (op == 0x83 || op == 0x81) && ins.length > at + 1 && b[at + 1] == 0xEC;
  const bool lea = op == 0x8D && ins.length > at + 3 && (b[at + 1] == 0x64 || b[at + 1] == 0xA4) && b[at + 2] == 0x24;
  if (rex == 0x48 && (sub || lea)) {
    const bool wide = sub ? op == 0x81 : b[at + 1] == 0xA4;
    const std::uint8_t* imm = b + at + (sub ? 2 : 3);
    std::uint32_t size = imm[0];
    if (wide) size |= std::uint32_t{imm[1]} << 8 | std::uint32_t{imm[2]} << 16 | std::uint32_t{imm[3]} << 24;
    if (lea) size = wide ? 0u - size : (0x100 - size) & 0xFF;  // the displacement is below rsp
    if (!((!wide && size >= 0x80) || size == 0 || size % 8 != 0 || size >= 0x80000)) {
      e.kind = StackEffect::Alloc;
      e.size = size;
      return e;
    }
  }
  // mov rbp, rsp; lea rbp, [rsp+disp8]: what the frame register may say
  if (rex == 0x48 && ins.length > at + 1) {
    const std::uint8_t modrm = b[at + 1];
    std::uint32_t size = 0;
    const bool move = (op == 0x89 && modrm == 0xE5) || (op == 0x8B && modrm == 0xEC);
    // lea rbp, [rsp+disp8], the displacement not negative
    const bool lea = op == 0x8D && modrm == 0x6C && b[at + 2] == 0x24 && b[at + 3] < 0x80;
    if (lea) size = b[at + 3];
    if ((move || lea) && size % 16 == 0 && size <= 240) {
      e.kind = StackEffect::SetFrame;
      e.size = size;
      return e;
    }
  }
  if (MayWrite(b, ins, kRsp)) return e;
  e.kind = MayWrite(b, ins, kRbp) ? StackEffect::Frame : StackEffect::None;
  return e;
}

// The UNWIND_INFO's codes: one per push and allocation and one for the frame
// register, latest first, each at the trampoline offset after its
// instruction. They describe the moved instructions before the first whose
// effect on the stack no code describes: a write of rsp, unless rbp holds
// the frame by then (the unwinder takes rsp from it), or of rbp once it does.
struct UnwindCodes {
  static constexpr std::size_t kMaxSlots = (kUnwindInfoSize - 4) / 2;
  struct Op {
    std::uint8_t slots[4];
    std::size_t count;
  } ops[kMaxMovedInstructions];
  std::size_t opCount = 0;
  std::size_t slotCount = 0;
  std::size_t described = 0;  // moved instructions described
  std::uint8_t frame = 0;     // the header's frame register and offset byte
};

// `trampolineOffsets` gives each moved instruction's place in the
// trampoline (nullptr while the trampoline is not laid out: offsets are
// then the moved ones).
UnwindCodes DescribeStack(const CodeView& view, const Moved& moved, const std::uint8_t* trampolineOffsets) {
  UnwindCodes u;
  for (; u.described < moved.count; ++u.described) {
    const std::size_t i = u.described;
    const MovedInstruction& m = moved.list[i];
    const StackEffect e = EffectOf(view.At(m.address), m.ins);
    const bool framed = u.frame != 0;
    if (e.kind == StackEffect::None || (e.kind == StackEffect::Unknown && framed)) continue;
    // A write of rbp before it holds the frame changes nothing an unwinder reads.
    if (e.kind == StackEffect::Frame && !framed) continue;
    const std::size_t needed = e.kind == StackEffect::Alloc && e.size > 128 ? 2 : 1;
    if (e.kind == StackEffect::Unknown || e.kind == StackEffect::Frame ||
        (e.kind == StackEffect::SetFrame && framed) || u.slotCount + needed > UnwindCodes::kMaxSlots) {
      break;
    }
    const std::size_t place = trampolineOffsets != nullptr ? trampolineOffsets[i] : m.address - moved.list[0].address;
    const auto end = static_cast<std::uint8_t>(place + m.ins.length);
    UnwindCodes::Op& op = u.ops[u.opCount++];
    op.count = needed;
    op.slots[0] = end;
    if (e.kind == StackEffect::Push) {
      op.slots[1] = static_cast<std::uint8_t>(0 | e.reg << 4);  // UWOP_PUSH_NONVOL
    } else if (e.kind == StackEffect::SetFrame) {
      op.slots[1] = 3;  // UWOP_SET_FPREG
      u.frame = static_cast<std::uint8_t>(kRbp | (e.size / 16) << 4);
    } else if (needed == 1) {
      op.slots[1] = static_cast<std::uint8_t>(2 | ((e.size - 8) / 8) << 4);  // UWOP_ALLOC_SMALL
    } else {
      op.slots[1] = 1;  // UWOP_ALLOC_LARGE, the size in eighths in the next slot
      op.slots[2] = static_cast<std::uint8_t>(e.size / 8);
      op.slots[3] = static_cast<std::uint8_t>(e.size / 8 >> 8);
    }
    u.slotCount += needed;
  }
  return u;
}

// True when the unwind data describes every moved instruction before the
// `count`th one.
bool StackDescribed(const CodeView& view, const Moved& moved, std::size_t count) {
  return DescribeStack(view, moved, nullptr).described >= count;
}

// The trampoline's UNWIND_INFO. It covers the trampoline's code up to the
// first moved instruction the codes do not describe (or all of it, the jump
// back included); a relay after it is not covered. A call leaves the stack
// as it found it. All it covers counts as prolog: past the prolog an
// unwinder takes a jump out of the function for a tail call's epilog, whose
// stack is its caller's, and the jump back is one.
void WriteUnwindInfo(const CodeView& view, const Moved& moved, std::size_t codeEnd, PatchPlan& plan) {
  const UnwindCodes u = DescribeStack(view, moved, plan.trampolineOffsets);
  const std::size_t extent = u.described < moved.count ? plan.trampolineOffsets[u.described] : codeEnd;
  plan.unwind[0] = 0x01;  // version 1, no handler
  plan.unwind[1] = static_cast<std::uint8_t>(extent);
  plan.unwind[2] = static_cast<std::uint8_t>(u.slotCount);
  plan.unwind[3] = u.frame;
  std::size_t at = 4;
  for (std::size_t k = u.opCount; k-- > 0;) {
    std::memcpy(plan.unwind + at, u.ops[k].slots, 2 * u.ops[k].count);
    at += 2 * u.ops[k].count;
  }
  // The array of codes always has an even number of slots.
  plan.unwindLength = static_cast<std::uint8_t>(4 + 2 * ((u.slotCount + 1) & ~std::size_t{1}));
  plan.unwindExtent = static_cast<std::uint8_t>(extent);
}

// What the family's layout asks of this mode.
struct Mode {
  using Address = x64::Address;
  static constexpr X86Mode kMode = X86Mode::Bits64;
  static bool StackDescribed(const CodeView& view, const Moved& moved, std::size_t count) {
    return x64::StackDescribed(view, moved, count);
  }
  static void WriteUnwindInfo(const CodeView& view, const Moved& moved, std::size_t codeEnd, PatchPlan& plan) {
    x64::WriteUnwindInfo(view, moved, codeEnd, plan);
  }
  static constexpr auto JumpDestination = x64::JumpDestination;
};

using Relocation = x86_family::Relocation<Mode>;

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
