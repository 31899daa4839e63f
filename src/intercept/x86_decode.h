#pragma once
// Length and kind of one 32-bit x86 instruction, for the entry code that an
// attach moves into a trampoline. Only forms the tests cover are known; every
// other byte sequence decodes as unknown and makes the attach refuse.
#include <cstddef>
#include <cstdint>
#include <span>

namespace intercept {

enum class InstructionKind : std::uint8_t {
  Unknown,        // not a tested form, or truncated
  Plain,          // position independent: copied as it stands
  JumpRel8,       // EB cb
  JumpRel32,      // E9 cd
  CallRel32,      // E8 cd
  CondJumpRel8,   // 70+cc cb
  CondJumpRel32,  // 0F 80+cc cd
  Return,         // C3, C2 iw
  JumpIndirect,   // FF /4
};

struct Instruction {
  InstructionKind kind = InstructionKind::Unknown;
  std::uint8_t length = 0;
  std::uint8_t condition = 0;    // low nibble of a conditional jump
  std::int32_t displacement = 0; // of a relative branch, from the next instruction
};

// Decodes the instruction at the start of `code`. An instruction that does not
// fit in `code` is Unknown.
Instruction DecodeInstruction(std::span<const std::uint8_t> code);

// True for kinds after which execution never reaches the next byte.
constexpr bool EndsFlow(InstructionKind kind) {
  return kind == InstructionKind::JumpRel8 || kind == InstructionKind::JumpRel32 ||
         kind == InstructionKind::Return || kind == InstructionKind::JumpIndirect;
}

constexpr bool IsRelativeBranch(InstructionKind kind) {
  return kind == InstructionKind::JumpRel8 || kind == InstructionKind::JumpRel32 ||
         kind == InstructionKind::CallRel32 || kind == InstructionKind::CondJumpRel8 ||
         kind == InstructionKind::CondJumpRel32;
}

}  // namespace intercept
