// The 32-bit x86 decoder: lengths and kinds of the forms it knows, and the
// refusals.
#include "intercept/x86/decode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace intercept {
namespace {

struct DecodeCase {
  const char* form;
  std::vector<std::uint8_t> bytes;  // the instruction, then a byte that is not part of it
  InstructionKind kind;
  int length;
  std::int32_t displacement = 0;
};

// Every form the decoder knows, each with the length it must report. An
// entry missing here must not be decodable either (see kRefused).
const DecodeCase kKnown[] = {
    {"mov edi, edi", {0x8B, 0xFF, 0x55}, InstructionKind::Plain, 2},
    {"push ebp", {0x55, 0x8B}, InstructionKind::Plain, 1},
    {"mov ebp, esp", {0x8B, 0xEC, 0x5D}, InstructionKind::Plain, 2},
    {"mov ebp, esp (89 form)", {0x89, 0xE5, 0x90}, InstructionKind::Plain, 2},
    {"pop ebp", {0x5D, 0xC3}, InstructionKind::Plain, 1},
    {"inc eax", {0x40, 0x90}, InstructionKind::Plain, 1},
    {"dec edi", {0x4F, 0x90}, InstructionKind::Plain, 1},
    {"pushad", {0x60, 0x90}, InstructionKind::Plain, 1},
    {"popad", {0x61, 0x90}, InstructionKind::Plain, 1},
    {"nop", {0x90, 0x90}, InstructionKind::Plain, 1},
    {"xchg eax, ecx", {0x91, 0x90}, InstructionKind::Plain, 1},
    {"cwde", {0x98, 0x90}, InstructionKind::Plain, 1},
    {"cdq", {0x99, 0x90}, InstructionKind::Plain, 1},
    {"pushfd", {0x9C, 0x90}, InstructionKind::Plain, 1},
    {"popfd", {0x9D, 0x90}, InstructionKind::Plain, 1},
    {"leave", {0xC9, 0x90}, InstructionKind::Plain, 1},
    {"clc", {0xF8, 0x90}, InstructionKind::Plain, 1},
    {"stc", {0xF9, 0x90}, InstructionKind::Plain, 1},
    {"cld", {0xFC, 0x90}, InstructionKind::Plain, 1},
    {"mov eax, [ebp+8]", {0x8B, 0x45, 0x08, 0x90}, InstructionKind::Plain, 3},
    {"mov eax, [esp+4]", {0x8B, 0x44, 0x24, 0x04, 0x90}, InstructionKind::Plain, 4},
    {"mov eax, [esp]", {0x8B, 0x04, 0x24, 0x90}, InstructionKind::Plain, 3},
    {"mov eax, [ebx+0x12345678]", {0x8B, 0x83, 0x78, 0x56, 0x34, 0x12, 0x90},
     InstructionKind::Plain, 6},
    {"mov eax, [0x12345678] (modrm)", {0x8B, 0x05, 0x78, 0x56, 0x34, 0x12, 0x90},
     InstructionKind::Plain, 6},
    {"mov eax, [ecx*4+0x12345678]", {0x8B, 0x04, 0x8D, 0x78, 0x56, 0x34, 0x12, 0x90},
     InstructionKind::Plain, 7},
    {"mov eax, [esp+ecx+0x100]", {0x8B, 0x84, 0x0C, 0x00, 0x01, 0x00, 0x00, 0x90},
     InstructionKind::Plain, 7},
    {"mov [ebp-4], eax", {0x89, 0x45, 0xFC, 0x90}, InstructionKind::Plain, 3},
    {"mov al, [ecx]", {0x8A, 0x01, 0x90}, InstructionKind::Plain, 2},
    {"mov [ecx], al", {0x88, 0x01, 0x90}, InstructionKind::Plain, 2},
    {"lea eax, [ecx+7]", {0x8D, 0x41, 0x07, 0x90}, InstructionKind::Plain, 3},
    {"xor eax, eax", {0x33, 0xC0, 0x90}, InstructionKind::Plain, 2},
    {"xor eax, eax (31 form)", {0x31, 0xC0, 0x90}, InstructionKind::Plain, 2},
    {"add eax, [ebp+8]", {0x03, 0x45, 0x08, 0x90}, InstructionKind::Plain, 3},
    {"sub esp, ecx", {0x2B, 0xE1, 0x90}, InstructionKind::Plain, 2},
    {"cmp eax, ecx", {0x3B, 0xC1, 0x90}, InstructionKind::Plain, 2},
    {"or ecx, edx", {0x0B, 0xCA, 0x90}, InstructionKind::Plain, 2},
    {"and eax, edx", {0x23, 0xC2, 0x90}, InstructionKind::Plain, 2},
    {"adc eax, ecx", {0x13, 0xC1, 0x90}, InstructionKind::Plain, 2},
    {"sbb eax, ecx", {0x1B, 0xC1, 0x90}, InstructionKind::Plain, 2},
    {"test eax, eax", {0x85, 0xC0, 0x90}, InstructionKind::Plain, 2},
    {"test cl, cl", {0x84, 0xC9, 0x90}, InstructionKind::Plain, 2},
    {"xchg [eax], ecx", {0x87, 0x08, 0x90}, InstructionKind::Plain, 2},
    {"add al, 1", {0x04, 0x01, 0x90}, InstructionKind::Plain, 2},
    {"add eax, 0x12345678", {0x05, 0x78, 0x56, 0x34, 0x12, 0x90}, InstructionKind::Plain, 5},
    {"cmp eax, 0x12345678", {0x3D, 0x78, 0x56, 0x34, 0x12, 0x90}, InstructionKind::Plain, 5},
    {"sub esp, 0x10", {0x83, 0xEC, 0x10, 0x90}, InstructionKind::Plain, 3},
    {"and esp, -8", {0x83, 0xE4, 0xF8, 0x90}, InstructionKind::Plain, 3},
    {"cmp dword [esp+4], 0", {0x83, 0x7C, 0x24, 0x04, 0x00, 0x90}, InstructionKind::Plain, 5},
    {"sub esp, 0x1000", {0x81, 0xEC, 0x00, 0x10, 0x00, 0x00, 0x90}, InstructionKind::Plain, 6},
    {"cmp byte [eax], 0", {0x80, 0x38, 0x00, 0x90}, InstructionKind::Plain, 3},
    {"imul eax, ecx, 0x100", {0x69, 0xC1, 0x00, 0x01, 0x00, 0x00, 0x90}, InstructionKind::Plain, 6},
    {"imul eax, ecx, 3", {0x6B, 0xC1, 0x03, 0x90}, InstructionKind::Plain, 3},
    {"push 0x12345678", {0x68, 0x78, 0x56, 0x34, 0x12, 0x90}, InstructionKind::Plain, 5},
    {"push -2", {0x6A, 0xFE, 0x90}, InstructionKind::Plain, 2},
    {"pop dword [eax]", {0x8F, 0x00, 0x90}, InstructionKind::Plain, 2},
    {"mov eax, [0x12345678] (moffs)", {0xA1, 0x78, 0x56, 0x34, 0x12, 0x90}, InstructionKind::Plain, 5},
    {"mov [0x12345678], eax (moffs)", {0xA3, 0x78, 0x56, 0x34, 0x12, 0x90}, InstructionKind::Plain, 5},
    {"mov al, [0x12345678] (moffs)", {0xA0, 0x78, 0x56, 0x34, 0x12, 0x90}, InstructionKind::Plain, 5},
    {"test al, 1", {0xA8, 0x01, 0x90}, InstructionKind::Plain, 2},
    {"test eax, 0x100", {0xA9, 0x00, 0x01, 0x00, 0x00, 0x90}, InstructionKind::Plain, 5},
    {"mov cl, 7", {0xB1, 0x07, 0x90}, InstructionKind::Plain, 2},
    {"mov eax, 7", {0xB8, 0x07, 0x00, 0x00, 0x00, 0x90}, InstructionKind::Plain, 5},
    {"mov edi, 7", {0xBF, 0x07, 0x00, 0x00, 0x00, 0x90}, InstructionKind::Plain, 5},
    {"shl eax, 4", {0xC1, 0xE0, 0x04, 0x90}, InstructionKind::Plain, 3},
    {"shr al, 1 (c0)", {0xC0, 0xE8, 0x01, 0x90}, InstructionKind::Plain, 3},
    {"shl eax, 1", {0xD1, 0xE0, 0x90}, InstructionKind::Plain, 2},
    {"shl eax, cl", {0xD3, 0xE0, 0x90}, InstructionKind::Plain, 2},
    {"mov byte [eax], 1", {0xC6, 0x00, 0x01, 0x90}, InstructionKind::Plain, 3},
    {"mov dword [ebp-8], 1", {0xC7, 0x45, 0xF8, 0x01, 0x00, 0x00, 0x00, 0x90},
     InstructionKind::Plain, 7},
    {"test byte [eax], 1", {0xF6, 0x00, 0x01, 0x90}, InstructionKind::Plain, 3},
    {"neg al", {0xF6, 0xD8, 0x90}, InstructionKind::Plain, 2},
    {"test eax, 0x100 (f7)", {0xF7, 0xC0, 0x00, 0x01, 0x00, 0x00, 0x90}, InstructionKind::Plain, 6},
    {"not eax", {0xF7, 0xD0, 0x90}, InstructionKind::Plain, 2},
    {"div ecx", {0xF7, 0xF1, 0x90}, InstructionKind::Plain, 2},
    {"inc byte [eax]", {0xFE, 0x00, 0x90}, InstructionKind::Plain, 2},
    {"inc dword [eax]", {0xFF, 0x00, 0x90}, InstructionKind::Plain, 2},
    {"dec dword [eax]", {0xFF, 0x08, 0x90}, InstructionKind::Plain, 2},
    {"call [0x12345678]", {0xFF, 0x15, 0x78, 0x56, 0x34, 0x12, 0x90}, InstructionKind::CallIndirect, 6},
    {"call eax", {0xFF, 0xD0, 0x90}, InstructionKind::CallIndirect, 2},
    {"push dword [ebp+8]", {0xFF, 0x75, 0x08, 0x90}, InstructionKind::Plain, 3},
    {"jmp [0x12345678]", {0xFF, 0x25, 0x78, 0x56, 0x34, 0x12, 0x90}, InstructionKind::JumpIndirect, 6},
    {"jmp eax", {0xFF, 0xE0, 0x90}, InstructionKind::JumpIndirect, 2},
    {"nop dword [eax+eax+0]", {0x0F, 0x1F, 0x44, 0x00, 0x00, 0x90}, InstructionKind::Plain, 5},
    {"cmove eax, ecx", {0x0F, 0x44, 0xC1, 0x90}, InstructionKind::Plain, 3},
    {"setne al", {0x0F, 0x95, 0xC0, 0x90}, InstructionKind::Plain, 3},
    {"imul eax, ecx", {0x0F, 0xAF, 0xC1, 0x90}, InstructionKind::Plain, 3},
    {"movzx eax, byte [ecx]", {0x0F, 0xB6, 0x01, 0x90}, InstructionKind::Plain, 3},
    {"movzx eax, word [ecx]", {0x0F, 0xB7, 0x01, 0x90}, InstructionKind::Plain, 3},
    {"movsx eax, byte [ecx]", {0x0F, 0xBE, 0x01, 0x90}, InstructionKind::Plain, 3},
    {"movsx eax, word [ecx]", {0x0F, 0xBF, 0x01, 0x90}, InstructionKind::Plain, 3},
    {"xchg ax, ax", {0x66, 0x90, 0x90}, InstructionKind::Plain, 2},
    {"mov ax, 7", {0x66, 0xB8, 0x07, 0x00, 0x90}, InstructionKind::Plain, 4},
    {"push word 7", {0x66, 0x68, 0x07, 0x00, 0x90}, InstructionKind::Plain, 4},
    {"mov word [eax], 7", {0x66, 0xC7, 0x00, 0x07, 0x00, 0x90}, InstructionKind::Plain, 5},
    {"nop word [eax+eax+0]", {0x66, 0x0F, 0x1F, 0x44, 0x00, 0x00, 0x90}, InstructionKind::Plain, 6},
    {"mov eax, fs:[0]", {0x64, 0xA1, 0x00, 0x00, 0x00, 0x00, 0x90}, InstructionKind::Plain, 6},
    {"mov eax, gs:[eax]", {0x65, 0x8B, 0x00, 0x90}, InstructionKind::Plain, 3},
    {"mov eax, ss:[eax] (36)", {0x36, 0x8B, 0x00, 0x90}, InstructionKind::Plain, 3},
    {"jmp fs:[0x10]", {0x64, 0xFF, 0x25, 0x10, 0x00, 0x00, 0x00, 0x90}, InstructionKind::JumpIndirect, 7},
    {"ret", {0xC3, 0x90}, InstructionKind::Return, 1},
    {"ret 8", {0xC2, 0x08, 0x00, 0x90}, InstructionKind::Return, 3},
    {"jmp short +5", {0xEB, 0x05, 0x90}, InstructionKind::JumpRel8, 2, 5},
    {"jmp short -7", {0xEB, 0xF9, 0x90}, InstructionKind::JumpRel8, 2, -7},
    {"jmp near", {0xE9, 0x00, 0x01, 0x00, 0x00, 0x90}, InstructionKind::JumpRel32, 5, 0x100},
    {"jmp near backward", {0xE9, 0xFB, 0xFF, 0xFF, 0xFF, 0x90}, InstructionKind::JumpRel32, 5, -5},
    {"call near", {0xE8, 0x10, 0x00, 0x00, 0x00, 0x90}, InstructionKind::CallRel32, 5, 0x10},
    {"jz short", {0x74, 0x06, 0x90}, InstructionKind::CondJumpRel8, 2, 6},
    {"jo short back", {0x70, 0xFE, 0x90}, InstructionKind::CondJumpRel8, 2, -2},
    {"jg short", {0x7F, 0x01, 0x90}, InstructionKind::CondJumpRel8, 2, 1},
    {"jz near", {0x0F, 0x84, 0x00, 0x02, 0x00, 0x00, 0x90}, InstructionKind::CondJumpRel32, 6, 0x200},
    {"jnle near back", {0x0F, 0x8F, 0xF0, 0xFF, 0xFF, 0xFF, 0x90}, InstructionKind::CondJumpRel32, 6, -16},
    // x87 as the system's floating-point conversions begin with it.
    {"fldz", {0xD9, 0xEE, 0x90}, InstructionKind::Plain, 2},
    {"fld1", {0xD9, 0xE8, 0x90}, InstructionKind::Plain, 2},
    {"fld dword [ebp+8]", {0xD9, 0x45, 0x08, 0x90}, InstructionKind::Plain, 3},
    {"fild dword [ebp+8]", {0xDB, 0x45, 0x08, 0x90}, InstructionKind::Plain, 3},
    {"fld qword [ebp+12]", {0xDD, 0x45, 0x0C, 0x90}, InstructionKind::Plain, 3},
    {"fild word [ebp+8]", {0xDF, 0x45, 0x08, 0x90}, InstructionKind::Plain, 3},
    {"fild qword [ebp+8]", {0xDF, 0x6D, 0x08, 0x90}, InstructionKind::Plain, 3},
    {"fld dword [0x12345678]", {0xD9, 0x05, 0x78, 0x56, 0x34, 0x12, 0x90}, InstructionKind::Plain, 6},
    {"fstp qword [esp+ecx*8+0x10]", {0xDD, 0x5C, 0xCC, 0x10, 0x90}, InstructionKind::Plain, 4},
    {"fadd st, st(1)", {0xD8, 0xC1, 0x90}, InstructionKind::Plain, 2},
    {"fmul qword [ebx+0x100]", {0xDC, 0x8B, 0x00, 0x01, 0x00, 0x00, 0x90}, InstructionKind::Plain, 6},
    {"fnstsw ax", {0xDF, 0xE0, 0x90}, InstructionKind::Plain, 2},
    {"bswap eax", {0x0F, 0xC8, 0x90}, InstructionKind::Plain, 2},
    {"bswap edx", {0x0F, 0xCA, 0x90}, InstructionKind::Plain, 2},
    // SSE, as prologues built by Windows toolchains save, zero and spill.
    {"movups xmm0, [ecx]", {0x0F, 0x10, 0x01, 0x90}, InstructionKind::Plain, 3},
    {"movsd xmm0, [esp+4]", {0xF2, 0x0F, 0x10, 0x44, 0x24, 0x04, 0x90}, InstructionKind::Plain, 6},
    {"movss [ebp-4], xmm1", {0xF3, 0x0F, 0x11, 0x4D, 0xFC, 0x90}, InstructionKind::Plain, 5},
    {"movaps [esp+0x10], xmm6", {0x0F, 0x29, 0x74, 0x24, 0x10, 0x90}, InstructionKind::Plain, 5},
    {"movapd xmm0, [0x12345678]", {0x66, 0x0F, 0x28, 0x05, 0x78, 0x56, 0x34, 0x12, 0x90},
     InstructionKind::Plain, 8},
    {"xorps xmm0, xmm0", {0x0F, 0x57, 0xC0, 0x90}, InstructionKind::Plain, 3},
    {"pxor xmm1, xmm1", {0x66, 0x0F, 0xEF, 0xC9, 0x90}, InstructionKind::Plain, 4},
    {"movq xmm0, [ebx+0x100]", {0xF3, 0x0F, 0x7E, 0x83, 0x00, 0x01, 0x00, 0x00, 0x90},
     InstructionKind::Plain, 8},
    {"movdqu [eax], xmm2", {0xF3, 0x0F, 0x7F, 0x10, 0x90}, InstructionKind::Plain, 4},
    {"cvtsi2sd xmm0, eax", {0xF2, 0x0F, 0x2A, 0xC0, 0x90}, InstructionKind::Plain, 4},
    {"ucomisd xmm0, xmm1", {0x66, 0x0F, 0x2E, 0xC1, 0x90}, InstructionKind::Plain, 4},
};

TEST(DecodeInstruction, KnownFormsHaveTheirLengthKindAndDisplacement) {
  for (const DecodeCase& c : kKnown) {
    SCOPED_TRACE(c.form);
    const Instruction ins = DecodeInstruction(c.bytes);
    EXPECT_EQ(ins.kind, c.kind);
    EXPECT_EQ(ins.length, c.length);
    EXPECT_EQ(ins.displacement, c.displacement);
  }
}

TEST(DecodeInstruction, ConditionalJumpsKeepTheirCondition) {
  EXPECT_EQ(DecodeInstruction(std::vector<std::uint8_t>{0x75, 0x02}).condition, 0x5);
  EXPECT_EQ(DecodeInstruction(std::vector<std::uint8_t>{0x0F, 0x8C, 0, 0, 0, 0}).condition, 0xC);
}

TEST(DecodeInstruction, TruncatedKnownFormsAreUnknown) {
  for (const DecodeCase& c : kKnown) {
    for (std::size_t cut = 0; cut < static_cast<std::size_t>(c.length); ++cut) {
      SCOPED_TRACE(std::string(c.form) + " cut to " + std::to_string(cut));
      const std::vector<std::uint8_t> part(c.bytes.begin(), c.bytes.begin() + cut);
      EXPECT_EQ(DecodeInstruction(part).kind, InstructionKind::Unknown);
    }
  }
}

struct RefusedCase {
  const char* why;
  std::vector<std::uint8_t> bytes;
};

const RefusedCase kRefused[] = {
    {"int3: a debugger's breakpoint hides the real byte", {0xCC, 0x90}},
    {"jecxz cannot be widened", {0xE3, 0x02, 0x90}},
    {"loop cannot be widened", {0xE2, 0xFE, 0x90}},
    {"address-size prefix changes ModRM", {0x67, 0x8B, 0x00, 0x90}},
    {"rep prefix", {0xF3, 0xC3}},
    {"repne prefix", {0xF2, 0xAE}},
    {"rep prefix before a two-byte opcode other than a vector move", {0xF3, 0x0F, 0xB8, 0xC1}},
    {"rep prefix before a near conditional jump", {0xF3, 0x0F, 0x84, 0, 0, 0, 0}},
    {"shufps: an immediate after the ModRM", {0x0F, 0xC6, 0xC1, 0x00, 0x90}},
    {"lock prefix", {0xF0, 0xFF, 0x00}},
    {"prefixed short jump", {0x3E, 0x74, 0x02}},
    {"prefixed near jump", {0x66, 0xE9, 0x00, 0x00}},
    {"prefixed call", {0x2E, 0xE8, 0x00, 0x00, 0x00, 0x00}},
    {"16-bit indirect jump", {0x66, 0xFF, 0xE0}},
    {"far call", {0xFF, 0x18}},
    {"far jump", {0xFF, 0x28}},
    {"ff /7", {0xFF, 0x38}},
    {"f6 /1", {0xF6, 0x08, 0x00}},
    {"f7 /1", {0xF7, 0x08, 0x00, 0x00, 0x00, 0x00}},
    {"fe /2", {0xFE, 0x10}},
    {"c6 /1", {0xC6, 0x08, 0x00}},
    {"c7 /1", {0xC7, 0x08, 0x00, 0x00, 0x00, 0x00}},
    {"8f /1", {0x8F, 0x08}},
    {"int 0x2e", {0xCD, 0x2E}},
    {"far call absolute", {0x9A, 0, 0, 0, 0, 0, 0}},
    {"enter", {0xC8, 0x10, 0x00, 0x00}},
    {"string move", {0xA5}},
    {"sysenter", {0x0F, 0x34}},
    {"cpuid", {0x0F, 0xA2}},
    {"three-byte opcode map (pshufb)", {0x66, 0x0F, 0x38, 0x00, 0xC1}},
    {"mov to segment register", {0x8E, 0xD8}},
    {"hlt", {0xF4}},
    {"five prefixes", {0x66, 0x66, 0x66, 0x66, 0x66, 0x90}},
    {"empty", {}},
};

TEST(DecodeInstruction, UntestedFormsAreUnknown) {
  for (const RefusedCase& c : kRefused) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(DecodeInstruction(c.bytes).kind, InstructionKind::Unknown);
  }
}

}  // namespace
}  // namespace intercept
