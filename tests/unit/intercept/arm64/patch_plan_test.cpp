// The AArch64 planner: the words, trampolines (run in emulator.h) and unwind
// data of both forms, and its refusals, computed from views the tests build.
#include "intercept/arm64/patch_plan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "intercept/arm64/decode.h"
#include "emulator.h"

namespace intercept::arm64 {
namespace {

using namespace emulator;
using Words = std::vector<std::uint32_t>;
using Bytes = std::vector<std::uint8_t>;

// Encodings as clang assembles them for aarch64.
constexpr std::uint32_t kNop = 0xD503201F;
constexpr std::uint32_t kRet = 0xD65F03C0;
constexpr std::uint32_t kStpFpLr16 = 0xA9BF7BFD;   // stp x29, x30, [sp, #-16]!
constexpr std::uint32_t kStpFpLr32 = 0xA9BE7BFD;   // stp x29, x30, [sp, #-32]!
constexpr std::uint32_t kMovFpSp = 0x910003FD;     // mov x29, sp
constexpr std::uint32_t kSubSp64 = 0xD10103FF;     // sub sp, sp, #64
constexpr std::uint32_t kStrX19 = 0xF9000BF3;      // str x19, [sp, #16]
constexpr std::uint32_t kMovX0X1 = 0xAA0103E0;     // mov x0, x1
constexpr std::uint32_t kMovX16X0 = 0xAA0003F0;    // mov x16, x0
constexpr std::uint32_t kMovX17X1 = 0xAA0103F1;    // mov x17, x1
constexpr std::uint32_t kPacia1716 = 0xD503211F;
constexpr std::uint32_t kPaciasp = 0xD503233F;
constexpr std::uint32_t kPacibsp = 0xD503237F;
constexpr std::uint32_t kAdr = 0x100091A0;         // adr x0, .+0x1234
constexpr std::uint32_t kAdrBack = 0x10FFFFC1;     // adr x1, .-8
constexpr std::uint32_t kAdrp = 0xB0000021;        // adrp x1, +0x5000
constexpr std::uint32_t kAdrpX16 = 0xB0000030;     // adrp x16, +0x5000
constexpr std::uint32_t kAdrpX8 = 0xF0000008;      // adrp x8, +0x3000
constexpr std::uint32_t kLdrX16X16 = 0xF9400610;   // ldr x16, [x16, #8]
constexpr std::uint32_t kLdrX8X8 = 0xF9400908;     // ldr x8, [x8, #16]
constexpr std::uint32_t kBrX16 = 0xD61F0200;
constexpr std::uint32_t kLdrW = 0x18000202;        // ldr w2, .+0x40
constexpr std::uint32_t kLdrX = 0x58FFFFC3;        // ldr x3, .-8
constexpr std::uint32_t kLdrS = 0x1C000804;        // ldr s4, .+0x100
constexpr std::uint32_t kLdrD = 0x5C000085;        // ldr d5, .+16
constexpr std::uint32_t kLdrQ = 0x9C7FFFE6;        // ldr q6, .+0xFFFFC
constexpr std::uint32_t kLdrsw = 0x98800007;       // ldrsw x7, .-1 MB
constexpr std::uint32_t kPrfm = 0xD80000E0;        // prfm pldl1keep, .+28
constexpr std::uint32_t kLdrHere = 0x58000020;     // ldr x0, .+4
constexpr std::uint32_t kB = 0x14000040;           // b .+0x100
constexpr std::uint32_t kBFar = 0x16000000;        // b .-128 MB
constexpr std::uint32_t kBBack16 = 0x17FFFFFC;     // b .-16
constexpr std::uint32_t kBl = 0x97FFFFC0;          // bl .-0x100
constexpr std::uint32_t kBlFar = 0x95FFFFFF;       // bl .+0x7FFFFFC
constexpr std::uint32_t kBlBack12 = 0x97FFFFFD;    // bl .-12
constexpr std::uint32_t kBlBack16 = 0x97FFFFFC;    // bl .-16
constexpr std::uint32_t kBne = 0x54000201;         // b.ne .+64
constexpr std::uint32_t kBneNext = 0x54000021;     // b.ne .+4
constexpr std::uint32_t kBal = 0x54FFFFEE;         // b.al .-4
constexpr std::uint32_t kBalFar = 0x54FFF80E;      // b.al .-0x100
constexpr std::uint32_t kBcEq = 0x54000210;        // bc.eq .+64
constexpr std::uint32_t kCbz = 0x34000108;         // cbz w8, .+32
constexpr std::uint32_t kCbzNext = 0x34000040;     // cbz w0, .+8
constexpr std::uint32_t kCbnz = 0xB5FFFF09;        // cbnz x9, .-32
constexpr std::uint32_t kTbz = 0x3618008A;         // tbz w10, #3, .+16
constexpr std::uint32_t kTbnz = 0xB744000B;        // tbnz x11, #40, .-0x8000
constexpr std::uint32_t kTbnzLr = 0xB7FFFDBE;      // tbnz x30, #63, .-0x48
constexpr std::uint32_t kBlr = 0xD63F01A0;         // blr x13
constexpr std::uint32_t kBr = 0xD61F0180;          // br x12
constexpr std::uint32_t kLdxr = 0xC85F7C20;        // ldxr x0, [x1]
constexpr std::uint32_t kStxr = 0xC8027C20;        // stxr w2, x0, [x1]
constexpr std::uint32_t kBrk = 0xD4200020;
constexpr std::uint32_t kUdf = 0x00000000;

constexpr Address kTarget = 0x7FF612340000;
// Slots: within b.cond reach (32 KB), within b reach only (48 MB), out of reach.
constexpr Address kNearest = kTarget + 0x8000;
constexpr Address kNear = kTarget - 0x3000000;
constexpr Address kFar = kTarget + 0x100000000;
constexpr Address kReplacementNear = kTarget + 0x20000;
constexpr Address kReplacementFar = 0x7FFE00001000;

Bytes ToBytes(const Words& words) {
  Bytes out(words.size() * 4);
  for (std::size_t i = 0; i < words.size(); ++i) PutWord(out.data() + 4 * i, words[i]);
  return out;
}

// The trampoline does what the moved instructions did in place, in every state.
void ExpectSameEffect(const Bytes& code, const PatchPlan& plan) {
  for (unsigned seed = 0; seed < 32; ++seed) {
    SCOPED_TRACE(seed);
    EXPECT_EQ(Compare(code, plan, 0, seed), "");
  }
}

// The patch at the entry leads to the replacement: the `b` straight there
// or through the relay, or the absolute branch.
void ExpectPatchLeadsTo(const PatchPlan& plan, Address replacement) {
  State s = Seeded(3);
  std::uint8_t patched[kSeveralLength];
  plan.CopyPatched(patched);
  const Address exit = Execute(std::span(patched, plan.PatchedLength()), plan.target, plan.target, s);
  if (exit - plan.slot < kTrampolineSlot) {
    EXPECT_EQ(exit, plan.slot + kRelayOffset);
    EXPECT_EQ(Execute(std::span(plan.trampoline, plan.trampolineLength), plan.slot, exit, s), replacement);
  } else {
    EXPECT_EQ(exit, replacement);
  }
}

struct RelocationCase {
  const char* name;
  Words code;  // the moved instructions (and the code after them)
  bool several = true;  // also a case of the several-instruction form
};

const RelocationCase kRelocations[] = {
    {"prolog", {kStpFpLr16, kMovFpSp, kSubSp64, kStrX19}},
    {"adr and adrp", {kAdr, kAdrp, kAdrpX8, kLdrX8X8}},
    {"integer literal loads", {kLdrX, kLdrW, kLdrsw, kNop}},
    {"vector literal loads and prfm", {kLdrS, kLdrD, kLdrQ, kPrfm}},
    {"conditional branches", {kBne, kCbz, kTbz, kCbnz}},
    {"test branch far back, bc.cond", {kTbnz, kBcEq, kNop, kNop}},
    {"b.al first", {kBal, kNop, kNop, kNop}, false},
    {"b.al last", {kNop, kNop, kNop, kBalFar}},
    {"call not last", {kStpFpLr16, kMovFpSp, kBl, kMovX0X1}, false},
    {"call last", {kStpFpLr32, kMovFpSp, kStrX19, kBlFar}},
    {"ends in b", {kMovX0X1, kNop, kNop, kB}},
    {"ends in a far b", {kMovX0X1, kNop, kNop, kBFar}},
    {"ends in ret", {kMovX0X1, kNop, kNop, kRet}},
    {"ends in br", {kMovX0X1, kNop, kNop, kBr}},
    {"blr not last", {kStpFpLr16, kMovFpSp, kBlr, kNop}, false},
    {"blr last", {kStpFpLr16, kMovFpSp, kNop, kBlr}},
    {"sets x16", {kMovX16X0, kAdr, kLdrQ, kNop}},
    {"sets x17 by signing it", {kPacia1716, kLdrS, kBne, kNop}},
    {"exclusive pair moved whole", {kLdxr, kStxr, kNop, kNop}},
};

TEST(Arm64PlanPlainPatch, TrampolineDoesWhatTheMovedInstructionsDid) {
  for (const RelocationCase& c : kRelocations) {
    if (!c.several) continue;
    for (Address slot : {kNearest, kNear, kFar}) {
      SCOPED_TRACE(std::string(c.name) + " slot " + std::to_string(slot - kTarget));
      const Bytes code = ToBytes(c.code);
      const CodeView view{kTarget, code};
      const PlanResult r = PlanPlainPatch(view, kTarget, kReplacementFar, slot);
      ASSERT_EQ(r.refusal, Refusal::None);
      const PatchPlan& plan = r.plan;
      EXPECT_EQ(plan.form, Form::SeveralInstructions);
      EXPECT_EQ(plan.PatchedLength(), 16);
      EXPECT_EQ(plan.ChangedEnd(), kTarget + 16);
      EXPECT_TRUE(plan.StopsThreads());
      std::uint8_t original[kSeveralLength];
      plan.CopyOriginal(original);
      EXPECT_EQ(std::memcmp(original, code.data(), 16), 0);
      EXPECT_EQ(plan.movedCount, 4);
      EXPECT_EQ(plan.movedLength, 16);
      for (int i = 0; i < 4; ++i) EXPECT_EQ(plan.movedOffsets[i], 4 * i);
      EXPECT_EQ(plan.trampolineOffsets[0], 0);
      ExpectSameEffect(code, plan);
      ExpectPatchLeadsTo(plan, kReplacementFar);
      // A held thread at a moved instruction resumes at its twin: from
      // there the trampoline does what the rest did.
      for (std::size_t i = 1; i < 4; ++i) {
        for (unsigned seed = 0; seed < 8; ++seed) EXPECT_EQ(Compare(code, plan, i, seed), "") << i;
      }
    }
  }
}

TEST(Arm64PlanHotPatch, OneInstructionMovedAndTheBranchAtTheEntry) {
  for (const RelocationCase& c : kRelocations) {
    // Moved alone, an exclusive load is refused (see RefuseWhatCannotBeMoved).
    if (Decode(c.code[0]).kind == Kind::ExclusiveLoad) continue;
    for (Address slot : {kNearest, kNear}) {
      for (Address replacement : {kReplacementNear, kReplacementFar}) {
        SCOPED_TRACE(std::string(c.name) + " slot " + std::to_string(slot - kTarget) +
                     (replacement == kReplacementFar ? " relay" : ""));
        const Bytes code = ToBytes(c.code);
        const CodeView view{kTarget, code};
        ASSERT_TRUE(HasHotPatchForm(view, kTarget));
        const PlanResult r = PlanHotPatch(view, kTarget, replacement, slot);
        ASSERT_EQ(r.refusal, Refusal::None);
        const PatchPlan& plan = r.plan;
        EXPECT_EQ(plan.form, Form::OneInstruction);
        EXPECT_EQ(plan.PatchedLength(), 4);
        EXPECT_EQ(plan.headLength, 4);
        EXPECT_EQ(plan.movedCount, 1);
        EXPECT_EQ(plan.movedLength, 4);
        EXPECT_EQ(plan.trampolineEntry, slot);
        EXPECT_EQ(Decode(ReadWord(plan.headPatched)).kind, Kind::Branch);
        EXPECT_EQ(plan.StopsThreads(), !ConcurrentlyModifiable(c.code[0]));
        ExpectSameEffect(code, plan);
        ExpectPatchLeadsTo(plan, replacement);
      }
    }
  }
}

TEST(Arm64PlanHotPatch, NeedsASlotInBranchReach) {
  const Bytes code = ToBytes({kStpFpLr16, kMovFpSp, kNop, kRet});
  const CodeView view{kTarget, code};
  EXPECT_EQ(PlanHotPatch(view, kTarget, kReplacementNear, 0).refusal, Refusal::OutOfReach);
  EXPECT_EQ(PlanHotPatch(view, kTarget, kReplacementNear, kFar).refusal, Refusal::OutOfReach);
  EXPECT_EQ(PlanHotPatch(view, kTarget, kReplacementNear, kTarget + 0x7FFFFC0).refusal,
            Refusal::OutOfReach);
  EXPECT_EQ(PlanHotPatch(view, kTarget, kReplacementNear, kTarget - 0x7FFF000).refusal, Refusal::None);
  EXPECT_EQ(PlanPlainPatch(view, kTarget, kReplacementNear, 0).refusal, Refusal::OutOfReach);
  EXPECT_TRUE(SlotInReach(kTarget, kNear));
  EXPECT_FALSE(SlotInReach(kTarget, kFar));
}

TEST(Arm64PlanHotPatch, WithoutThreadsHeldOnlyOverABranchOrNop) {
  for (std::uint32_t first : {kNop, kB, kBl}) {
    const Bytes code = ToBytes({first, kRet});
    const PlanResult r = PlanHotPatch(CodeView{kTarget, code}, kTarget, kReplacementNear, kNear);
    ASSERT_EQ(r.refusal, Refusal::None);
    EXPECT_TRUE(r.plan.concurrent);
    EXPECT_FALSE(r.plan.StopsThreads());
  }
  const Bytes code = ToBytes({kStpFpLr16, kRet});
  const PlanResult r = PlanHotPatch(CodeView{kTarget, code}, kTarget, kReplacementNear, kNear);
  ASSERT_EQ(r.refusal, Refusal::None);
  EXPECT_FALSE(r.plan.concurrent);
  EXPECT_TRUE(r.plan.StopsThreads());
}

struct RefusalCase {
  const char* name;
  Words code;
  Refusal several;  // PlanPlainPatch
  Refusal one;      // PlanHotPatch
  Address target = kTarget;
};

TEST(Arm64Plans, RefuseWhatCannotBeMoved) {
  const RefusalCase cases[] = {
      {"brk first", {kBrk, kNop, kNop, kNop}, Refusal::UnknownInstruction, Refusal::UnknownInstruction},
      {"udf (zeros) first", {kUdf, kNop, kNop, kNop}, Refusal::UnknownInstruction,
       Refusal::UnknownInstruction},
      {"udf among the four", {kNop, kNop, kUdf, kNop}, Refusal::UnknownInstruction, Refusal::None},
      {"ret first", {kRet, kNop, kNop, kNop}, Refusal::TooShort, Refusal::None},
      {"br inside: an import thunk", {kAdrpX16, kLdrX16X16, kBrX16, kNop}, Refusal::TooShort,
       Refusal::None},
      {"b first: someone's patch", {kB, kNop, kNop, kNop}, Refusal::ForeignJump, Refusal::None},
      {"b inside", {kNop, kB, kNop, kNop}, Refusal::TooShort, Refusal::None},
      {"b.al first", {kBal, kNop, kNop, kNop}, Refusal::TooShort, Refusal::None},
      {"b.al inside", {kNop, kBalFar, kNop, kNop}, Refusal::TooShort, Refusal::None},
      {"ldxr without its stxr", {kLdxr, kMovX0X1, kNop, kNop}, Refusal::CutsExclusiveSequence,
       Refusal::CutsExclusiveSequence},
      {"stxr without its ldxr", {kNop, kStxr, kNop, kNop}, Refusal::CutsExclusiveSequence, Refusal::None},
      {"a rebuilt instruction between them", {kLdxr, kAdr, kStxr, kNop}, Refusal::CutsExclusiveSequence,
       Refusal::CutsExclusiveSequence},
      {"ldxr last, stxr after", {kNop, kNop, kNop, kLdxr, kStxr}, Refusal::CutsExclusiveSequence,
       Refusal::None},
      {"cbz into the moved bytes", {kCbzNext, kNop, kNop, kNop}, Refusal::BranchIntoMovedBytes,
       Refusal::None},
      {"b.ne to the next one", {kNop, kBneNext, kNop, kNop}, Refusal::BranchIntoMovedBytes, Refusal::None},
      {"literal in the moved bytes", {kLdrHere, kNop, kNop, kNop}, Refusal::BranchIntoMovedBytes,
       Refusal::None},
      {"literal reading the entry", {kNop, kLdrX, kNop, kNop}, Refusal::BranchIntoMovedBytes,
       Refusal::BranchIntoMovedBytes},
      {"adr of a moved instruction", {kNop, kNop, kNop, kAdrBack}, Refusal::BranchIntoMovedBytes,
       Refusal::None},
      {"loop back to the second", {kNop, kNop, kNop, kNop, kNop, kBBack16},
       Refusal::BranchIntoMovedBytes, Refusal::None},
      {"loop back to the entry", {kNop, kNop, kNop, kNop, kBBack16}, Refusal::BranchIntoMovedBytes,
       Refusal::BranchIntoMovedBytes},
      {"a call of the entry itself later", {kNop, kNop, kNop, kNop, kBlBack16}, Refusal::None, Refusal::None},
      {"a call into the entry later", {kNop, kNop, kNop, kNop, kBlBack12}, Refusal::BranchIntoMovedBytes,
       Refusal::None},
      {"a call after an unknown change of lr", {kPaciasp, kBl, kNop, kNop}, Refusal::CallAfterMovedCode,
       Refusal::None},
      {"a call after pacibsp", {kNop, kNop, kPacibsp, kBlr}, Refusal::None, Refusal::None},
      // A thread in the callee of a call made before the patch would return
      // into it.
      {"bl not last", {kStpFpLr16, kMovFpSp, kBl, kMovX0X1}, Refusal::ReturnIntoMovedBytes, Refusal::None},
      {"blr not last", {kNop, kBlr, kNop, kNop}, Refusal::ReturnIntoMovedBytes, Refusal::None},
      {"bl first", {kBl, kNop, kNop, kNop}, Refusal::ReturnIntoMovedBytes, Refusal::None},
      {"lr tested after a call", {kNop, kBl, kTbnzLr, kNop}, Refusal::ReadsReturnAddress, Refusal::None},
      {"a return after a call", {kNop, kNop, kBlr, kRet}, Refusal::ReadsReturnAddress, Refusal::None},
      {"too little code", {kNop, kNop, kNop}, Refusal::Unreadable, Refusal::None},
      {"unaligned", {kNop, kNop, kNop, kNop, kNop}, Refusal::NoAtomicStore, Refusal::NoAtomicStore,
       kTarget + 2},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes code = ToBytes(c.code);
    const CodeView view{kTarget, code};
    EXPECT_EQ(PlanPlainPatch(view, c.target, kReplacementFar, kFar).refusal, c.several);
    EXPECT_EQ(PlanHotPatch(view, c.target, kReplacementFar, kNear).refusal, c.one);
  }
}

TEST(Arm64PlanPlainPatch, BranchBackThroughTheScratchRegisterTheMovedCodeLeavesAlone) {
  const Bytes sets16 = ToBytes({kMovX16X0, kNop, kNop, kNop});
  const PlanResult a = PlanPlainPatch(CodeView{kTarget, sets16}, kTarget, kReplacementFar, kFar);
  ASSERT_EQ(a.refusal, Refusal::None);
  EXPECT_EQ(a.plan.scratch, 17);
  const Bytes setsNone = ToBytes({kMovX0X1, kNop, kNop, kNop});
  const PlanResult b = PlanPlainPatch(CodeView{kTarget, setsNone}, kTarget, kReplacementFar, kFar);
  ASSERT_EQ(b.refusal, Refusal::None);
  EXPECT_EQ(b.plan.scratch, 16);
  // In reach, the branch back is a `b` and needs no register.
  const PlanResult c = PlanPlainPatch(CodeView{kTarget, setsNone}, kTarget, kReplacementFar, kNear);
  ASSERT_EQ(c.refusal, Refusal::None);
  EXPECT_EQ(c.plan.scratch, 0);
  const Bytes setsBoth = ToBytes({kMovX16X0, kMovX17X1, kNop, kNop});
  EXPECT_EQ(PlanPlainPatch(CodeView{kTarget, setsBoth}, kTarget, kReplacementFar, kFar).refusal,
            Refusal::ScratchInUse);
  EXPECT_EQ(PlanPlainPatch(CodeView{kTarget, setsBoth}, kTarget, kReplacementFar, kNear).refusal,
            Refusal::None);
  // A far call keeps them too, but leaves nothing in them worth keeping
  // after it.
  const Bytes farCall = ToBytes({kMovX16X0, kMovX17X1, kBl, kNop});
  EXPECT_EQ(PlanPlainPatch(CodeView{kTarget, farCall}, kTarget, kReplacementFar, kFar).refusal,
            Refusal::ScratchInUse);
  const Bytes callBetween = ToBytes({kMovX16X0, kMovX17X1, kNop, kBlr});
  const PlanResult d = PlanPlainPatch(CodeView{kTarget, callBetween}, kTarget, kReplacementFar, kFar);
  ASSERT_EQ(d.refusal, Refusal::None);
  EXPECT_EQ(d.plan.scratch, 16);
}

struct UnwindCase {
  const char* name;
  Words code;
  Address slot;
  std::vector<std::uint8_t> codes;  // the unwind codes after the header, padded
  std::size_t extentWords;          // 0: the whole trampoline code
};

TEST(Arm64PlanPlainPatch, UnwindDataDescribesTheMovedProlog) {
  const UnwindCase cases[] = {
      // stp x29, x30, [sp, #-16]! is save_fplr_x 16; mov x29, sp is set_fp;
      // sub sp, sp, #64 is alloc_s 4; latest first.
      {"frame and allocation", {kStpFpLr16, kMovFpSp, kSubSp64, kMovX0X1}, kNear,
       {0x04, 0xE1, 0x81, 0xE4}, 0},
      {"signed lr, frame, saved x19", {kPacibsp, kStpFpLr32, kStrX19, kMovFpSp}, kNear,
       {0xE1, 0xD0, 0x02, 0x83, 0xFC, 0xE4, 0xE4, 0xE4}, 0},
      // A rebuilt adr is two instructions long in the far trampoline: a nop each.
      {"rebuilt instructions in between", {kAdr, kStpFpLr16, kLdrQ, kNop}, kFar,
       {0x81, 0xE3, 0xE4, 0xE4}, 0},
      // The codes as LLVM's assembler writes them for the same prolog
      // (.seh_save_reg_x, .seh_save_regp_x, .seh_save_regp, .seh_add_fp;
      // .seh_stackalloc, .seh_save_fplr, .seh_set_fp, .seh_save_reg).
      {"pairs and single registers", {0xF81F0FFE, 0xA9BD5BF5, 0xA90163F7, 0x910043FD}, kNear,
       {0xE2, 0x02, 0xC9, 0x02, 0xCC, 0x85, 0xD5, 0x61, 0xE4, 0xE4, 0xE4, 0xE4}, 0},
      {"a medium allocation, then the frame", {0xD14007FF, 0xA900FBFD, kMovFpSp, kStrX19}, kNear,
       {0xD0, 0x02, 0xE1, 0x41, 0xC1, 0x00, 0xE4, 0xE4}, 0},
      // .seh_save_fregp_x, .seh_save_freg, .seh_save_fregp, .seh_save_freg_x
      {"saved d8 to d15", {0x6DBD27E8, 0xFD000BEA, 0x6D01B7EC, 0xFC1F0FEE}, kNear,
       {0xDE, 0xC1, 0xD9, 0x03, 0xDC, 0x82, 0xDA, 0x05, 0xE4, 0xE4, 0xE4, 0xE4}, 0},
      // A saved register written after its save changes nothing the codes
      // say (LLVM writes the save as the shorter save_r19r20_x); one not
      // saved ends the record.
      {"a saved register written", {0xA9BE53F3, 0xA9017BFD, 0x910043FD, 0xAA0003F3}, kNear,
       {0xE2, 0x02, 0x42, 0xCC, 0x03, 0xE4, 0xE4, 0xE4}, 0},
      // .seh_stackalloc 16, .seh_save_lrpair x19, 0, .seh_save_lrpair x21, 16
      {"pairs with lr", {0xD10043FF, 0xA9007BF3, 0xA9017BF5, 0xAA0003F3}, kNear,
       {0xD6, 0x42, 0xD6, 0x00, 0x01, 0xE4, 0xE4, 0xE4}, 0},
      // stp x19, x20, [sp, #-48]!; stp x21, x22, [sp, #16]; stp x29, x30, [sp, #32];
      // ldp x22, x21, [x29, #-48]: saved registers loaded again (LLVM writes
      // the same saves with save_next and save_r19r20_x)
      {"saved registers loaded", {0xA9BD53F3, 0xA9015BF5, 0xA9027BFD, 0xA97D57B6}, kNear,
       {0x44, 0xC8, 0x82, 0xCC, 0x05, 0xE4, 0xE4, 0xE4}, 0},
      {"a register written before its save", {kStpFpLr16, 0xAA0003F3, kNop, kNop}, kNear,
       {0x81, 0xE4, 0xE4, 0xE4}, 1},
      {"nothing on the stack", {kMovX0X1, kNop, kNop, kNop}, kNear, {0xE4, 0xE4, 0xE4, 0xE4}, 0},
      {"covered up to paciasp", {kStpFpLr16, kPaciasp, kNop, kNop}, kNear, {0x81, 0xE4, 0xE4, 0xE4}, 1},
  };
  for (const UnwindCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes code = ToBytes(c.code);
    const PlanResult r = PlanPlainPatch(CodeView{kTarget, code}, kTarget, kReplacementFar, c.slot);
    ASSERT_EQ(r.refusal, Refusal::None);
    const PatchPlan& plan = r.plan;
    ASSERT_EQ(plan.unwindLength, 4 + c.codes.size());
    const std::uint32_t header = ReadWord(plan.unwind);
    const std::size_t words = c.extentWords != 0 ? c.extentWords : plan.unwindExtent / 4;
    EXPECT_EQ(plan.unwindExtent, 4 * words);
    EXPECT_EQ(header & 0x3FFFF, words);      // function length
    EXPECT_EQ(header >> 18 & 0x1FF, 0u);     // version, no handler, no epilog
    EXPECT_EQ(header >> 27, c.codes.size() / 4);
    EXPECT_EQ(Bytes(plan.unwind + 4, plan.unwind + plan.unwindLength), c.codes);
  }
  const Bytes unknownFirst = ToBytes({kPaciasp, kNop, kNop, kNop});
  const PlanResult r = PlanPlainPatch(CodeView{kTarget, unknownFirst}, kTarget, kReplacementFar, kNear);
  ASSERT_EQ(r.refusal, Refusal::None);
  EXPECT_EQ(r.plan.unwindLength, 0);
  EXPECT_EQ(r.plan.unwindExtent, 0);
}

TEST(Arm64ReadsReturnAddress, MovFromLrThenRet) {
  EXPECT_TRUE(ReadsReturnAddress(ToBytes({0xAA1E03E0, kRet})));   // mov x0, x30; ret
  EXPECT_FALSE(ReadsReturnAddress(ToBytes({kMovX0X1, kRet})));
  EXPECT_FALSE(ReadsReturnAddress(ToBytes({0xAA1E03E0})));
}

}  // namespace
}  // namespace intercept::arm64
