#include "moved_calls.h"

#include <cstring>
#include <span>

#if defined(__aarch64__)
#include "intercept/arm64/decode.h"
#elif defined(_WIN64)
#include "intercept/x64/decode.h"
#else
#include "intercept/x86/decode.h"
#endif

namespace {

#if !defined(__aarch64__)
// call r/m (FF /2, FF /3), which the 32-bit decoder names plain: its opcode
// after an operand-size, address-size or REX prefix.
bool IndirectCall(const std::uint8_t* b, std::size_t length) {
  std::size_t at = 0;
  while (at < length && (b[at] == 0x66 || b[at] == 0x67 || (b[at] & 0xF0) == 0x40)) ++at;
  if (at + 1 >= length || b[at] != 0xFF) return false;
  const int reg = (b[at + 1] >> 3) & 7;
  return reg == 2 || reg == 3;
}
#endif

}  // namespace

bool CallReturnsInside(const std::uint8_t* code, std::size_t movedLength, std::size_t changedLength) {
#if defined(__aarch64__)
  using intercept::arm64::Kind;
  for (std::size_t at = 0; at + 4 <= movedLength; at += 4) {
    const Kind kind = intercept::arm64::DecodeInstruction(std::span<const std::uint8_t>(code + at, 4)).kind;
    if ((kind == Kind::BranchLink || kind == Kind::CallRegister) && at + 4 < changedLength) return true;
  }
#else
#if defined(_WIN64)
  using intercept::x64::DecodeInstruction;
#else
  using intercept::DecodeInstruction;
#endif
  for (std::size_t at = 0; at < movedLength;) {
    const auto ins = DecodeInstruction(std::span<const std::uint8_t>(code + at, movedLength - at));
    if (ins.length == 0) break;
    const bool call = ins.kind == intercept::InstructionKind::CallRel32 ||
                      ins.kind == intercept::InstructionKind::CallIndirect || IndirectCall(code + at, ins.length);
    if (call && at + ins.length < changedLength) return true;
    at += ins.length;
  }
#endif
  return false;
}
