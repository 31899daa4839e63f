// The interception library's instruction decoder, which decides how many
// bytes of a foreign function's start are moved into a trampoline. A wrong
// length there corrupts the diverted function. Checked three ways:
// - every length it gives is the one LLVM's own x86 disassembler gives for
//   the same bytes (when LLVM decodes them at all);
// - a relative branch carries the displacement that its bytes hold;
// - decoding is prefix-free: cut short before its end an instruction is
//   unknown, cut anywhere after it decodes the same.
// The bytes sit in a heap block of exactly their length, so that a read past
// the end is a finding.
#include "intercept/x86/decode.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "fuzz_support.h"

// The few functions of LLVM's stable C interface that the check needs; the
// library comes with clang itself.
extern "C" {
using LLVMDisasmContextRef = void*;
LLVMDisasmContextRef LLVMCreateDisasm(const char* triple, void* info, int tagType,
                                      void* getOpInfo, void* symbolLookUp);
std::size_t LLVMDisasmInstruction(LLVMDisasmContextRef context, std::uint8_t* bytes,
                                  std::uint64_t size, std::uint64_t pc, char* text,
                                  std::size_t textSize);
void LLVMInitializeX86TargetInfo();
void LLVMInitializeX86TargetMC();
void LLVMInitializeX86Disassembler();
}

namespace {

using intercept::DecodeInstruction;
using intercept::Instruction;
using intercept::InstructionKind;

LLVMDisasmContextRef Llvm() {
  static LLVMDisasmContextRef context = [] {
    LLVMInitializeX86TargetInfo();
    LLVMInitializeX86TargetMC();
    LLVMInitializeX86Disassembler();
    return LLVMCreateDisasm("i386-unknown-unknown", nullptr, 0, nullptr, nullptr);
  }();
  return context;
}

bool Same(const Instruction& a, const Instruction& b) {
  return a.kind == b.kind && a.length == b.length && a.condition == b.condition &&
         a.displacement == b.displacement;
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 24) size = 24;
  const std::vector<std::uint8_t> bytes(data, data + size);
  const std::wstring shown = Shown(bytes);
  const Instruction ins = DecodeInstruction(std::span(bytes.data(), bytes.size()));

  for (std::size_t cut = 0; cut <= size; ++cut) {
    const std::vector<std::uint8_t> part(data, data + cut);
    const Instruction shorter = DecodeInstruction(std::span(part.data(), part.size()));
    // What decodes from fewer bytes decodes the same from all of them, and
    // an instruction decodes the same from any longer run of bytes.
    if (shorter.kind != InstructionKind::Unknown) FUZZ_EXPECT(Same(shorter, ins), shown);
    if (ins.kind != InstructionKind::Unknown && cut >= ins.length) {
      FUZZ_EXPECT(Same(shorter, ins), shown);
    }
  }
  if (ins.kind == InstructionKind::Unknown) {
    FUZZ_EXPECT(ins.length == 0, shown);
    return 0;
  }
  FUZZ_EXPECT(ins.length >= 1 && ins.length <= 15 && ins.length <= size, shown);

  std::vector<std::uint8_t> copy(bytes);
  char text[128];
  const std::size_t llvmLength =
      LLVMDisasmInstruction(Llvm(), copy.data(), copy.size(), 0x10000000, text, sizeof text);
  if (llvmLength != 0) FUZZ_EXPECT(llvmLength == ins.length, shown);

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
  if (ins.kind == InstructionKind::CondJumpRel8) {
    FUZZ_EXPECT(ins.condition == (bytes[0] & 0x0F), shown);
  }
  return 0;
}
