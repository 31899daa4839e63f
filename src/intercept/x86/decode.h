#pragma once
// Length and kind of one 32-bit x86 instruction (the x86 family's decoder,
// x86_family/decode.h, in 32-bit mode), for the entry code that an
// attach moves into a trampoline. Only forms the tests cover are known; every
// other byte sequence decodes as unknown and makes the attach refuse.
#include <cstddef>
#include <cstdint>
#include <span>

#include "intercept/instruction_kind.h"

namespace intercept {

struct Instruction {
  InstructionKind kind = InstructionKind::Unknown;
  std::uint8_t length = 0;
  std::uint8_t condition = 0;    // low nibble of a conditional jump
  std::int32_t displacement = 0; // of a relative branch, from the next instruction
};

// Decodes the instruction at the start of `code`. An instruction that does not
// fit in `code` is Unknown.
Instruction DecodeInstruction(std::span<const std::uint8_t> code);

}  // namespace intercept
