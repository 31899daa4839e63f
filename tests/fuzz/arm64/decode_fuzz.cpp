// The interception library's AArch64 decoder, which decides which of a
// foreign function's first instructions are rebuilt in a trampoline, which
// end the flow, and which are refused. A PC-relative instruction taken for
// a plain one would read or branch somewhere else from the trampoline.
// Checked against LLVM's own disassembler for the same word:
// - an instruction decodes as PC-relative (adr, adrp, literal loads,
//   branches) exactly when LLVM names such a form, and its offset is the one
//   LLVM prints;
// - branches to a register, returns, exclusive loads and stores and the
//   exception-generating forms are the kinds LLVM's mnemonic says;
// - what LLVM cannot decode is never taken for a PC-relative form;
// and on its own:
// - the target is the offset from the instruction (from its page for adrp),
//   and four bytes or more decode as their first word, fewer as unknown.
// The input's first four bytes are the word; the bytes sit in a heap block
// of exactly their length, so that a read past the end is a finding.
#include "intercept/arm64/decode.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "llvm_disasm.h"

namespace {

using intercept::arm64::Decode;
using intercept::arm64::DecodeInstruction;
using intercept::arm64::Instruction;
using intercept::arm64::Kind;
using intercept::arm64::Literal;

// Every extension LLVM 14 decodes that has instructions in the spaces the
// decoder tells apart: pointer authentication, the LSE atomics, bc.cond.
LLVMDisasmContextRef Llvm() {
  static LLVMDisasmContextRef context = [] {
    LLVMInitializeAArch64TargetInfo();
    LLVMInitializeAArch64TargetMC();
    LLVMInitializeAArch64Disassembler();
    return LLVMCreateDisasmCPUFeatures("aarch64-unknown-unknown", "",
                                       "+v8.7a,+pauth,+lse,+rcpc,+hbc,+mte,+bti,+ls64,+sve,+sve2,+sme",
                                       nullptr, 0, nullptr, nullptr);
  }();
  return context;
}

std::wstring Shown(const std::uint8_t* data, std::size_t size) {
  std::wstring text;
  for (std::size_t i = 0; i < size; ++i) text.push_back(static_cast<wchar_t>(data[i]));
  return text;
}

std::string_view Mnemonic(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  text.remove_prefix(start);
  return text.substr(0, text.find_first_of(" \t"));
}

bool OneOf(std::string_view m, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (m == n) return true;
  }
  return false;
}

// The last "#imm" of LLVM's text: the offset of a PC-relative operand.
bool LastImmediate(std::string_view text, std::int64_t& value) {
  const std::size_t hash = text.rfind('#');
  if (hash == std::string_view::npos) return false;
  const std::string digits(text.substr(hash + 1));
  char* end = nullptr;
  value = std::strtoll(digits.c_str(), &end, 0);
  return end != digits.c_str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8) size = 8;
  const std::vector<std::uint8_t> bytes(data, data + size);
  const std::wstring shown = Shown(data, size);
  const Instruction ins = DecodeInstruction(std::span(bytes.data(), bytes.size()));
  if (size < 4) {
    FUZZ_EXPECT(ins.kind == Kind::Unknown, shown);
    return 0;
  }
  const std::uint32_t word = intercept::arm64::ReadWord(bytes.data());
  const Instruction again = Decode(word);
  FUZZ_EXPECT(again.kind == ins.kind && again.offset == ins.offset && ins.word == word, shown);
  const std::uint64_t at = 0x7FF612345678 & ~std::uint64_t{3};
  if (ins.kind == Kind::Adrp) {
    FUZZ_EXPECT(TargetOf(ins, at) == (at & ~std::uint64_t{0xFFF}) + static_cast<std::uint64_t>(ins.offset),
                shown);
  } else {
    FUZZ_EXPECT(TargetOf(ins, at) == at + static_cast<std::uint64_t>(ins.offset), shown);
  }
  if (!ReadsPc(ins.kind)) FUZZ_EXPECT(ins.offset == 0, shown);

  std::uint8_t copy[4];
  std::memcpy(copy, bytes.data(), 4);
  char text[160] = {};
  const std::size_t decoded = LLVMDisasmInstruction(Llvm(), copy, 4, 0, text, sizeof text);
  if (decoded == 0) {
    FUZZ_EXPECT(!ReadsPc(ins.kind), shown);
    return 0;
  }
  const std::string_view printed(text);
  const std::string_view m = Mnemonic(printed);
  const bool memory = printed.find('[') != std::string_view::npos;
  const bool literalLoad = OneOf(m, {"ldr", "ldrsw", "prfm"}) && !memory;
  const bool condBranch = (m.starts_with("b.") || m.starts_with("bc.")) && m.size() <= 5;
  // SVE's adr of vectors takes a memory-like operand and no label.
  const bool pcRelative = (OneOf(m, {"adr", "adrp", "b", "bl", "cbz", "cbnz", "tbz", "tbnz"}) && !memory) ||
                          literalLoad || condBranch;
  FUZZ_EXPECT(pcRelative == ReadsPc(ins.kind), shown);
  if (pcRelative) {
    std::int64_t offset = 0;
    FUZZ_EXPECT(LastImmediate(printed, offset), shown);
    FUZZ_EXPECT(offset == ins.offset, shown);
    switch (ins.kind) {
      case Kind::Adr: FUZZ_EXPECT(m == "adr", shown); break;
      case Kind::Adrp: FUZZ_EXPECT(m == "adrp", shown); break;
      case Kind::Branch: FUZZ_EXPECT(m == "b", shown); break;
      case Kind::BranchLink: FUZZ_EXPECT(m == "bl", shown); break;
      case Kind::CondBranch: FUZZ_EXPECT(condBranch, shown); break;
      case Kind::CompareBranch: FUZZ_EXPECT(m == (ins.nonZero ? "cbnz" : "cbz"), shown); break;
      case Kind::TestBranch: FUZZ_EXPECT(m == (ins.nonZero ? "tbnz" : "tbz"), shown); break;
      case Kind::LoadLiteral: {
        FUZZ_EXPECT(literalLoad, shown);
        const bool prefetch = ins.literal == Literal::Prefetch;
        FUZZ_EXPECT((m == "prfm") == prefetch && (m == "ldrsw") == (ins.literal == Literal::SignedW),
                    shown);
        // The register LLVM prints first names the size: w, x, s, d or q.
        if (!prefetch) {
          const std::size_t reg = printed.find_first_not_of(" \t", printed.find(m) + m.size());
          const char c = printed[reg];
          static constexpr char kLetter[] = {0, 'w', 'x', 'x', 's', 'd', 'q', 0};
          FUZZ_EXPECT(c == kLetter[static_cast<int>(ins.literal)], shown);
        }
        break;
      }
      default: break;
    }
  }
  const bool exclusive = m.starts_with("ldxr") || m.starts_with("ldaxr") || m == "ldxp" ||
                         m == "ldaxp" || m.starts_with("stxr") || m.starts_with("stlxr") ||
                         m == "stxp" || m == "stlxp";
  FUZZ_EXPECT(exclusive == (ins.kind == Kind::ExclusiveLoad || ins.kind == Kind::ExclusiveStore), shown);
  if (exclusive) FUZZ_EXPECT((m[0] == 'l') == (ins.kind == Kind::ExclusiveLoad), shown);
  FUZZ_EXPECT(OneOf(m, {"br", "braa", "brab", "braaz", "brabz"}) == (ins.kind == Kind::BranchRegister), shown);
  FUZZ_EXPECT(OneOf(m, {"blr", "blraa", "blrab", "blraaz", "blrabz"}) == (ins.kind == Kind::CallRegister),
              shown);
  FUZZ_EXPECT(OneOf(m, {"ret", "retaa", "retab"}) == (ins.kind == Kind::Return), shown);
  FUZZ_EXPECT(OneOf(m, {"brk", "hlt", "udf", "hvc", "smc", "dcps1", "dcps2", "dcps3"}) ==
                  (ins.kind == Kind::Trap),
              shown);
  if (ins.kind == Kind::Unknown) FUZZ_EXPECT(OneOf(m, {"eret", "eretaa", "eretab", "drps"}), shown);
  return 0;
}
