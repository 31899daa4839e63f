// The x86-64 decoder (decode.h): length and kind of one instruction and
// where its RIP-relative displacement sits.
#include "intercept/x64/decode.h"

#include <array>

namespace intercept::x64 {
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

constexpr std::array<Form, 256> MakeOneByteForms() {
  std::array<Form, 256> f{};
  // add, or, adc, sbb, and, sub, xor, cmp in their r/m and accumulator forms;
  // the other bytes of the rows are invalid in 64-bit mode or prefixes.
  for (int base = 0x00; base <= 0x38; base += 8) {
    for (int i = 0; i < 4; ++i) f[base + i] = kModRM;
    f[base + 4] = kIb;
    f[base + 5] = kIz;
  }
  f[0x0F] = kTwoByte;
  for (int op = 0x50; op <= 0x5F; ++op) f[op] = kOne;  // push, pop r64
  f[0x63] = kModRM;     // movsxd
  f[0x68] = kIz;        // push imm
  f[0x69] = kModRMIz;   // imul r, r/m, imm
  f[0x6A] = kIb;        // push imm8
  f[0x6B] = kModRMIb;   // imul r, r/m, imm8
  for (int op = 0x70; op <= 0x7F; ++op) f[op] = kBranch;
  f[0x80] = kModRMIb;
  f[0x81] = kModRMIz;
  f[0x83] = kModRMIb;
  for (int op = 0x84; op <= 0x8D; ++op) f[op] = kModRM;  // test, xchg, mov, mov sreg, lea
  f[0x8F] = kGroup;                                     // pop r/m (other reg: XOP)
  for (int op = 0x90; op <= 0x99; ++op) f[op] = kOne;   // nop, xchg, cwde, cdq
  f[0x9B] = kOne;  // fwait
  for (int op = 0x9C; op <= 0x9F; ++op) f[op] = kOne;   // pushf, popf, sahf, lahf
  for (int op = 0xA0; op <= 0xA3; ++op) f[op] = kMoffs;
  for (int op = 0xA4; op <= 0xA7; ++op) f[op] = kOne;   // movs, cmps
  f[0xA8] = kIb;
  f[0xA9] = kIz;
  for (int op = 0xAA; op <= 0xAF; ++op) f[op] = kOne;   // stos, lods, scas
  for (int op = 0xB0; op <= 0xB7; ++op) f[op] = kIb;
  for (int op = 0xB8; op <= 0xBF; ++op) f[op] = kIv;
  f[0xC0] = kModRMIb;
  f[0xC1] = kModRMIb;
  f[0xC2] = kBranch;  // ret imm16
  f[0xC3] = kBranch;  // ret
  f[0xC4] = kVex3;
  f[0xC5] = kVex2;
  f[0xC6] = kGroup;
  f[0xC7] = kGroup;
  f[0xC8] = kEnter;
  f[0xC9] = kOne;  // leave
  for (int op = 0xD0; op <= 0xD3; ++op) f[op] = kModRM;  // shifts by 1 or cl
  f[0xD7] = kOne;                                       // xlat
  for (int op = 0xD8; op <= 0xDF; ++op) f[op] = kModRM;  // x87
  f[0xE8] = kBranch;
  f[0xE9] = kBranch;
  f[0xEB] = kBranch;
  f[0xF5] = kOne;  // cmc
  f[0xF6] = kGroup;
  f[0xF7] = kGroup;
  f[0xF8] = kOne;  // clc
  f[0xF9] = kOne;  // stc
  f[0xFC] = kOne;  // cld
  f[0xFD] = kOne;  // std
  f[0xFE] = kGroup;
  f[0xFF] = kGroup;
  return f;
}

constexpr std::array<Form, 256> MakeTwoByteForms() {
  std::array<Form, 256> f{};
  for (int op = 0x00; op <= 0x03; ++op) f[op] = kModRM;  // sldt..., lar, lsl
  f[0x05] = kOne;                                       // syscall
  f[0x0D] = kModRM;                                     // prefetch
  for (int op = 0x10; op <= 0x1F; ++op) f[op] = kModRM;  // SSE moves, hints, nop r/m
  for (int op = 0x28; op <= 0x2F; ++op) f[op] = kModRM;
  f[0x31] = kOne;  // rdtsc
  f[0x38] = kMap38;
  f[0x3A] = kMap3A;
  for (int op = 0x40; op <= 0x6F; ++op) f[op] = kModRM;  // cmovcc, SSE, MMX
  for (int op = 0x70; op <= 0x73; ++op) f[op] = kModRMIb;
  for (int op = 0x74; op <= 0x76; ++op) f[op] = kModRM;
  f[0x77] = kOne;  // emms
  f[0x78] = kSpecial;
  f[0x79] = kSpecial;
  for (int op = 0x7C; op <= 0x7F; ++op) f[op] = kModRM;
  for (int op = 0x80; op <= 0x8F; ++op) f[op] = kJcc32;
  for (int op = 0x90; op <= 0x9F; ++op) f[op] = kModRM;  // setcc
  f[0xA0] = kOne;  // push fs
  f[0xA1] = kOne;  // pop fs
  f[0xA2] = kOne;  // cpuid
  f[0xA3] = kModRM;
  f[0xA4] = kModRMIb;
  f[0xA5] = kModRM;
  f[0xA8] = kOne;  // push gs
  f[0xA9] = kOne;  // pop gs
  f[0xAB] = kModRM;
  f[0xAC] = kModRMIb;
  f[0xAD] = kModRM;
  f[0xAE] = kModRM;
  f[0xAF] = kModRM;
  for (int op = 0xB0; op <= 0xB7; ++op) f[op] = kModRM;
  f[0xB8] = kSpecial;  // popcnt with F3 only
  f[0xBA] = kModRMIb;
  for (int op = 0xBB; op <= 0xC1; ++op) f[op] = kModRM;
  f[0xC2] = kModRMIb;
  f[0xC3] = kModRM;
  for (int op = 0xC4; op <= 0xC6; ++op) f[op] = kModRMIb;
  f[0xC7] = kModRM;
  for (int op = 0xC8; op <= 0xCF; ++op) f[op] = kOne;  // bswap
  for (int op = 0xD0; op <= 0xFE; ++op) f[op] = kModRM;
  return f;
}

constexpr std::array<Form, 256> kOneByte = MakeOneByteForms();
constexpr std::array<Form, 256> kTwoByte0F = MakeTwoByteForms();

bool IsLegacyPrefix(std::uint8_t b) {
  return b == 0x66 || b == 0x67 || b == 0xF0 || b == 0xF2 || b == 0xF3 || b == 0x26 ||
         b == 0x2E || b == 0x36 || b == 0x3E || b == 0x64 || b == 0x65;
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

ModRM ReadModRM(std::span<const std::uint8_t> code) {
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
      m.ripRelative = true;
    }
    if (mod == 1) length += 1;
    if (mod == 2) length += 4;
  }
  if (length > code.size()) return m;
  m.length = length;
  return m;
}

}  // namespace

Instruction DecodeInstruction(std::span<const std::uint8_t> code) {
  std::size_t pos = 0;
  bool operand16 = false;
  bool address32 = false;
  bool simdPrefix = false;  // 66, F2, F3 or lock: not allowed before VEX
  std::uint8_t rep = 0;
  while (pos < code.size() && IsLegacyPrefix(code[pos])) {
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
  if (pos < code.size() && (code[pos] & 0xF0) == 0x40) {
    rex = true;
    rexW = (code[pos] & 0x08) != 0;
    rexBits = code[pos] & 0x0F;
    ++pos;
  }
  if (pos >= code.size()) return {};
  const std::uint8_t op = code[pos++];
  // A REX that a prefix or another REX follows is ignored by the processor;
  // such code is not ours to guess about.
  if (rex && (IsLegacyPrefix(op) || (op & 0xF0) == 0x40)) return {};
  const bool prefixed = pos > 1;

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
    const ModRM m = ReadModRM(code.subspan(at));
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
  auto regField = [&]() -> int { return pos < code.size() ? (code[pos] >> 3) & 7 : -1; };

  switch (kOneByte[op]) {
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
      return plain(address32 ? 4 : 8);
    case kEnter:
      return plain(3);
    case kBranch: {
      // A prefixed branch changes its operand size or is a hint; neither is
      // relocated.
      if (prefixed) return {};
      Instruction ins;
      if (op >= 0x70 && op <= 0x7F) {
        if (code.size() < 2) return {};
        ins.kind = InstructionKind::CondJumpRel8;
        ins.length = 2;
        ins.condition = op & 0x0F;
        ins.displacement = static_cast<std::int8_t>(code[1]);
        return ins;
      }
      switch (op) {
        case 0xEB:
          if (code.size() < 2) return {};
          ins.kind = InstructionKind::JumpRel8;
          ins.length = 2;
          ins.displacement = static_cast<std::int8_t>(code[1]);
          return ins;
        case 0xE8:
        case 0xE9:
          if (code.size() < 5) return {};
          ins.kind = op == 0xE8 ? InstructionKind::CallRel32 : InstructionKind::JumpRel32;
          ins.length = 5;
          ins.displacement = Read32(&code[1]);
          return ins;
        case 0xC3:
          ins.kind = InstructionKind::Return;
          ins.length = 1;
          return ins;
        case 0xC2:
          if (code.size() < 3) return {};
          ins.kind = InstructionKind::Return;
          ins.length = 3;
          return ins;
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
            case 2: {  // call near indirect: 64-bit, through memory or a register
              if (operand16) return {};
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
      switch (kTwoByte0F[op2]) {
        case kOne:
          return plain(0);
        case kModRM:
          return withModRM(pos, 0);
        case kModRMIb:
          return withModRM(pos, 1);
        case kJcc32: {
          if (prefixed) return {};
          if (code.size() < pos + 4) return {};
          Instruction ins;
          ins.kind = InstructionKind::CondJumpRel32;
          ins.length = static_cast<std::uint8_t>(pos + 4);
          ins.condition = op2 & 0x0F;
          ins.displacement = Read32(&code[pos]);
          return ins;
        }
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
      const std::size_t vexBytes = kOneByte[op] == kVex2 ? 1 : 2;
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

}  // namespace intercept::x64
