#pragma once
// The x86 family's one decoder, shared by the 32-bit (x86/decode.h) and the
// 64-bit (x64/decode.h) mode: one set of opcode maps and ModRM/SIB rules, the
// mode deciding operand and address sizes, REX and VEX, RIP-relative operands
// and the opcodes that exist in one mode only. Each mode's header is a thin
// wrapper over DecodeX86Family. What cannot be moved safely decodes as
// unknown and makes the attach refuse.
#include <cstddef>
#include <cstdint>
#include <span>

#include "intercept/instruction_kind.h"

namespace intercept {

enum class X86Mode : std::uint8_t { Bits32, Bits64 };

struct X86FamilyInstruction {
  InstructionKind kind = InstructionKind::Unknown;
  std::uint8_t length = 0;
  std::uint8_t condition = 0;     // low nibble of a conditional jump
  std::int32_t displacement = 0;  // of a relative branch, from the next instruction
  // A RIP-relative memory operand (64-bit mode): where its disp32 sits in the
  // instruction (0 when there is none) and its value, counted from the next
  // instruction.
  std::uint8_t ripOffset = 0;
  std::int32_t ripDisplacement = 0;
  // Where the operands are, for what an instruction may write: the opcode
  // map (0 one byte, 1 0F, 2 0F38, 3 0F3A) and the opcode in it, the offset
  // of the ModRM byte (0 when there is none), the REX bits W R X B (also
  // from a VEX prefix) and, after VEX, the register in vvvv.
  std::uint8_t map = 0;
  std::uint8_t opcode = 0;
  std::uint8_t modrmOffset = 0;
  std::uint8_t rex = 0;
  bool vex = false;
  std::uint8_t vvvv = 0;
};

// Decodes the instruction at the start of `code` in `mode`. An instruction
// that does not fit in `code` is Unknown.
X86FamilyInstruction DecodeX86Family(std::span<const std::uint8_t> code, X86Mode mode);

}  // namespace intercept
