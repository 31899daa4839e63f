// The 32-bit x86 planner: the bytes and trampolines of every form, and its
// refusals, computed from views the tests build.
#include "intercept/x86/patch_plan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "intercept/x86/decode.h"

namespace intercept {
namespace {

constexpr std::uint32_t kReplacement = 0x10203040;
constexpr std::uint32_t kTrampoline = 0x00A00000;

std::vector<std::uint8_t> Rel32(std::uint32_t next, std::uint32_t to) {
  const std::uint32_t rel = to - next;
  return {static_cast<std::uint8_t>(rel), static_cast<std::uint8_t>(rel >> 8),
          static_cast<std::uint8_t>(rel >> 16), static_cast<std::uint8_t>(rel >> 24)};
}

std::vector<std::uint8_t> Cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ChooseStoreWindow, WindowHoldsTheBytesInsideOneCacheLine) {
  for (std::uint32_t start = 0x1000; start < 0x1080; ++start) {
    for (std::size_t length = 1; length <= kStoreWindow; ++length) {
      SCOPED_TRACE(::testing::Message() << "start " << std::hex << start << " length " << length);
      std::uint32_t window = 0;
      const bool crossesLine = (start & 63) + length > 64;
      ASSERT_EQ(ChooseStoreWindow(start, length, window), !crossesLine);
      if (crossesLine) continue;
      EXPECT_LE(window, start);
      EXPECT_LE(start + length, window + kStoreWindow);
      EXPECT_EQ(window / 64, (window + kStoreWindow - 1) / 64);
      if ((start & 7) + length <= 8) {
        EXPECT_EQ(window % 8, 0u) << "aligned window preferred";
      }
    }
  }
  std::uint32_t window = 0;
  EXPECT_FALSE(ChooseStoreWindow(0x1000, 0, window));
  EXPECT_FALSE(ChooseStoreWindow(0x1000, 9, window));
}

TEST(EncodeJump, ReachesItsDestinationAcrossTheAddressSpace) {
  const std::uint32_t pairs[][2] = {
      {0x00401000, 0x00402000}, {0x00402000, 0x00401000}, {0x7FFF0000, 0x00010000},
      {0x00010000, 0xFFFE0000}, {0xFFFF0000, 0x00001000}};
  for (const auto& p : pairs) {
    std::uint8_t code[5];
    EncodeJump(code, p[0], p[1]);
    const Instruction ins = DecodeInstruction(code);
    ASSERT_EQ(ins.kind, InstructionKind::JumpRel32);
    EXPECT_EQ(p[0] + 5 + static_cast<std::uint32_t>(ins.displacement), p[1]);
  }
}

struct HotPatchCase {
  const char* name;
  std::vector<std::uint8_t> before;  // the five bytes before the entry
  std::vector<std::uint8_t> entry;
  bool own;                          // `before` is our own earlier jump
  bool expected;
};

TEST(HasHotPatchForm, NeedsMovEdiEdiAfterFiveBytesOfPadding) {
  const std::vector<std::uint8_t> ownJump = {0xE9, 0x11, 0x22, 0x33, 0x44};
  const HotPatchCase cases[] = {
      {"int3 padding", {0xCC, 0xCC, 0xCC, 0xCC, 0xCC}, {0x8B, 0xFF, 0x55}, false, true},
      {"nop padding", {0x90, 0x90, 0x90, 0x90, 0x90}, {0x8B, 0xFF, 0x55}, false, true},
      {"mixed padding", {0x90, 0xCC, 0x90, 0xCC, 0x90}, {0x8B, 0xFF, 0x55}, false, true},
      {"four bytes of padding", {0xC3, 0xCC, 0xCC, 0xCC, 0xCC}, {0x8B, 0xFF, 0x55}, false, false},
      {"other first instruction", {0xCC, 0xCC, 0xCC, 0xCC, 0xCC}, {0x8B, 0xEC, 0x55}, false, false},
      {"patched by someone else", {0xE9, 0x11, 0x22, 0x33, 0x44}, {0x8B, 0xFF, 0x55}, false, false},
      {"already live", {0xE9, 0x11, 0x22, 0x33, 0x44}, {0xEB, 0xF9, 0x55}, true, false},
      {"our own jump left in the padding", {0xE9, 0x11, 0x22, 0x33, 0x44}, {0x8B, 0xFF, 0x55}, true,
       true},
  };
  for (const HotPatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = Cat({{0x55, 0x55, 0x55}, c.before, c.entry});
    const CodeView view{0x401000, bytes};
    EXPECT_EQ(HasHotPatchForm(view, 0x401008, c.own ? ownJump.data() : nullptr), c.expected);
  }
  const std::vector<std::uint8_t> noPadding = {0x8B, 0xFF, 0x55};
  EXPECT_FALSE(HasHotPatchForm(CodeView{0x401000, noPadding}, 0x401000))
      << "padding outside the readable code";
}

TEST(PlanHotPatch, JumpsThroughThePaddingAndKeepsTheEntryCodeAsTrampoline) {
  const std::vector<std::uint8_t> bytes = {0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC,
                                           0xCC, 0xCC, 0xCC, 0x8B, 0xFF, 0x55, 0x8B, 0xEC};
  const std::uint32_t target = 0x40100B;
  const PlanResult r = PlanHotPatch(CodeView{0x401000, bytes}, target, kReplacement);
  ASSERT_EQ(r.refusal, Refusal::None);
  EXPECT_EQ(r.plan.form, PatchForm::HotPatch);
  EXPECT_EQ(r.plan.trampolineEntry, target + 2);
  EXPECT_EQ(r.plan.stagingAddress, target - 5);
  ASSERT_EQ(r.plan.stagingLength, 5);
  const Instruction jump = DecodeInstruction(r.plan.stagingPatched);
  ASSERT_EQ(jump.kind, InstructionKind::JumpRel32);
  EXPECT_EQ(target + static_cast<std::uint32_t>(jump.displacement), kReplacement);
  ASSERT_EQ(r.plan.headLength, 2);
  EXPECT_EQ(r.plan.headPatched[0], 0xEB);
  EXPECT_EQ(target + 2 + static_cast<std::int8_t>(r.plan.headPatched[1]), target - 5);
  EXPECT_EQ(r.plan.headOriginal[0], 0x8B);
  EXPECT_EQ(r.plan.tailLength, 0);
  EXPECT_LE(r.plan.windowAddress, target);
}

TEST(PlanHotPatch, RefusesAnEntryWhoseTwoBytesStraddleACacheLine) {
  std::vector<std::uint8_t> bytes(0x50, 0xCC);
  bytes[0x3F] = 0x8B;
  bytes[0x40] = 0xFF;
  EXPECT_EQ(PlanHotPatch(CodeView{0x401000, bytes}, 0x40103F, kReplacement).refusal,
            Refusal::NoAtomicStore);
}

// What one instruction of a built trampoline must do: run a moved
// instruction unchanged, or branch to an absolute destination.
struct Expect {
  InstructionKind kind;
  std::uint32_t value;  // Plain: offset of the moved instruction in the target; else destination
};

struct PlainCase {
  const char* name;
  std::vector<std::uint8_t> code;  // at kTarget
  int moved;
  std::vector<Expect> trampoline;
};

constexpr std::uint32_t kTarget = 0x00401000;

// The code as the process holds it: followed by int3 padding, which the store
// window may reach into.
std::vector<std::uint8_t> Padded(std::vector<std::uint8_t> code) {
  code.resize(code.size() + 16, 0xCC);
  return code;
}

void CheckTrampoline(const PlainCase& c, const PatchPlan& plan) {
  std::size_t pos = 0;
  for (const Expect& e : c.trampoline) {
    ASSERT_LT(pos, plan.trampolineLength);
    const Instruction ins = DecodeInstruction(
        std::span<const std::uint8_t>(plan.trampoline + pos, plan.trampolineLength - pos));
    const std::uint32_t here = kTrampoline + static_cast<std::uint32_t>(pos);
    if (e.kind == InstructionKind::Plain) {
      const Instruction original = DecodeInstruction(
          std::span<const std::uint8_t>(c.code).subspan(e.value));
      ASSERT_EQ(ins.length, original.length);
      EXPECT_EQ(std::memcmp(plan.trampoline + pos, c.code.data() + e.value, ins.length), 0);
    } else {
      EXPECT_EQ(ins.kind, e.kind) << "at trampoline offset " << pos;
      EXPECT_EQ(here + ins.length + static_cast<std::uint32_t>(ins.displacement), e.value)
          << "destination at trampoline offset " << pos;
    }
    pos += ins.length;
  }
  EXPECT_EQ(pos, plan.trampolineLength) << "nothing after the expected instructions";
}

TEST(PlanPlainPatch, MovesWholeInstructionsAndRelocatesTheirBranches) {
  const PlainCase cases[] = {
      {"frame set-up",
       {0x55, 0x8B, 0xEC, 0x8B, 0x45, 0x08, 0x83, 0xC0, 0x07, 0x5D, 0xC3},
       6,
       {{InstructionKind::Plain, 0}, {InstructionKind::Plain, 1}, {InstructionKind::Plain, 3},
        {InstructionKind::JumpRel32, kTarget + 6}}},
      {"call first",
       Cat({{0xE8}, Rel32(kTarget + 5, 0x00500000), {0xC3}}),
       5,
       {{InstructionKind::CallRel32, 0x00500000}, {InstructionKind::JumpRel32, kTarget + 5}}},
      {"call after push",
       Cat({{0x55, 0xE8}, Rel32(kTarget + 6, 0x00300000), {0x5D, 0xC3}}),
       6,
       {{InstructionKind::Plain, 0}, {InstructionKind::CallRel32, 0x00300000},
        {InstructionKind::JumpRel32, kTarget + 6}}},
      {"short conditional jump widened",
       {0x85, 0xC9, 0x74, 0x04, 0x8D, 0x41, 0x07, 0xC3, 0xB8, 0x2A, 0, 0, 0, 0xC3},
       7,
       {{InstructionKind::Plain, 0}, {InstructionKind::CondJumpRel32, kTarget + 8},
        {InstructionKind::Plain, 4}, {InstructionKind::JumpRel32, kTarget + 7}}},
      {"near conditional jump",
       Cat({{0x85, 0xC9, 0x0F, 0x84}, Rel32(kTarget + 8, 0x00401100), {0xC3}}),
       8,
       {{InstructionKind::Plain, 0}, {InstructionKind::CondJumpRel32, 0x00401100},
        {InstructionKind::JumpRel32, kTarget + 8}}},
      {"backward conditional jump",
       {0x31, 0xC0, 0x85, 0xC9, 0x75, 0xF0, 0xC3},
       6,
       {{InstructionKind::Plain, 0}, {InstructionKind::Plain, 2},
        {InstructionKind::CondJumpRel32, kTarget + 6 - 16}, {InstructionKind::JumpRel32, kTarget + 6}}},
      {"short jump ending the moved bytes",
       {0x8B, 0x44, 0x24, 0x04, 0xEB, 0x01, 0xCC, 0x40, 0xC3},
       6,
       {{InstructionKind::Plain, 0}, {InstructionKind::JumpRel32, kTarget + 7}}},
      {"someone else's near jump is chained",
       Cat({{0xE9}, Rel32(kTarget + 5, 0x00600000), {0xCC}}),
       5,
       {{InstructionKind::JumpRel32, 0x00600000}}},
      {"indirect jump through an import cell",
       {0xFF, 0x25, 0x00, 0x20, 0x40, 0x00, 0xCC},
       6,
       {{InstructionKind::JumpIndirect, 0}}},
      {"structured exception set-up",
       {0x64, 0xA1, 0x00, 0x00, 0x00, 0x00, 0x50},
       6,
       {{InstructionKind::Plain, 0}, {InstructionKind::JumpRel32, kTarget + 6}}},
      {"long last instruction",
       {0x90, 0x90, 0x90, 0x90, 0xC7, 0x45, 0xF8, 0x01, 0x00, 0x00, 0x00, 0xC3},
       11,
       {{InstructionKind::Plain, 0}, {InstructionKind::Plain, 1}, {InstructionKind::Plain, 2},
        {InstructionKind::Plain, 3}, {InstructionKind::Plain, 4},
        {InstructionKind::JumpRel32, kTarget + 11}}},
  };
  for (const PlainCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto padded = Padded(c.code);
    const PlanResult r = PlanPlainPatch(CodeView{kTarget, padded}, kTarget, kReplacement, kTrampoline);
    ASSERT_EQ(r.refusal, Refusal::None);
    EXPECT_EQ(r.plan.form, PatchForm::Plain);
    EXPECT_EQ(r.plan.trampolineEntry, kTrampoline);
    EXPECT_EQ(r.plan.movedLength, c.moved);
    if (c.trampoline.size() == 1 && c.trampoline[0].kind == InstructionKind::JumpIndirect) {
      ASSERT_EQ(r.plan.trampolineLength, 6);
      EXPECT_EQ(std::memcmp(r.plan.trampoline, c.code.data(), 6), 0);
    } else {
      CheckTrampoline(c, r.plan);
    }
  }
}

TEST(PlanPlainPatch, ReplacedBytesAreTheJumpThenInt3SplitAtTheStoreWindow) {
  // Nine moved bytes (two instructions, written with every other thread
  // held) at every position within a cache line. Where the jump straddles
  // the line, no single store can make it live: its first bytes up to the
  // line's end are the head, and its detach holds the threads too.
  const std::vector<std::uint8_t> code = {0x8B, 0x44, 0x24, 0x04, 0x05, 0x07, 0, 0, 0, 0xC3};
  for (std::uint32_t offset = 0; offset < 64; ++offset) {
    SCOPED_TRACE(::testing::Message() << "line offset " << offset);
    const std::uint32_t base = 0x00401000;
    std::vector<std::uint8_t> bytes(128, 0xCC);
    std::memcpy(bytes.data() + 32 + offset, code.data(), code.size());
    const std::uint32_t target = base + 32 + offset;
    const PlanResult r = PlanPlainPatch(CodeView{base, bytes}, target, kReplacement, kTrampoline);
    ASSERT_EQ(r.refusal, Refusal::None);
    const PatchPlan& p = r.plan;
    ASSERT_EQ(p.movedLength, 9);
    EXPECT_TRUE(p.StopsThreads());
    const bool straddles = (target & 63) + 5 > 64;
    EXPECT_EQ(p.RevertStopsThreads(), straddles);
    if (straddles) {
      EXPECT_EQ(p.headLength, 64 - (target & 63));
      EXPECT_EQ(p.windowAddress + kStoreWindow, (target | 63) + 1);
    } else {
      EXPECT_GE(p.headLength, 5);
    }
    EXPECT_EQ(p.headLength + p.tailLength, 9);
    EXPECT_EQ(p.windowAddress + kStoreWindow, p.TailAddress());
    EXPECT_EQ(p.windowAddress / 64, (p.windowAddress + 7) / 64);
    std::uint8_t original[9];
    std::memcpy(original, p.headOriginal, p.headLength);
    std::memcpy(original + p.headLength, p.tailOriginal, p.tailLength);
    EXPECT_EQ(std::memcmp(original, code.data(), 9), 0);
    std::uint8_t patched[9];
    p.CopyPatched(patched);
    const Instruction jump = DecodeInstruction(std::span<const std::uint8_t>(patched, 5));
    ASSERT_EQ(jump.kind, InstructionKind::JumpRel32);
    EXPECT_EQ(target + 5 + static_cast<std::uint32_t>(jump.displacement), kReplacement);
    for (int i = 5; i < 9; ++i) EXPECT_EQ(patched[i], 0xCC);
  }
  // One instruction under the jump is written with no thread held: there a
  // straddling jump is still refused.
  const std::vector<std::uint8_t> one = {0x05, 0x07, 0, 0, 0, 0xC3};
  std::vector<std::uint8_t> bytes(128, 0xCC);
  std::memcpy(bytes.data() + 60, one.data(), one.size());
  EXPECT_EQ(PlanPlainPatch(CodeView{0x00401000, bytes}, 0x0040103C, kReplacement, kTrampoline).refusal,
            Refusal::NoAtomicStore);
}

TEST(PlanPlainPatch, ReportsCallsForTheCalleeCheck) {
  const auto code = Padded(Cat({{0x55, 0xE8}, Rel32(kTarget + 6, 0x00300000), {0xC3}}));
  const PlanResult r = PlanPlainPatch(CodeView{kTarget, code}, kTarget, kReplacement, kTrampoline);
  ASSERT_EQ(r.refusal, Refusal::None);
  ASSERT_EQ(r.plan.relocatedCallCount, 1);
  EXPECT_EQ(r.plan.relocatedCalls[0], 0x00300000u);
}

struct RefusalCase {
  const char* name;
  std::vector<std::uint8_t> code;
  Refusal refusal;
};

TEST(PlanPlainPatch, RefusesWhatItCannotMoveSafely) {
  const RefusalCase cases[] = {
      {"returns within five bytes, code after", {0x31, 0xC0, 0xC3, 0x55, 0x8B, 0xEC}, Refusal::TooShort},
      {"bare return, code after", {0xC3, 0x55, 0x8B, 0xEC, 0x5D}, Refusal::TooShort},
      {"register jump within five bytes", {0xFF, 0xE0, 0xCC, 0xCC, 0x55}, Refusal::TooShort},
      {"short jump after a push", {0x55, 0xEB, 0x02, 0x8B, 0xEC, 0x5D}, Refusal::TooShort},
      {"short function whose branch lands in the filler", {0x74, 0x01, 0xC3, 0xCC, 0xCC, 0x90},
       Refusal::BranchIntoMovedBytes},
      {"someone else's short jump", {0xEB, 0x05, 0x55, 0x8B, 0xEC, 0x5D}, Refusal::ForeignJump},
      {"another hot patch, live", {0xEB, 0xF9, 0x55, 0x8B, 0xEC, 0x5D}, Refusal::ForeignJump},
      {"debugger breakpoint", {0xCC, 0x8B, 0xFF, 0x55, 0x8B, 0xEC}, Refusal::UnknownInstruction},
      {"jecxz", {0xE3, 0x10, 0x90, 0x90, 0x90, 0x90}, Refusal::UnknownInstruction},
      {"unknown second instruction", {0x55, 0x0F, 0x05, 0x90, 0x90, 0x90}, Refusal::UnknownInstruction},
      {"loop back into the moved bytes", {0x31, 0xC0, 0x40, 0x75, 0xFD, 0xC3}, Refusal::BranchIntoMovedBytes},
      {"jump to itself", {0xE9, 0xFB, 0xFF, 0xFF, 0xFF, 0xC3}, Refusal::BranchIntoMovedBytes},
      {"branch to a later moved instruction", {0x74, 0x00, 0x90, 0x90, 0x90, 0xC3},
       Refusal::BranchIntoMovedBytes},
      {"call to the next instruction", {0xE8, 0x00, 0x00, 0x00, 0x00, 0x58, 0xC3},
       Refusal::ReadsReturnAddress},
      // A thread inside the callee of a call made before the patch would
      // return into the jump.
      {"call through a register, then more", {0x55, 0xFF, 0xD0, 0x8B, 0xE5, 0x5D, 0xC3},
       Refusal::ReturnIntoMovedBytes},
      {"call through memory first, then more", {0xFF, 0x54, 0x24, 0x08, 0x03, 0x44, 0x24, 0x04, 0xC3},
       Refusal::ReturnIntoMovedBytes},
      {"short function that calls", {0xFF, 0xD0, 0xC3, 0xCC, 0xCC, 0xCC}, Refusal::ReturnIntoMovedBytes},
      {"code ends inside the moved bytes", {0x55, 0x8B, 0xEC}, Refusal::Unreadable},
      {"instruction cut by the end of the code", {0x55, 0x8B, 0xEC, 0x8B, 0x45}, Refusal::UnknownInstruction},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PlanPlainPatch(CodeView{kTarget, c.code}, kTarget, kReplacement, kTrampoline).refusal,
              c.refusal);
  }
}

// Code after the moved instructions that comes back into them: a loop whose
// head is the second instruction would land in the jump's rel32 or the int3
// fill. Branches to the entry by a call, and to the first byte after the
// moved ones, are fine.
TEST(PlanPlainPatch, RefusesABranchFurtherOnBackIntoTheReplacedBytes) {
  // xor eax, eax; add eax, [esp+4]; cmp eax, 256; then the branch at +11.
  const std::vector<std::uint8_t> loop = {0x31, 0xC0, 0x03, 0x44, 0x24, 0x04,
                                          0x3D, 0x00, 0x01, 0x00, 0x00};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> branch;  // at +11
    Refusal refusal;
  };
  const Case cases[] = {
      {"jl to the second instruction", {0x7C, 0xF5, 0xC3}, Refusal::BranchIntoMovedBytes},
      {"near jl to the second instruction", {0x0F, 0x8C, 0xF1, 0xFF, 0xFF, 0xFF, 0xC3},
       Refusal::BranchIntoMovedBytes},
      {"jmp to the entry", {0xEB, 0xF3, 0xC3}, Refusal::BranchIntoMovedBytes},
      {"call into the moved bytes", {0xE8, 0xF3, 0xFF, 0xFF, 0xFF, 0xC3},
       Refusal::BranchIntoMovedBytes},
      {"branch after a return", {0xC3, 0x7C, 0xF4, 0xC3}, Refusal::BranchIntoMovedBytes},
      {"call of the entry itself", {0xE8, 0xF0, 0xFF, 0xFF, 0xFF, 0xC3}, Refusal::None},
      {"jl to the first byte after the moved ones", {0x7C, 0xF9, 0xC3}, Refusal::None},
      {"jl forwards", {0x7C, 0x01, 0xC3, 0xC3}, Refusal::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> code = Padded(Cat({loop, c.branch}));
    EXPECT_EQ(PlanPlainPatch(CodeView{kTarget, code}, kTarget, kReplacement, kTrampoline).refusal,
              c.refusal);
  }
}

TEST(PlanPlainPatch, RefusesWhenTheStoreWindowIsNotReadable) {
  // The aligned window starts three bytes before the entry.
  const std::vector<std::uint8_t> code = {0x55, 0x8B, 0xEC, 0x8B, 0x45, 0x08, 0xC3, 0xCC};
  EXPECT_EQ(PlanPlainPatch(CodeView{kTarget + 3, code}, kTarget + 3, kReplacement, kTrampoline).refusal,
            Refusal::Unreadable);
}

TEST(ReadsReturnAddress, RecognisesThePcThunkShape) {
  struct {
    std::vector<std::uint8_t> callee;
    bool expected;
  } const cases[] = {
      {{0x8B, 0x1C, 0x24, 0xC3}, true},   // mov ebx, [esp]; ret
      {{0x8B, 0x04, 0x24, 0xC3}, true},   // mov eax, [esp]; ret
      {{0x8B, 0x0C, 0x24, 0xC3}, true},   // mov ecx, [esp]; ret
      {{0x8B, 0x44, 0x24, 0x04}, false},  // mov eax, [esp+4]
      {{0x8B, 0x1C, 0x24, 0x90}, false},
      {{0xB8, 0x07, 0x00, 0x00}, false},
      {{0x8B, 0x1C, 0x24}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadsReturnAddress(c.callee), c.expected);
}

}  // namespace
}  // namespace intercept
