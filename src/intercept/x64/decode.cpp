// The x86-64 decoder (decode.h): the family's decoder in 64-bit mode.
#include "intercept/x64/decode.h"

namespace intercept::x64 {

Instruction DecodeInstruction(std::span<const std::uint8_t> code) {
  return DecodeX86Family(code, X86Mode::Bits64);
}

}  // namespace intercept::x64
