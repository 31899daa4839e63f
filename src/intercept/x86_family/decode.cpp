// The x86 family's decoder (decode.h): one table per opcode map with a column
// per mode. The 32-bit column knows fewer forms than the architecture has,
// only those its planner was written and tested for; every other byte there
// is unknown.
#include "intercept/x86_family/decode.h"

#include <array>

namespace intercept {
namespace {

enum Form : std::uint8_t {
  kBad,        // unknown: refuse
  kOne,        // opcode byte only
  kModRM,      // ModRM (+SIB, displacement)
  kModRMIb,    // ModRM ... ib
  kModRMIz,    // ModRM ... iw/id by operand size
  kIb,         // ib
  kIz,         // iw/id by operand size
  kIv,         // iw/id/iq by operand size (mov r, imm)
  kMoffs,      // absolute address of the address size
  kEnter,      // iw ib
  kGroup,      // decided by the ModRM reg field
  kBranch,     // relative branch or return
  kTwoByte,    // 0F escape
  kVex3,       // C4
  kVex2,       // C5
  kJcc32,      // 0F 80+cc
  kMap38,      // 0F 38
  kMap3A,      // 0F 3A
  kSpecial,    // 0F map forms that depend on the prefixes
};

// One map's forms, [0] for 32-bit mode and [1] for 64-bit mode.
struct Map {
  std::array<std::array<Form, 256>, 2> forms{};
  constexpr void Both(int op, Form f) { forms[0][op] = forms[1][op] = f; }
  constexpr void Both(int first, int last, Form f) {
    for (int op = first; op <= last; ++op) Both(op, f);
  }
  constexpr void Only32(int first, int last, Form f) {
    for (int op = first; op <= last; ++op) forms[0][op] = f;
  }
  constexpr void Only64(int first, int last, Form f) {
    for (int op = first; op <= last; ++op) forms[1][op] = f;
  }
  constexpr void Only64(int op, Form f) { forms[1][op] = f; }
};

constexpr Map MakeOneByteMap() {
  Map m;
  // add, or, adc, sbb, and, sub, xor, cmp in their r/m and accumulator forms;
  // the other bytes of the rows are segment pushes and pops, BCD adjustments
  // (none in 64-bit mode) or prefixes.
  for (int base = 0x00; base <= 0x38; base += 8) {
    m.Both(base, base + 3, kModRM);
    m.Both(base + 4, kIb);
    m.Both(base + 5, kIz);
  }
  m.Both(0x0F, kTwoByte);
  m.Only32(0x40, 0x4F, kOne);  // inc, dec r32; REX in 64-bit mode
  m.Both(0x50, 0x5F, kOne);    // push, pop r
  m.Only32(0x60, 0x61, kOne);  // pushad, popad
  m.Only64(0x63, kModRM);      // movsxd (arpl in 32-bit mode)
  m.Both(0x68, kIz);           // push imm
  m.Both(0x69, kModRMIz);      // imul r, r/m, imm
  m.Both(0x6A, kIb);           // push imm8
  m.Both(0x6B, kModRMIb);      // imul r, r/m, imm8
  m.Both(0x70, 0x7F, kBranch);
  m.Both(0x80, kModRMIb);
  m.Both(0x81, kModRMIz);
  m.Both(0x83, kModRMIb);
  m.Both(0x84, 0x8B, kModRM);  // test, xchg, mov
  m.Only64(0x8C, kModRM);      // mov r/m, sreg
  m.Both(0x8D, kModRM);        // lea
  m.Both(0x8F, kGroup);        // pop r/m (other reg: XOP)
  m.Both(0x90, 0x99, kOne);    // nop, xchg, cwde, cdq
  m.Only64(0x9B, kOne);        // fwait
  m.Both(0x9C, 0x9D, kOne);    // pushf, popf
  m.Only64(0x9E, 0x9F, kOne);  // sahf, lahf
  m.Both(0xA0, 0xA3, kMoffs);  // mov accumulator, [addr]
  m.Only64(0xA4, 0xA7, kOne);  // movs, cmps
  m.Both(0xA8, kIb);           // test al, imm8
  m.Both(0xA9, kIz);           // test eax, imm
  m.Only64(0xAA, 0xAF, kOne);  // stos, lods, scas
  m.Both(0xB0, 0xB7, kIb);     // mov r8, imm8
  m.Both(0xB8, 0xBF, kIv);     // mov r, imm
  m.Both(0xC0, 0xC1, kModRMIb);  // shift r/m, imm8
  m.Both(0xC2, 0xC3, kBranch);   // ret imm16, ret
  m.Only64(0xC4, kVex3);         // les in 32-bit mode
  m.Only64(0xC5, kVex2);         // lds in 32-bit mode
  m.Both(0xC6, 0xC7, kGroup);    // mov r/m, imm
  m.Only64(0xC8, kEnter);
  m.Both(0xC9, kOne);            // leave
  m.Both(0xD0, 0xD3, kModRM);    // shifts by 1 or cl
  m.Only64(0xD7, kOne);          // xlat
  // x87: opcode and ModRM (+SIB, displacement), no immediate.
  m.Both(0xD8, 0xDF, kModRM);
  m.Both(0xE8, 0xE9, kBranch);
  m.Both(0xEB, kBranch);
  m.Only64(0xF5, kOne);          // cmc
  m.Both(0xF6, 0xF7, kGroup);
  m.Both(0xF8, 0xF9, kOne);      // clc, stc
  m.Both(0xFC, kOne);            // cld
  m.Only64(0xFD, kOne);          // std
  m.Both(0xFE, 0xFF, kGroup);
  return m;
}

constexpr Map MakeTwoByteMap() {
  Map m;
  m.Only64(0x00, 0x03, kModRM);  // sldt..., lar, lsl
  m.Only64(0x05, kOne);          // syscall
  m.Only64(0x0D, kModRM);        // prefetch
  m.Both(0x10, 0x17, kModRM);    // SSE moves, unpacks
  m.Only64(0x18, 0x1E, kModRM);  // hints
  m.Both(0x1F, kModRM);          // nop r/m
  m.Both(0x28, 0x2A, kModRM);    // movaps, movapd, conversion from integers
  m.Only64(0x2B, kModRM);
  m.Both(0x2C, 0x2F, kModRM);    // conversions to integers, ucomiss, comiss
  m.Only64(0x31, kOne);          // rdtsc
  m.Only64(0x38, kMap38);
  m.Only64(0x3A, kMap3A);
  m.Both(0x40, 0x4F, kModRM);    // cmovcc
  m.Only64(0x50, 0x6F, kModRM);  // SSE, MMX
  m.Both(0x51, kModRM);          // sqrt
  m.Both(0x54, 0x5F, kModRM);    // logic, arithmetic, conversions
  m.Both(0x6E, 0x6F, kModRM);    // movd, movq, movdqa, movdqu
  m.Only64(0x70, 0x73, kModRMIb);
  m.Only64(0x74, 0x76, kModRM);
  m.Only64(0x77, kOne);          // emms
  m.Only64(0x78, 0x79, kSpecial);
  m.Only64(0x7C, 0x7D, kModRM);
  m.Both(0x7E, 0x7F, kModRM);    // movd, movq, movdqa, movdqu
  m.Both(0x80, 0x8F, kJcc32);
  m.Both(0x90, 0x9F, kModRM);    // setcc
  m.Only64(0xA0, 0xA2, kOne);    // push fs, pop fs, cpuid
  m.Only64(0xA3, kModRM);
  m.Only64(0xA4, kModRMIb);
  m.Only64(0xA5, kModRM);
  m.Only64(0xA8, 0xA9, kOne);    // push gs, pop gs
  m.Only64(0xAB, kModRM);
  m.Only64(0xAC, kModRMIb);
  m.Only64(0xAD, 0xAE, kModRM);
  m.Both(0xAF, kModRM);          // imul r, r/m
  m.Only64(0xB0, 0xB5, kModRM);
  m.Both(0xB6, 0xB7, kModRM);    // movzx
  m.Only64(0xB8, kSpecial);      // popcnt with F3 only
  m.Only64(0xBA, kModRMIb);
  m.Only64(0xBB, 0xBD, kModRM);
  m.Both(0xBE, 0xBF, kModRM);    // movsx
  m.Only64(0xC0, 0xC1, kModRM);
  m.Only64(0xC2, kModRMIb);
  m.Only64(0xC3, kModRM);
  m.Only64(0xC4, 0xC6, kModRMIb);
  m.Only64(0xC7, kModRM);
  m.Both(0xC8, 0xCF, kOne);      // bswap
  m.Only64(0xD0, 0xFE, kModRM);
  m.Both(0xD6, kModRM);          // movq
  m.Both(0xEF, kModRM);          // pxor
  return m;
}

constexpr Map kOneByte = MakeOneByteMap();
constexpr Map kTwoByte0F = MakeTwoByteMap();

bool IsLegacyPrefix(std::uint8_t b) {
  return b == 0x66 || b == 0x67 || b == 0xF0 || b == 0xF2 || b == 0xF3 || b == 0x26 ||
         b == 0x2E || b == 0x36 || b == 0x3E || b == 0x64 || b == 0x65;
}

// 32-bit mode takes the operand-size and segment prefixes, and F2/F3 only
// before a vector move, and at most four of them: lock and address-size
// change meaning or length in ways its planner does not cover.
bool IsPrefix(std::uint8_t b, bool bits64, std::size_t pos) {
  if (bits64) return IsLegacyPrefix(b);
  return pos < 4 && IsLegacyPrefix(b) && b != 0x67 && b != 0xF0;
}

// The SSE moves, logic and arithmetic of the 0F map that 32-bit mode takes
// after F2 or F3 (saving and zeroing vector registers, spilling doubles).
bool IsVectorMove(std::uint8_t op2) {
  return (op2 >= 0x10 && op2 <= 0x17) || op2 == 0x28 || op2 == 0x29 || op2 == 0x2A ||
         (op2 >= 0x2C && op2 <= 0x2F) || op2 == 0x51 || (op2 >= 0x54 && op2 <= 0x5F) ||
         op2 == 0x6E || op2 == 0x6F || op2 == 0x7E || op2 == 0x7F || op2 == 0xD6 ||
         op2 == 0xEF;
}

// Opcodes of the VEX 0F map that exist, and the ones of them with an ib.
bool VexMap1Valid(std::uint8_t op) {
  return (op >= 0x10 && op <= 0x17) || (op >= 0x28 && op <= 0x2F) ||
         (op >= 0x50 && op <= 0x7F) || op == 0xAE || op == 0xC2 ||
         (op >= 0xC4 && op <= 0xC6) || (op >= 0xD0 && op <= 0xFE);
}
bool VexMap1Imm8(std::uint8_t op) {
  return (op >= 0x70 && op <= 0x73) || op == 0xC2 || (op >= 0xC4 && op <= 0xC6);
}

std::int32_t Read32(const std::uint8_t* p) {
  const std::uint32_t v = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
                          std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
  return static_cast<std::int32_t>(v);
}

struct ModRM {
  std::size_t length = 0;  // ModRM, SIB, displacement; 0 when they do not fit
  bool ripRelative = false;
};

// mod 00, r/m 101 is a disp32 alone: an absolute address in 32-bit mode,
// RIP-relative in 64-bit mode.
ModRM ReadModRM(std::span<const std::uint8_t> code, bool bits64) {
  ModRM m;
  if (code.empty()) return m;
  const int mod = code[0] >> 6;
  const int rm = code[0] & 7;
  std::size_t length = 1;
  if (mod != 3) {
    if (rm == 4) {
      if (code.size() < 2) return m;
      ++length;
      if (mod == 0 && (code[1] & 7) == 5) length += 4;
    } else if (mod == 0 && rm == 5) {
      length += 4;
      m.ripRelative = bits64;
    }
    if (mod == 1) length += 1;
    if (mod == 2) length += 4;
  }
  if (length > code.size()) return m;
  m.length = length;
  return m;
}

}  // namespace

X86FamilyInstruction DecodeX86Family(std::span<const std::uint8_t> code, X86Mode mode) {
  using Instruction = X86FamilyInstruction;
  const bool bits64 = mode == X86Mode::Bits64;
  const auto& oneByte = kOneByte.forms[bits64];
  const auto& twoByte = kTwoByte0F.forms[bits64];
  std::size_t pos = 0;
  bool operand16 = false;
  bool address32 = false;
  bool simdPrefix = false;  // 66, F2, F3 or lock: not allowed before VEX
  std::uint8_t rep = 0;
  while (pos < code.size() && IsPrefix(code[pos], bits64, pos)) {
    const std::uint8_t b = code[pos];
    if (b == 0x66) operand16 = true;
    if (b == 0x67) address32 = true;
    if (b == 0xF2 || b == 0xF3) rep = b;
    if (b == 0x66 || b == 0xF0 || b == 0xF2 || b == 0xF3) simdPrefix = true;
    if (++pos >= 15) return {};
  }
  bool rexW = false;
  bool rex = false;
  std::uint8_t rexBits = 0;
  if (bits64 && pos < code.size() && (code[pos] & 0xF0) == 0x40) {
    rex = true;
    rexW = (code[pos] & 0x08) != 0;
    rexBits = code[pos] & 0x0F;
    ++pos;
  }
  if (pos >= code.size()) return {};
  const bool prefixed = pos > 0;
  const std::uint8_t op = code[pos++];
  // A REX that a prefix or another REX follows is ignored by the processor;
  // such code is not ours to guess about.
  if (rex && (IsLegacyPrefix(op) || (op & 0xF0) == 0x40)) return {};
  if (!bits64 && rep != 0 && op != 0x0F) return {};

  const std::size_t immZ = (operand16 && !rexW) ? 2 : 4;
  // What the operand fields are, as the maps below find them.
  std::uint8_t map = 0;
  std::uint8_t opcode = op;
  bool vex = false;
  std::uint8_t vvvv = 0;
  auto operands = [&](Instruction& ins, std::size_t modrmAt) {
    ins.map = map;
    ins.opcode = opcode;
    ins.modrmOffset = static_cast<std::uint8_t>(modrmAt);
    ins.rex = rexBits;
    ins.vex = vex;
    ins.vvvv = vvvv;
  };

  // The instruction's ModRM form at `at`, then `immediate` bytes.
  auto withModRM = [&](std::size_t at, std::size_t immediate) -> Instruction {
    if (at > code.size()) return {};
    const ModRM m = ReadModRM(code.subspan(at), bits64);
    if (m.length == 0) return {};
    const std::size_t length = at + m.length + immediate;
    if (length > code.size() || length > 15) return {};
    // 32-bit EIP-relative addressing is not relocated.
    if (m.ripRelative && address32) return {};
    Instruction ins;
    ins.kind = InstructionKind::Plain;
    ins.length = static_cast<std::uint8_t>(length);
    operands(ins, at);
    if (m.ripRelative) {
      ins.ripOffset = static_cast<std::uint8_t>(at + 1);
      ins.ripDisplacement = Read32(&code[at + 1]);
    }
    return ins;
  };
  auto plain = [&](std::size_t extra) -> Instruction {
    const std::size_t length = pos + extra;
    if (length > code.size() || length > 15) return {};
    Instruction ins;
    ins.kind = InstructionKind::Plain;
    ins.length = static_cast<std::uint8_t>(length);
    operands(ins, 0);
    return ins;
  };
  auto branch = [](InstructionKind kind, std::size_t length, std::int32_t displacement,
                   std::uint8_t condition = 0) {
    Instruction ins;
    ins.kind = kind;
    ins.length = static_cast<std::uint8_t>(length);
    ins.displacement = displacement;
    ins.condition = condition;
    return ins;
  };
  auto regField = [&]() -> int { return pos < code.size() ? (code[pos] >> 3) & 7 : -1; };

  switch (oneByte[op]) {
    case kBad:
      return {};
    case kOne:
      return plain(0);
    case kModRM:
      return withModRM(pos, 0);
    case kModRMIb:
      return withModRM(pos, 1);
    case kModRMIz:
      return withModRM(pos, immZ);
    case kIb:
      return plain(1);
    case kIz:
      return plain(immZ);
    case kIv:
      return plain(rexW ? 8 : operand16 ? 2 : 4);
    case kMoffs:
      return plain(bits64 && !address32 ? 8 : 4);
    case kEnter:
      return plain(3);
    case kBranch: {
      // A prefixed branch changes its operand size or is a hint; neither is
      // relocated.
      if (prefixed) return {};
      if (op >= 0x70 && op <= 0x7F) {
        if (code.size() < 2) return {};
        return branch(InstructionKind::CondJumpRel8, 2, static_cast<std::int8_t>(code[1]),
                      op & 0x0F);
      }
      switch (op) {
        case 0xEB:
          if (code.size() < 2) return {};
          return branch(InstructionKind::JumpRel8, 2, static_cast<std::int8_t>(code[1]));
        case 0xE8:
        case 0xE9:
          if (code.size() < 5) return {};
          return branch(op == 0xE8 ? InstructionKind::CallRel32 : InstructionKind::JumpRel32, 5,
                        Read32(&code[1]));
        case 0xC3:
          return branch(InstructionKind::Return, 1, 0);
        case 0xC2:
          if (code.size() < 3) return {};
          return branch(InstructionKind::Return, 3, 0);
        default:
          return {};
      }
    }
    case kGroup: {
      const int reg = regField();
      if (reg < 0) return {};
      switch (op) {
        case 0x8F:
          return reg == 0 ? withModRM(pos, 0) : Instruction{};
        case 0xC6:
          return reg == 0 ? withModRM(pos, 1) : Instruction{};
        case 0xC7:
          return reg == 0 ? withModRM(pos, immZ) : Instruction{};
        case 0xF6:
          if (reg == 1) return {};
          return withModRM(pos, reg == 0 ? 1 : 0);
        case 0xF7:
          if (reg == 1) return {};
          return withModRM(pos, reg == 0 ? immZ : 0);
        case 0xFE:
          return reg <= 1 ? withModRM(pos, 0) : Instruction{};
        case 0xFF:
          switch (reg) {
            case 0:  // inc
            case 1:  // dec
            case 6:  // push
              return withModRM(pos, 0);
            case 2: {  // call near indirect: absolute, no relocation
              // 64-bit mode has no 16-bit near call.
              if (bits64 && operand16) return {};
              Instruction ins = withModRM(pos, 0);
              if (ins.kind == InstructionKind::Plain) ins.kind = InstructionKind::CallIndirect;
              return ins;
            }
            case 4: {
              if (operand16) return {};
              Instruction ins = withModRM(pos, 0);
              if (ins.kind == InstructionKind::Plain) ins.kind = InstructionKind::JumpIndirect;
              return ins;
            }
            default:  // far call, far jump, invalid
              return {};
          }
        default:
          return {};
      }
    }
    case kTwoByte: {
      if (pos >= code.size()) return {};
      const std::uint8_t op2 = code[pos++];
      map = 1;
      opcode = op2;
      if (!bits64 && rep != 0 && !IsVectorMove(op2)) return {};
      switch (twoByte[op2]) {
        case kOne:
          return plain(0);
        case kModRM:
          return withModRM(pos, 0);
        case kModRMIb:
          return withModRM(pos, 1);
        case kJcc32:
          if (prefixed) return {};
          if (code.size() < pos + 4) return {};
          return branch(InstructionKind::CondJumpRel32, pos + 4, Read32(&code[pos]), op2 & 0x0F);
        case kMap38:
          if (pos >= code.size()) return {};
          map = 2;
          opcode = code[pos++];
          return withModRM(pos, 0);
        case kMap3A:
          if (pos >= code.size()) return {};
          map = 3;
          opcode = code[pos++];
          return withModRM(pos, 1);
        case kSpecial:
          // 0F B8 is popcnt only after F3; 0F 78/79 are vmread/vmwrite
          // without a prefix, SSE4a forms with two immediates after one.
          if (op2 == 0xB8) return rep == 0xF3 ? withModRM(pos, 0) : Instruction{};
          return (operand16 || rep != 0) ? Instruction{} : withModRM(pos, 0);
        default:
          return {};
      }
    }
    case kVex2:
    case kVex3: {
      if (simdPrefix || rex) return {};
      const std::size_t vexBytes = oneByte[op] == kVex2 ? 1 : 2;
      if (code.size() < pos + vexBytes + 1) return {};
      // R, X, B and vvvv are stored inverted; the two-byte form has only R.
      const std::uint8_t first = code[pos];
      const std::uint8_t last = code[pos + vexBytes - 1];
      map = 1;
      rexBits = static_cast<std::uint8_t>((~first >> 5) & 4);
      if (vexBytes == 2) {
        map = first & 0x1F;
        if (map < 1 || map > 3) return {};
        rexBits = static_cast<std::uint8_t>(((~first >> 5) & 7) | ((last >> 4) & 8));
      }
      vex = true;
      vvvv = static_cast<std::uint8_t>((~last >> 3) & 15);
      pos += vexBytes;
      const std::uint8_t vop = code[pos++];
      opcode = vop;
      if (map == 1) {
        if (vop == 0x77) return plain(0);  // vzeroupper, vzeroall
        if (!VexMap1Valid(vop)) return {};
        return withModRM(pos, VexMap1Imm8(vop) ? 1 : 0);
      }
      return withModRM(pos, map == 3 ? 1 : 0);
    }
    default:
      return {};
  }
}

}  // namespace intercept
