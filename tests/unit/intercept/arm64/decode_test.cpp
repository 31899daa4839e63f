// The AArch64 decoder: kinds, targets and stack effects, and the refusals.
#include "intercept/arm64/decode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace intercept::arm64 {
namespace {

// Encodings as clang assembles them for aarch64 (llvm-objdump's words).
struct DecodeCase {
  const char* form;
  std::uint32_t word;
  Kind kind;
  std::int64_t offset = 0;
  int reg = -1;  // rd/rt, or the branch register; -1: not checked
  Literal literal = Literal::None;
};

const DecodeCase kCases[] = {
    {"adr x0, .+0x1234", 0x100091A0, Kind::Adr, 0x1234, 0},
    {"adr x5, .-4", 0x10FFFFE5, Kind::Adr, -4, 5},
    {"adrp x1, +0x5000", 0xB0000021, Kind::Adrp, 0x5000, 1},
    {"adrp x2, -4 GB", 0x90800002, Kind::Adrp, -0x100000000, 2},
    {"adrp x3, +0xFFFFF000", 0xF07FFFE3, Kind::Adrp, 0xFFFFF000, 3},
    {"ldr w2, .+8", 0x18000042, Kind::LoadLiteral, 8, 2, Literal::W},
    {"ldr x3, .-8", 0x58FFFFC3, Kind::LoadLiteral, -8, 3, Literal::X},
    {"ldr s4, .+12", 0x1C000064, Kind::LoadLiteral, 12, 4, Literal::S},
    {"ldr d5, .+16", 0x5C000085, Kind::LoadLiteral, 16, 5, Literal::D},
    {"ldr q6, .+0xFFFFC", 0x9C7FFFE6, Kind::LoadLiteral, 0xFFFFC, 6, Literal::Q},
    {"ldrsw x7, .-1 MB", 0x98800007, Kind::LoadLiteral, -0x100000, 7, Literal::SignedW},
    {"prfm pldl1keep, .+28", 0xD80000E0, Kind::LoadLiteral, 28, 0, Literal::Prefetch},
    {"b .+0x100", 0x14000040, Kind::Branch, 0x100},
    {"b .-128 MB", 0x16000000, Kind::Branch, -0x8000000},
    {"bl .-0x100", 0x97FFFFC0, Kind::BranchLink, -0x100},
    {"bl .+0x7FFFFFC", 0x95FFFFFF, Kind::BranchLink, 0x7FFFFFC},
    {"b.ne .+64", 0x54000201, Kind::CondBranch, 64},
    {"b.al .-4", 0x54FFFFEE, Kind::CondBranch, -4},
    {"bc.eq .+64", 0x54000210, Kind::CondBranch, 64},
    {"cbz w8, .+32", 0x34000108, Kind::CompareBranch, 32, 8},
    {"cbnz x9, .-32", 0xB5FFFF09, Kind::CompareBranch, -32, 9},
    {"tbz w10, #3, .+16", 0x3618008A, Kind::TestBranch, 16, 10},
    {"tbnz x11, #40, .-0x8000", 0xB744000B, Kind::TestBranch, -0x8000, 11},
    {"br x12", 0xD61F0180, Kind::BranchRegister, 0, 12},
    {"braa x1, x2", 0xD71F0822, Kind::BranchRegister, 0, 1},
    {"brabz x3", 0xD61F0C7F, Kind::BranchRegister, 0, 3},
    {"blr x13", 0xD63F01A0, Kind::CallRegister, 0, 13},
    {"blraa x4, x5", 0xD73F0885, Kind::CallRegister, 0, 4},
    {"blraaz x6", 0xD63F08DF, Kind::CallRegister, 0, 6},
    {"ret", 0xD65F03C0, Kind::Return, 0, 30},
    {"ret x3", 0xD65F0060, Kind::Return, 0, 3},
    {"retaa", 0xD65F0BFF, Kind::Return},
    {"retab", 0xD65F0FFF, Kind::Return},
    {"eret", 0xD69F03E0, Kind::Unknown},
    {"ldxr x0, [x1]", 0xC85F7C20, Kind::ExclusiveLoad},
    {"ldaxr w0, [x1]", 0x885FFC20, Kind::ExclusiveLoad},
    {"ldxp x0, x1, [x2]", 0xC87F0440, Kind::ExclusiveLoad},
    {"ldaxp w0, w1, [x2]", 0x887F8440, Kind::ExclusiveLoad},
    {"ldxrb w0, [x1]", 0x085F7C20, Kind::ExclusiveLoad},
    {"stxr w2, x0, [x1]", 0xC8027C20, Kind::ExclusiveStore},
    {"stlxr w2, x0, [x1]", 0xC802FC20, Kind::ExclusiveStore},
    {"stxp w3, x0, x1, [x2]", 0xC8230440, Kind::ExclusiveStore},
    {"stlxrh w3, w0, [x2]", 0x4803FC40, Kind::ExclusiveStore},
    {"casp: one instruction, moved", 0x48207C82, Kind::Plain},
    {"cas", 0xC8A07C41, Kind::Plain},
    {"ldar", 0xC8DFFC20, Kind::Plain},
    {"stlr", 0xC89FFC20, Kind::Plain},
    {"ldadd", 0xF8200033, Kind::Plain},
    {"brk #1", 0xD4200020, Kind::Trap},
    {"hlt #2", 0xD4400040, Kind::Trap},
    {"udf #3", 0x00000003, Kind::Trap},
    {"udf #0 (zeros)", 0x00000000, Kind::Trap},
    {"hvc #0", 0xD4000002, Kind::Trap},
    {"svc #0", 0xD4000001, Kind::Plain},
    {"nop", 0xD503201F, Kind::Plain},
    {"mov x0, x1", 0xAA0103E0, Kind::Plain},
    {"stp x29, x30, [sp, #-16]!", 0xA9BF7BFD, Kind::Plain},
    {"sub sp, sp, #64", 0xD10103FF, Kind::Plain},
};

TEST(Arm64Decode, KindsTargetsAndRegisters) {
  for (const DecodeCase& c : kCases) {
    SCOPED_TRACE(c.form);
    const Instruction ins = Decode(c.word);
    EXPECT_EQ(ins.kind, c.kind);
    EXPECT_EQ(ins.word, c.word);
    if (ReadsPc(c.kind)) EXPECT_EQ(ins.offset, c.offset);
    if (c.reg >= 0) EXPECT_EQ(ins.reg, c.reg);
    EXPECT_EQ(ins.literal, c.literal);
  }
}

TEST(Arm64Decode, BranchFields) {
  const Instruction ne = Decode(0x54000201);
  EXPECT_EQ(ne.condition, 1);
  EXPECT_EQ(Decode(0x54FFFFEE).condition, 14);
  const Instruction cbz = Decode(0x34000108);
  EXPECT_FALSE(cbz.nonZero);
  EXPECT_FALSE(cbz.wide);
  const Instruction cbnz = Decode(0xB5FFFF09);
  EXPECT_TRUE(cbnz.nonZero);
  EXPECT_TRUE(cbnz.wide);
  EXPECT_EQ(Decode(0x3618008A).condition, 3);
  const Instruction tbnz = Decode(0xB744000B);
  EXPECT_EQ(tbnz.condition, 40);
  EXPECT_TRUE(tbnz.nonZero);
}

TEST(Arm64Decode, TargetsCountFromTheInstructionOrItsPage) {
  constexpr Address at = 0x180012344;
  EXPECT_EQ(TargetOf(Decode(0x100091A0), at), at + 0x1234);
  EXPECT_EQ(TargetOf(Decode(0xB0000021), at), 0x180012000 + 0x5000);
  EXPECT_EQ(TargetOf(Decode(0x90800002), at), 0x080012000u);
  EXPECT_EQ(TargetOf(Decode(0x97FFFFC0), at), at - 0x100);
}

TEST(Arm64Decode, ShortCodeIsUnknown) {
  const std::vector<std::uint8_t> three = {0x1F, 0x20, 0x03};
  EXPECT_EQ(DecodeInstruction(three).kind, Kind::Unknown);
  const std::vector<std::uint8_t> nop = {0x1F, 0x20, 0x03, 0xD5};
  EXPECT_EQ(DecodeInstruction(nop).kind, Kind::Plain);
}

struct EffectCase {
  const char* form;
  std::uint32_t word;
  Effect effect;
  std::uint32_t size = 0;
  int reg = -1;
};

TEST(Arm64Decode, WhatInstructionsDoToTheStack) {
  const EffectCase cases[] = {
      {"sub sp, sp, #64", 0xD10103FF, Effect::AllocStack, 64},
      {"sub sp, sp, #1, lsl #12", 0xD14007FF, Effect::AllocStack, 4096},
      {"stp x29, x30, [sp, #-16]!", 0xA9BF7BFD, Effect::SaveFpLrPre, 16, 29},
      {"stp x29, x30, [sp, #32]", 0xA9027BFD, Effect::SaveFpLr, 32, 29},
      {"str x30, [sp, #-16]!", 0xF81F0FFE, Effect::SaveRegPre, 16, 30},
      {"str x19, [sp, #8]", 0xF90007F3, Effect::SaveReg, 8, 19},
      {"stp x19, x20, [sp, #-32]!", 0xA9BE53F3, Effect::SavePairPre, 32, 19},
      {"stp x21, x22, [sp, #16]", 0xA9015BF5, Effect::SavePair, 16, 21},
      {"stp x21, x30, [sp, #16]", 0xA9017BF5, Effect::SaveLrPair, 16, 21},
      {"stp x20, x30, [sp, #16]: not a pair from an odd register", 0xA9017BF4, Effect::None},
      {"mov x29, sp", 0x910003FD, Effect::SetFp},
      {"add x29, sp, #16", 0x910043FD, Effect::AddFp, 16},
      {"pacibsp", 0xD503237F, Effect::SignLr},
      {"paciasp: no unwind code signs with key A", 0xD503233F, Effect::Unknown},
      {"nop", 0xD503201F, Effect::None},
      {"mov x0, x1", 0xAA0103E0, Effect::None},
      {"sub x0, sp, #16", 0xD10043E0, Effect::None},
      {"cmp x0, #1", 0xF100041F, Effect::None},
      {"str d8, [sp, #8]", 0xFD0007E8, Effect::SaveFReg, 8, 8},
      {"str d8, [sp, #-16]!", 0xFC1F0FE8, Effect::SaveFRegPre, 16, 8},
      {"stp d8, d9, [sp, #-32]!", 0x6DBE27E8, Effect::SaveFPairPre, 32, 8},
      {"stp d10, d11, [sp, #16]", 0x6D012FEA, Effect::SaveFPair, 16, 10},
      {"stp d9, d8, [sp, #-16]!: not a pair from the lower", 0x6DBF23E9, Effect::Unknown},
      {"str d0, [sp, #8]: not a saved register", 0xFD0007E0, Effect::None},
      {"adr x0, label", 0x100091A0, Effect::None},
      {"add sp, sp, #16", 0x910043FF, Effect::Unknown},
      {"ldp x29, x30, [sp], #16", 0xA8C17BFD, Effect::Unknown},
      {"mov x19, x0", 0xAA0003F3, Effect::SetsSaved, 0, 19},
      {"ldr x20, [x0]", 0xF9400014, Effect::SetsSaved, 0, 20},
      {"ldr d9, [x0]", 0xFD400009, Effect::SetsSavedD, 0, 9},
      {"fmov d8, d0", 0x1E604008, Effect::Unknown},
      {"ldadd x0, x19, [x1]", 0xF8200033, Effect::SetsSaved, 0, 19},
      {"ldp x19, x20, [x0]", 0xA9405013, Effect::SetsSavedPair, 0, 19},
      {"ldp d8, d9, [x0]", 0x6D402408, Effect::Unknown},
      {"str x0, [sp, #-16]!: not a saved register", 0xF81F0FE0, Effect::Unknown},
  };
  for (const EffectCase& c : cases) {
    SCOPED_TRACE(c.form);
    const Instruction ins = Decode(c.word);
    EXPECT_EQ(ins.effect, c.effect);
    EXPECT_EQ(ins.size, c.size);
    if (c.reg >= 0) EXPECT_EQ(ins.reg, c.reg);
  }
}

TEST(Arm64Decode, ConcurrentlyModifiableForms) {
  EXPECT_TRUE(ConcurrentlyModifiable(0x14000040));   // b
  EXPECT_TRUE(ConcurrentlyModifiable(0x97FFFFC0));   // bl
  EXPECT_TRUE(ConcurrentlyModifiable(0xD503201F));   // nop
  EXPECT_TRUE(ConcurrentlyModifiable(0xD5033FDF));   // isb
  EXPECT_TRUE(ConcurrentlyModifiable(0xD4000001));   // svc
  EXPECT_TRUE(ConcurrentlyModifiable(0xD4200020));   // brk
  EXPECT_FALSE(ConcurrentlyModifiable(0xA9BF7BFD));  // stp
  EXPECT_FALSE(ConcurrentlyModifiable(0x54000201));  // b.ne
  EXPECT_FALSE(ConcurrentlyModifiable(0xD65F03C0));  // ret
  EXPECT_FALSE(ConcurrentlyModifiable(0xD503233F));  // paciasp
}

}  // namespace
}  // namespace intercept::arm64
