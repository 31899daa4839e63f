// The x86 family's instruction decoders, the 32-bit one and the x86-64 one
// (x86/decode.h, x64/decode.h), which decide how many bytes of a foreign
// function's start are moved into a trampoline and, on x86-64, which of them
// are re-aimed there. A wrong length, or a missed RIP-relative operand or
// branch, corrupts the diverted function. One program, built once per mode
// (the targets x86_decode and x64_decode, QORN_FUZZ_X64 picking the row of
// its mode below). Checked against LLVM's own x86 disassembler for the same
// bytes (when LLVM decodes them at all):
// - the length is LLVM's;
// - x86-64: an operand is RIP-relative exactly when LLVM prints it so, and
//   what is copied as plain is no relative branch to LLVM;
// and on its own:
// - a relative branch carries the displacement that its bytes hold; on
//   x86-64 a RIP-relative operand the disp32 at the offset given;
// - decoding is prefix-free: cut short before its end an instruction is
//   unknown, cut anywhere after it decodes the same.
// The bytes sit in a heap block of exactly their length, so that a read past
// the end is a finding.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "llvm_disasm.h"
#if defined(QORN_FUZZ_X64)
#include "intercept/x64/decode.h"
#else
#include "intercept/x86/decode.h"
#endif

namespace {

// The rows: what differs between the two modes.
#if defined(QORN_FUZZ_X64)
struct Mode {
  using Instruction = intercept::x64::Instruction;
  static Instruction Decode(std::span<const std::uint8_t> code) {
    return intercept::x64::DecodeInstruction(code);
  }
  static constexpr const char* kTriple = "x86_64-unknown-unknown";
  static constexpr std::uint64_t kPc = 0x7B000000;
  // RIP-relative operands, and LLVM's prefixes given as instructions alone.
  static constexpr bool kLong = true;
};
#else
struct Mode {
  using Instruction = intercept::Instruction;
  static Instruction Decode(std::span<const std::uint8_t> code) {
    return intercept::DecodeInstruction(code);
  }
  static constexpr const char* kTriple = "i386-unknown-unknown";
  static constexpr std::uint64_t kPc = 0x10000000;
  static constexpr bool kLong = false;
};
#endif

using intercept::InstructionKind;

LLVMDisasmContextRef Llvm() {
  static LLVMDisasmContextRef context = [] {
    LLVMInitializeX86TargetInfo();
    LLVMInitializeX86TargetMC();
    LLVMInitializeX86Disassembler();
    return LLVMCreateDisasm(Mode::kTriple, nullptr, 0, nullptr, nullptr);
  }();
  return context;
}

template <typename M>
bool Same(const typename M::Instruction& a, const typename M::Instruction& b) {
  bool same = a.kind == b.kind && a.length == b.length && a.condition == b.condition &&
              a.displacement == b.displacement;
  if constexpr (M::kLong) {
    same = same && a.ripOffset == b.ripOffset && a.ripDisplacement == b.ripDisplacement;
  }
  return same;
}

std::wstring Shown(const std::vector<std::uint8_t>& bytes) {
  std::wstring text;
  for (std::uint8_t b : bytes) text.push_back(static_cast<wchar_t>(b));
  return text;
}

std::int32_t Rel32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return static_cast<std::int32_t>(v);
}

// The mnemonic of LLVM's AT&T text, after any prefix it prints first.
std::string_view Mnemonic(std::string_view text) {
  for (;;) {
    const std::size_t start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) return {};
    text.remove_prefix(start);
    const std::size_t end = text.find_first_of(" \t");
    const std::string_view word = text.substr(0, end);
    const bool prefix = word == "lock" || word == "rep" || word == "repne" || word == "repe" ||
                        word == "notrack" || word == "bnd" || word.starts_with("rex") ||
                        word == "data16" || word == "addr32";
    if (!prefix || end == std::string_view::npos) return word;
    text.remove_prefix(end);
  }
}

// LLVM's length for the instruction at the start of `bytes` (0: LLVM does
// not decode it), its text in `text`. On x86-64 LLVM gives a lock, xacquire
// or xrelease prefix as an instruction of its own, and the prefixes before
// it with it: such a prefix is dropped and the rest decoded again, as one
// instruction.
template <typename M>
std::size_t LlvmLength(const std::vector<std::uint8_t>& bytes, char* text, std::size_t textSize) {
  std::vector<std::uint8_t> copy(bytes);
  if constexpr (!M::kLong) {
    return LLVMDisasmInstruction(Llvm(), copy.data(), copy.size(), M::kPc, text, textSize);
  }
  std::size_t dropped = 0;
  for (int round = 0; round < 16; ++round) {
    const std::size_t part =
        LLVMDisasmInstruction(Llvm(), copy.data(), copy.size(), M::kPc, text, textSize);
    if (part == 0) break;
    const std::string_view m = Mnemonic(text);
    const bool prefixAlone = (m == "lock" || m == "xacquire" || m == "xrelease" || m == "rep" ||
                              m == "repne" || m == "repe") &&
                             std::string_view(text).find_first_of("%$(*") == std::string_view::npos;
    if (!prefixAlone) return part + dropped;
    std::vector<std::uint8_t> rest;
    for (std::size_t i = 0; i < copy.size(); ++i) {
      const std::uint8_t b = copy[i];
      if (i < part && (b == 0xF0 || b == 0xF2 || b == 0xF3)) {
        ++dropped;
      } else {
        rest.push_back(b);
      }
    }
    if (rest.size() == copy.size()) break;
    copy = rest;
  }
  return 0;
}

// x86-64: what LLVM prints of the operands agrees with the decoder's kind.
template <typename Instruction>
void CheckPrinted(const Instruction& ins, std::string_view printed, const std::wstring& shown) {
  const bool llvmRip = printed.find("(%rip)") != std::string_view::npos;
  FUZZ_EXPECT(llvmRip == (ins.ripOffset != 0), shown);
  FUZZ_EXPECT(printed.find("%eip") == std::string_view::npos, shown);
  if (ins.kind == InstructionKind::CallIndirect || ins.kind == InstructionKind::JumpIndirect) {
    const std::string_view m = Mnemonic(printed);
    FUZZ_EXPECT(printed.find('*') != std::string_view::npos &&
                    m.starts_with(ins.kind == InstructionKind::CallIndirect ? "call" : "jmp"),
                shown);
  }
  if (ins.kind == InstructionKind::Plain) {
    // Copied unchanged: never a relative branch, which would then go
    // somewhere else from the trampoline.
    const std::string_view m = Mnemonic(printed);
    const bool indirect = printed.find('*') != std::string_view::npos;
    FUZZ_EXPECT(indirect || !(m.starts_with("j") || m.starts_with("call") ||
                              m.starts_with("loop") || m == "xbegin"),
                shown);
  }
}

// x86-64: the RIP-relative operand's offset and disp32.
template <typename Instruction>
void CheckRipRelative(const Instruction& ins, const std::vector<std::uint8_t>& bytes,
                      const std::wstring& shown) {
  if (IsRelativeBranch(ins.kind)) FUZZ_EXPECT(ins.ripOffset == 0, shown);
  if (ins.ripOffset != 0) {
    FUZZ_EXPECT(ins.ripOffset + 4u <= ins.length, shown);
    FUZZ_EXPECT(ins.ripDisplacement == Rel32(bytes.data() + ins.ripOffset), shown);
  } else {
    FUZZ_EXPECT(ins.ripDisplacement == 0, shown);
  }
}

template <typename M>
int CheckOne(const std::uint8_t* data, std::size_t size) {
  using Instruction = typename M::Instruction;
  if (size > 24) size = 24;
  const std::vector<std::uint8_t> bytes(data, data + size);
  const std::wstring shown = Shown(bytes);
  const Instruction ins = M::Decode(std::span(bytes.data(), bytes.size()));

  for (std::size_t cut = 0; cut <= size; ++cut) {
    const std::vector<std::uint8_t> part(data, data + cut);
    const Instruction shorter = M::Decode(std::span(part.data(), part.size()));
    // What decodes from fewer bytes decodes the same from all of them, and
    // an instruction decodes the same from any longer run of bytes.
    if (shorter.kind != InstructionKind::Unknown) FUZZ_EXPECT(Same<M>(shorter, ins), shown);
    if (ins.kind != InstructionKind::Unknown && cut >= ins.length) {
      FUZZ_EXPECT(Same<M>(shorter, ins), shown);
    }
  }
  if (ins.kind == InstructionKind::Unknown) {
    FUZZ_EXPECT(ins.length == 0, shown);
    return 0;
  }
  FUZZ_EXPECT(ins.length >= 1 && ins.length <= 15 && ins.length <= size, shown);

  char text[160] = {};
  const std::size_t llvmLength = LlvmLength<M>(bytes, text, sizeof text);
  if (llvmLength != 0) {
    FUZZ_EXPECT(llvmLength == ins.length, shown);
    if constexpr (M::kLong) CheckPrinted(ins, text, shown);
  }

  const std::uint8_t* last = bytes.data() + ins.length;
  switch (ins.kind) {
    case InstructionKind::JumpRel8:
    case InstructionKind::CondJumpRel8:
      FUZZ_EXPECT(ins.length == 2 && ins.displacement == static_cast<std::int8_t>(last[-1]), shown);
      break;
    case InstructionKind::JumpRel32:
    case InstructionKind::CallRel32:
    case InstructionKind::CondJumpRel32:
      FUZZ_EXPECT(ins.length >= 5 && ins.displacement == Rel32(last - 4), shown);
      break;
    default:
      FUZZ_EXPECT(ins.displacement == 0, shown);
      break;
  }
  if constexpr (M::kLong) CheckRipRelative(ins, bytes, shown);
  if (ins.kind == InstructionKind::CondJumpRel8) {
    FUZZ_EXPECT(ins.condition == (bytes[0] & 0x0F), shown);
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return CheckOne<Mode>(data, size);
}
