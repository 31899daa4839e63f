#pragma once
// Length and kind of one x86-64 instruction, for the entry code that an
// attach moves into a trampoline: legacy prefixes, REX, VEX (two and three
// bytes), the one-byte, 0F, 0F38 and 0F3A maps, ModRM, SIB, displacements
// and immediates, and where a RIP-relative displacement sits. What cannot be
// moved safely (loop and jrcxz, prefixed branches, EIP-relative operands,
// EVEX and XOP, far transfers, I/O and privileged instructions, int3) and
// the invalid byte sequences of the one-byte and 0F maps decode as unknown
// and make the attach refuse.
#include <cstddef>
#include <cstdint>
#include <span>

#include "intercept/instruction_kind.h"

namespace intercept::x64 {

using ::intercept::EndsFlow;
using ::intercept::InstructionKind;
using ::intercept::IsRelativeBranch;

struct Instruction {
  InstructionKind kind = InstructionKind::Unknown;
  std::uint8_t length = 0;
  std::uint8_t condition = 0;     // low nibble of a conditional jump
  std::int32_t displacement = 0;  // of a relative branch, from the next instruction
  // A RIP-relative memory operand: where its disp32 sits in the instruction
  // (0 when there is none) and its value, counted from the next instruction.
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

// Decodes the instruction at the start of `code`. An instruction that does not
// fit in `code` is Unknown.
Instruction DecodeInstruction(std::span<const std::uint8_t> code);

}  // namespace intercept::x64
