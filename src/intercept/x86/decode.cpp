// The 32-bit x86 decoder (decode.h): length and kind of one instruction.
#include "intercept/x86/decode.h"

#include <array>

namespace intercept {
namespace {

enum Form : std::uint8_t {
  kBad,        // unknown: refuse
  kOne,        // opcode byte only
  kModRM,      // ModRM (+SIB, displacement)
  kModRMImm8,  // ModRM ... ib
  kModRMImmZ,  // ModRM ... iw/id by operand size
  kImm8,       // ib
  kImmZ,       // iw/id by operand size
  kMoffs,      // 32-bit absolute address
  kGroup,      // decided by the ModRM reg field
  kBranch,     // relative branch or return
  kTwoByte,    // 0F escape
};

constexpr std::array<Form, 256> MakeOneByteForms() {
  std::array<Form, 256> f{};
  // ALU r/m,r / r,r/m and accumulator-immediate forms of add, or, adc, sbb,
  // and, sub, xor, cmp.
  for (int base = 0x00; base <= 0x38; base += 8) {
    for (int i = 0; i < 4; ++i) f[base + i] = kModRM;
    f[base + 4] = kImm8;
    f[base + 5] = kImmZ;
  }
  for (int op = 0x40; op <= 0x5F; ++op) f[op] = kOne;  // inc, dec, push, pop r32
  f[0x60] = kOne;  // pushad
  f[0x61] = kOne;  // popad
  f[0x68] = kImmZ;        // push imm
  f[0x69] = kModRMImmZ;   // imul r, r/m, imm
  f[0x6A] = kImm8;        // push imm8
  f[0x6B] = kModRMImm8;   // imul r, r/m, imm8
  for (int op = 0x70; op <= 0x7F; ++op) f[op] = kBranch;
  f[0x80] = kModRMImm8;
  f[0x81] = kModRMImmZ;
  f[0x83] = kModRMImm8;
  for (int op = 0x84; op <= 0x8B; ++op) f[op] = kModRM;  // test, xchg, mov
  f[0x8D] = kModRM;  // lea
  f[0x8F] = kGroup;  // pop r/m
  for (int op = 0x90; op <= 0x97; ++op) f[op] = kOne;  // nop, xchg eax, r32
  f[0x98] = kOne;  // cwde
  f[0x99] = kOne;  // cdq
  f[0x9C] = kOne;  // pushfd
  f[0x9D] = kOne;  // popfd
  for (int op = 0xA0; op <= 0xA3; ++op) f[op] = kMoffs;  // mov accumulator, [addr]
  f[0xA8] = kImm8;  // test al, imm8
  f[0xA9] = kImmZ;  // test eax, imm
  for (int op = 0xB0; op <= 0xB7; ++op) f[op] = kImm8;  // mov r8, imm8
  for (int op = 0xB8; op <= 0xBF; ++op) f[op] = kImmZ;  // mov r32, imm
  f[0xC0] = kModRMImm8;  // shift r/m8, imm8
  f[0xC1] = kModRMImm8;  // shift r/m32, imm8
  f[0xC2] = kBranch;     // ret imm16
  f[0xC3] = kBranch;     // ret
  f[0xC6] = kGroup;      // mov r/m8, imm8
  f[0xC7] = kGroup;      // mov r/m32, imm
  f[0xC9] = kOne;        // leave
  for (int op = 0xD0; op <= 0xD3; ++op) f[op] = kModRM;  // shifts by 1 or cl
  // x87: opcode and ModRM (+SIB, displacement), no immediate; a memory
  // operand is an absolute address or register-based, so it moves as it stands.
  for (int op = 0xD8; op <= 0xDF; ++op) f[op] = kModRM;
  f[0xE8] = kBranch;
  f[0xE9] = kBranch;
  f[0xEB] = kBranch;
  f[0xF6] = kGroup;
  f[0xF7] = kGroup;
  f[0xF8] = kOne;  // clc
  f[0xF9] = kOne;  // stc
  f[0xFC] = kOne;  // cld
  f[0xFE] = kGroup;
  f[0xFF] = kGroup;
  f[0x0F] = kTwoByte;
  return f;
}

constexpr std::array<Form, 256> kOneByte = MakeOneByteForms();

// Bytes of ModRM, SIB and displacement under 32-bit addressing, or 0 when
// they do not fit.
std::size_t ModRMLength(std::span<const std::uint8_t> code) {
  if (code.empty()) return 0;
  const std::uint8_t modrm = code[0];
  const int mod = modrm >> 6;
  const int rm = modrm & 7;
  std::size_t length = 1;
  if (mod == 3) return length;
  if (rm == 4) {
    if (code.size() < 2) return 0;
    const int base = code[1] & 7;
    ++length;
    if (mod == 0 && base == 5) length += 4;
  } else if (mod == 0 && rm == 5) {
    length += 4;
  }
  if (mod == 1) length += 1;
  if (mod == 2) length += 4;
  return length <= code.size() ? length : 0;
}

std::int32_t ReadRel32(const std::uint8_t* p) {
  const std::uint32_t v = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
                          std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
  return static_cast<std::int32_t>(v);
}

Instruction Make(InstructionKind kind, std::size_t length, std::int32_t displacement = 0,
                 std::uint8_t condition = 0) {
  Instruction ins;
  ins.kind = kind;
  ins.length = static_cast<std::uint8_t>(length);
  ins.displacement = displacement;
  ins.condition = condition;
  return ins;
}

Instruction DecodeBranch(std::span<const std::uint8_t> code, std::uint8_t op) {
  auto need = [&](std::size_t n) { return code.size() >= n; };
  if (op >= 0x70 && op <= 0x7F) {
    if (!need(2)) return {};
    return Make(InstructionKind::CondJumpRel8, 2, static_cast<std::int8_t>(code[1]), op & 0x0F);
  }
  switch (op) {
    case 0xEB:
      if (!need(2)) return {};
      return Make(InstructionKind::JumpRel8, 2, static_cast<std::int8_t>(code[1]));
    case 0xE9:
      if (!need(5)) return {};
      return Make(InstructionKind::JumpRel32, 5, ReadRel32(&code[1]));
    case 0xE8:
      if (!need(5)) return {};
      return Make(InstructionKind::CallRel32, 5, ReadRel32(&code[1]));
    case 0xC3:
      return Make(InstructionKind::Return, 1);
    case 0xC2:
      if (!need(3)) return {};
      return Make(InstructionKind::Return, 3);
    default:
      return {};
  }
}

// SSE moves, logic and arithmetic that compilers put in prologues (saving
// and zeroing vector registers, spilling doubles): ModRM and no immediate,
// whatever the 66, F2 or F3 prefix selects. Register-based or absolute
// operands, so each moves as it stands.
bool IsVectorMove(std::uint8_t op2) {
  switch (op2) {
    case 0x10: case 0x11:  // movups, movss, movupd, movsd
    case 0x12: case 0x13:  // movlps, movlpd
    case 0x14: case 0x15:  // unpcklps, unpckhps
    case 0x16: case 0x17:  // movhps, movhpd
    case 0x28: case 0x29:  // movaps, movapd
    case 0x2A: case 0x2C: case 0x2D:  // conversions to and from integers
    case 0x2E: case 0x2F:  // ucomiss, comiss
    case 0x51:             // sqrt
    case 0x54: case 0x55: case 0x56: case 0x57:  // and, andn, or, xor
    case 0x58: case 0x59: case 0x5A: case 0x5B:  // add, mul, conversions
    case 0x5C: case 0x5D: case 0x5E: case 0x5F:  // sub, min, div, max
    case 0x6E: case 0x6F:  // movd, movq, movdqa, movdqu
    case 0x7E: case 0x7F:
    case 0xD6:             // movq
    case 0xEF:             // pxor
      return true;
    default:
      return false;
  }
}

}  // namespace

Instruction DecodeInstruction(std::span<const std::uint8_t> code) {
  std::size_t pos = 0;
  bool operand16 = false;
  bool prefixed = false;
  // Operand-size and segment prefixes, and F2/F3 before a vector move: lock,
  // rep and address-size change meaning or length in ways the tests do not
  // cover.
  bool vectorPrefix = false;
  while (pos < code.size() && pos < 4) {
    const std::uint8_t b = code[pos];
    if (b == 0x66) {
      operand16 = true;
    } else if (b == 0xF2 || b == 0xF3) {
      // Taken only as the prefix that selects a vector move's operand type.
      vectorPrefix = true;
    } else if (b == 0x26 || b == 0x2E || b == 0x36 || b == 0x3E || b == 0x64 || b == 0x65) {
    } else {
      break;
    }
    prefixed = true;
    ++pos;
  }
  if (pos >= code.size()) return {};
  const std::uint8_t op = code[pos++];
  if (vectorPrefix && op != 0x0F) return {};
  const std::size_t immZ = operand16 ? 2 : 4;
  auto rest = code.subspan(pos);
  auto plain = [&](std::size_t extra) -> Instruction {
    if (pos + extra > code.size()) return {};
    return Make(InstructionKind::Plain, pos + extra);
  };
  auto withModRM = [&](std::size_t immediate) -> Instruction {
    const std::size_t m = ModRMLength(rest);
    if (m == 0) return {};
    return plain(m + immediate);
  };

  switch (kOneByte[op]) {
    case kBad:
      return {};
    case kOne:
      return plain(0);
    case kModRM:
      return withModRM(0);
    case kModRMImm8:
      return withModRM(1);
    case kModRMImmZ:
      return withModRM(immZ);
    case kImm8:
      return plain(1);
    case kImmZ:
      return plain(immZ);
    case kMoffs:
      return plain(4);
    case kBranch:
      // A prefixed branch changes its operand size or is a hint; neither is
      // relocated.
      if (prefixed) return {};
      return DecodeBranch(code, op);
    case kGroup: {
      if (rest.empty()) return {};
      const int reg = (rest[0] >> 3) & 7;
      switch (op) {
        case 0x8F:
          return reg == 0 ? withModRM(0) : Instruction{};
        case 0xC6:
          return reg == 0 ? withModRM(1) : Instruction{};
        case 0xC7:
          return reg == 0 ? withModRM(immZ) : Instruction{};
        case 0xF6:
          if (reg == 1) return {};
          return withModRM(reg == 0 ? 1 : 0);
        case 0xF7:
          if (reg == 1) return {};
          return withModRM(reg == 0 ? immZ : 0);
        case 0xFE:
          return reg <= 1 ? withModRM(0) : Instruction{};
        case 0xFF:
          switch (reg) {
            case 0:  // inc
            case 1:  // dec
            case 6:  // push
              return withModRM(0);
            case 2: {  // call near indirect: absolute, no relocation
              Instruction ins = withModRM(0);
              if (ins.kind == InstructionKind::Plain) ins.kind = InstructionKind::CallIndirect;
              return ins;
            }
            case 4: {
              if (prefixed && operand16) return {};
              Instruction ins = withModRM(0);
              if (ins.kind == InstructionKind::Plain) ins.kind = InstructionKind::JumpIndirect;
              return ins;
            }
            default:
              return {};
          }
        default:
          return {};
      }
    }
    case kTwoByte: {
      if (pos >= code.size()) return {};
      const std::uint8_t op2 = code[pos++];
      rest = code.subspan(pos);
      if (IsVectorMove(op2)) return withModRM(0);
      if (vectorPrefix) return {};
      if (op2 >= 0x80 && op2 <= 0x8F) {
        if (prefixed || code.size() < pos + 4) return {};
        return Make(InstructionKind::CondJumpRel32, pos + 4, ReadRel32(&code[pos]), op2 & 0x0F);
      }
      if (op2 >= 0xC8 && op2 <= 0xCF) return plain(0);  // bswap r32
      const bool modrmForm = op2 == 0x1F ||                  // nop r/m
                             (op2 >= 0x40 && op2 <= 0x4F) ||  // cmovcc
                             (op2 >= 0x90 && op2 <= 0x9F) ||  // setcc
                             op2 == 0xAF ||                   // imul r, r/m
                             op2 == 0xB6 || op2 == 0xB7 ||    // movzx
                             op2 == 0xBE || op2 == 0xBF;      // movsx
      if (!modrmForm) return {};
      return withModRM(0);
    }
  }
  return {};
}

}  // namespace intercept
