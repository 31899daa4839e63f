#pragma once
// Length and kind of one x86-64 instruction (the x86 family's decoder,
// x86_family/decode.h, in 64-bit mode), for the entry code that an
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
#include "intercept/x86_family/decode.h"

namespace intercept::x64 {

using ::intercept::EndsFlow;
using ::intercept::InstructionKind;
using ::intercept::IsRelativeBranch;

// The family's decoder's result, with the 64-bit mode's fields: where a
// RIP-relative displacement sits and where the operands are.
using Instruction = ::intercept::X86FamilyInstruction;

// Decodes the instruction at the start of `code`. An instruction that does not
// fit in `code` is Unknown.
Instruction DecodeInstruction(std::span<const std::uint8_t> code);

}  // namespace intercept::x64
