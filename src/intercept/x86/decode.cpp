// The 32-bit x86 decoder (decode.h): the family's decoder in 32-bit mode,
// of whose result the 32-bit planner needs the kind, length and branch.
#include "intercept/x86/decode.h"

#include "intercept/x86_family/decode.h"

namespace intercept {

Instruction DecodeInstruction(std::span<const std::uint8_t> code) {
  const X86FamilyInstruction decoded = DecodeX86Family(code, X86Mode::Bits32);
  Instruction ins;
  ins.kind = decoded.kind;
  ins.length = decoded.length;
  ins.condition = decoded.condition;
  ins.displacement = decoded.displacement;
  return ins;
}

}  // namespace intercept
