#pragma once
// What the planners need to know of one decoded instruction, from the x86
// family's decoder (x86_family/decode.h) in either mode. No header of the
// platform here.
#include <cstdint>

namespace intercept {

enum class InstructionKind : std::uint8_t {
  Unknown,        // not a known form, or truncated: not moved
  Plain,          // copied (on x86-64 with its RIP-relative displacement re-aimed)
  JumpRel8,       // EB cb
  JumpRel32,      // E9 cd
  CallRel32,      // E8 cd
  CondJumpRel8,   // 70+cc cb
  CondJumpRel32,  // 0F 80+cc cd
  Return,         // C3, C2 iw
  JumpIndirect,   // FF /4
  CallIndirect,   // FF /2, copied like Plain
};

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
