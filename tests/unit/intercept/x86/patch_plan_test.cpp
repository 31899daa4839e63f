// The x86 family's planners, the 32-bit one (x86/patch_plan.h) and the
// x86-64 one (x64/patch_plan.h): the bytes, trampolines, relays and unwind
// data of every form, and their refusals, computed from views the tests
// build. One program for both modes: where a case is the same for both, a
// table of cases per mode and the checks written once over the mode's row;
// what only one mode has (the store window's split, relays, unwind data,
// slot reach) has cases of its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "intercept/x64/decode.h"
#include "intercept/x64/patch_plan.h"
#include "intercept/x86/decode.h"
#include "intercept/x86/patch_plan.h"

namespace intercept {
namespace x64 {
namespace {

constexpr Address kTarget = 0x7B015B40;
constexpr Address kSlot = 0x7B7F0000;       // 8 MB above the target
constexpr Address kFarReplacement = 0x140001000;

}  // namespace
}  // namespace x64

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

template <typename Address>
Bytes Rel32(Address next, std::type_identity_t<Address> to) {
  const auto rel = static_cast<std::uint32_t>(to - next);
  return {static_cast<std::uint8_t>(rel), static_cast<std::uint8_t>(rel >> 8),
          static_cast<std::uint8_t>(rel >> 16), static_cast<std::uint8_t>(rel >> 24)};
}

template <typename Address, typename Instruction>
Address Destination(Address at, const Instruction& ins) {
  return at + ins.length + static_cast<Address>(std::int64_t{ins.displacement});
}

constexpr std::uint32_t kReplacement = 0x10203040;
constexpr std::uint32_t kTrampoline = 0x00A00000;
constexpr std::uint32_t kTarget = 0x00401000;

// The rows: each mode's planner, where its plans are made, and how much
// int3 padding follows the code as the process holds it (the store window
// may reach into it).
struct X86 {
  using Address = std::uint32_t;
  using Instruction = intercept::Instruction;
  static constexpr bool kLong = false;  // no RIP-relative operands, relays or unwind data
  static constexpr Address kTarget = intercept::kTarget;
  static constexpr Address kSlot = kTrampoline;
  static constexpr Address kReplacement = intercept::kReplacement;
  static constexpr std::size_t kPadding = 16;
  static constexpr std::size_t kHotPatchNop = 2;  // mov edi, edi
  static Instruction Decode(std::span<const std::uint8_t> code) { return DecodeInstruction(code); }
  static PlanResult PlanPlain(const CodeView& view, Address target, Address replacement, Address slot) {
    return PlanPlainPatch(view, target, replacement, slot);
  }
  static bool HasHotPatchForm(const CodeView& view, Address target, const std::uint8_t* own) {
    return intercept::HasHotPatchForm(view, target, own);
  }
  static bool ReadsReturnAddress(std::span<const std::uint8_t> callee) {
    return intercept::ReadsReturnAddress(callee);
  }
};
struct X64 {
  using Address = x64::Address;
  using Instruction = x64::Instruction;
  static constexpr bool kLong = true;
  static constexpr Address kTarget = x64::kTarget;
  static constexpr Address kSlot = x64::kSlot;
  static constexpr Address kReplacement = x64::kFarReplacement;
  static constexpr std::size_t kPadding = 24;
  static constexpr std::size_t kHotPatchNop = sizeof x64::kHotPatchNop;  // lea rsp, [rsp+0]
  static Instruction Decode(std::span<const std::uint8_t> code) { return x64::DecodeInstruction(code); }
  static x64::PlanResult PlanPlain(const x64::CodeView& view, Address target, Address replacement,
                                   Address slot) {
    return x64::PlanPlainPatch(view, target, replacement, slot);
  }
  static bool HasHotPatchForm(const x64::CodeView& view, Address target, const std::uint8_t* own) {
    return x64::HasHotPatchForm(view, target, own);
  }
  static bool ReadsReturnAddress(std::span<const std::uint8_t> callee) {
    return x64::ReadsReturnAddress(callee);
  }
};

// The code as the process holds it: followed by int3 padding.
template <typename M>
Bytes Padded(Bytes code) {
  code.resize(code.size() + M::kPadding, 0xCC);
  return code;
}

struct FormCase {
  const char* name;
  Bytes before;  // the bytes just before the entry
  Bytes entry;
  bool own;      // `before` holds our own earlier jump
  bool expected;
};

// Each case's bytes (after `lead`) put where `target` is its entry, then
// the entry alone, whose padding is outside the readable code.
template <typename M>
void ExpectHotPatchForms(std::span<const FormCase> cases, const Bytes& lead, typename M::Address target,
                         const Bytes& entryAlone) {
  using Address = typename M::Address;
  const Bytes ownJump = {0xE9, 0x11, 0x22, 0x33, 0x44};
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = Cat({lead, c.before, c.entry});
    const CodeViewOf<Address> view{target - static_cast<Address>(lead.size() + c.before.size()), bytes};
    EXPECT_EQ(M::HasHotPatchForm(view, target, c.own ? ownJump.data() : nullptr), c.expected);
  }
  EXPECT_FALSE(M::HasHotPatchForm(CodeViewOf<Address>{target, entryAlone}, target, nullptr))
      << "padding outside the readable code";
}

// A hot patch of `target`: the jump staged in the padding to `destination`,
// "jmp $-5" over the no-op, and the target's own code after the no-op as
// the trampoline.
template <typename M>
void ExpectHotPatchPlan(const PlanResultOf<typename M::Address>& r, typename M::Address target,
                        typename M::Address destination) {
  using Address = typename M::Address;
  ASSERT_EQ(r.refusal, Refusal::None);
  EXPECT_EQ(r.plan.form, PatchForm::HotPatch);
  EXPECT_EQ(r.plan.trampolineEntry, target + static_cast<Address>(M::kHotPatchNop));
  EXPECT_EQ(r.plan.stagingAddress, target - 5);
  ASSERT_EQ(r.plan.stagingLength, 5);
  const auto jump = M::Decode(std::span<const std::uint8_t>(r.plan.stagingPatched, 5));
  ASSERT_EQ(jump.kind, InstructionKind::JumpRel32);
  EXPECT_EQ(Destination(target - 5, jump), destination);
  ASSERT_EQ(r.plan.headLength, 2);
  EXPECT_EQ(r.plan.headPatched[0], 0xEB);
  EXPECT_EQ(target + 2 + static_cast<std::int8_t>(r.plan.headPatched[1]), target - 5);
  EXPECT_EQ(r.plan.tailLength, 0);
}

// What one instruction of a built trampoline must do: run a moved
// instruction unchanged (on x86-64 with a RIP-relative operand re-aimed at
// what it addressed), or branch to an absolute destination.
template <typename Address>
struct ExpectOf {
  InstructionKind kind;
  Address value;    // Plain and the indirect forms: offset in the original code; else the destination
  Address rip = 0;  // x86-64, with a RIP-relative operand: what it addresses
};

template <typename Address>
struct PlainCaseOf {
  const char* name;
  Bytes code;  // at the mode's target
  int moved;
  std::vector<ExpectOf<Address>> trampoline;
};

// Decodes the trampoline at `slot` and checks each moved instruction:
// copied, a RIP-relative operand re-aimed at what it addressed, or a branch
// re-encoded in its long form to the same destination; then the jump back.
// In 32-bit mode nothing follows; on x86-64 int3 up to `end`, the relay's
// place.
template <typename M>
void CheckTrampoline(const PlainCaseOf<typename M::Address>& c, const PatchPlanOf<typename M::Address>& plan,
                     typename M::Address slot, std::size_t end) {
  using Address = typename M::Address;
  std::size_t pos = 0;
  for (const ExpectOf<Address>& e : c.trampoline) {
    ASSERT_LT(pos, end);
    const auto ins = M::Decode(std::span<const std::uint8_t>(plan.trampoline + pos, end - pos));
    const Address here = slot + static_cast<Address>(pos);
    ASSERT_EQ(ins.kind, e.kind) << "at trampoline offset " << pos;
    if (e.kind == InstructionKind::Plain || e.kind == InstructionKind::JumpIndirect ||
        e.kind == InstructionKind::CallIndirect) {
      const auto original = M::Decode(std::span<const std::uint8_t>(c.code).subspan(e.value));
      ASSERT_EQ(ins.length, original.length);
      bool reaimed = false;
      if constexpr (M::kLong) {
        reaimed = e.rip != 0;
        if (reaimed) {
          EXPECT_EQ(here + ins.length + static_cast<Address>(std::int64_t{ins.ripDisplacement}), e.rip);
          EXPECT_EQ(std::memcmp(plan.trampoline + pos, c.code.data() + e.value, ins.ripOffset), 0);
          EXPECT_EQ(std::memcmp(plan.trampoline + pos + ins.ripOffset + 4,
                                c.code.data() + e.value + ins.ripOffset + 4, ins.length - ins.ripOffset - 4),
                    0);
        }
      }
      if (!reaimed) EXPECT_EQ(std::memcmp(plan.trampoline + pos, c.code.data() + e.value, ins.length), 0);
    } else {
      EXPECT_EQ(Destination(here, ins), e.value) << "destination at trampoline offset " << pos;
    }
    pos += ins.length;
  }
  if constexpr (M::kLong) {
    for (std::size_t i = pos; i < end; ++i) EXPECT_EQ(plan.trampoline[i], 0xCC);
  } else {
    EXPECT_EQ(pos, plan.trampolineLength) << "nothing after the expected instructions";
  }
}

// Each case planned at the mode's target, with its slot and replacement:
// the moved bytes as the case says, the trampoline entered in the slot, then
// `more` of the plan.
template <typename M, typename More>
void ExpectRelocated(std::span<const PlainCaseOf<typename M::Address>> cases, More more) {
  for (const PlainCaseOf<typename M::Address>& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes padded = Padded<M>(c.code);
    const auto r = M::PlanPlain({M::kTarget, padded}, M::kTarget, M::kReplacement, M::kSlot);
    ASSERT_EQ(r.refusal, Refusal::None);
    EXPECT_EQ(r.plan.trampolineEntry, M::kSlot);
    EXPECT_EQ(r.plan.movedLength, c.moved);
    more(c, r.plan);
  }
}

template <typename M>
struct RefusalCaseOf {
  const char* name;
  Bytes code;
  Refusal refusal;
  typename M::Address slot = M::kSlot;
};

// Each case's code after `before`, at the mode's target (followed by its
// padding when `padded`), planned with the mode's replacement.
template <typename M>
void ExpectRefusals(std::span<const RefusalCaseOf<M>> cases, bool padded, const Bytes& before = {}) {
  for (const RefusalCaseOf<M>& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes code = padded ? Padded<M>(Cat({before, c.code})) : Cat({before, c.code});
    EXPECT_EQ(M::PlanPlain({M::kTarget, code}, M::kTarget, M::kReplacement, c.slot).refusal, c.refusal);
  }
}

struct CalleeCase {
  Bytes callee;
  bool expected;
};

template <typename M>
void ExpectReadsReturnAddress(std::span<const CalleeCase> cases) {
  for (const CalleeCase& c : cases) EXPECT_EQ(M::ReadsReturnAddress(c.callee), c.expected);
}

using Expect = ExpectOf<std::uint32_t>;
using PlainCase = PlainCaseOf<std::uint32_t>;
using RefusalCase = RefusalCaseOf<X86>;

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

TEST(HasHotPatchForm, NeedsMovEdiEdiAfterFiveBytesOfPadding) {
  const FormCase cases[] = {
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
  ExpectHotPatchForms<X86>(cases, {0x55, 0x55, 0x55}, 0x401008, {0x8B, 0xFF, 0x55});
}

TEST(PlanHotPatch, JumpsThroughThePaddingAndKeepsTheEntryCodeAsTrampoline) {
  const std::vector<std::uint8_t> bytes = {0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC,
                                           0xCC, 0xCC, 0xCC, 0x8B, 0xFF, 0x55, 0x8B, 0xEC};
  const std::uint32_t target = 0x40100B;
  const PlanResult r = PlanHotPatch(CodeView{0x401000, bytes}, target, kReplacement);
  ExpectHotPatchPlan<X86>(r, target, kReplacement);
  EXPECT_EQ(r.plan.headOriginal[0], 0x8B);
  EXPECT_LE(r.plan.windowAddress, target);
}

TEST(PlanHotPatch, RefusesAnEntryWhoseTwoBytesStraddleACacheLine) {
  std::vector<std::uint8_t> bytes(0x50, 0xCC);
  bytes[0x3F] = 0x8B;
  bytes[0x40] = 0xFF;
  EXPECT_EQ(PlanHotPatch(CodeView{0x401000, bytes}, 0x40103F, kReplacement).refusal,
            Refusal::NoAtomicStore);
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
  ExpectRelocated<X86>(cases, [](const PlainCase& c, const PatchPlan& plan) {
    EXPECT_EQ(plan.form, PatchForm::Plain);
    if (c.trampoline.size() == 1 && c.trampoline[0].kind == InstructionKind::JumpIndirect) {
      ASSERT_EQ(plan.trampolineLength, 6);
      EXPECT_EQ(std::memcmp(plan.trampoline, c.code.data(), 6), 0);
    } else {
      CheckTrampoline<X86>(c, plan, kTrampoline, plan.trampolineLength);
    }
  });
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
  const auto code = Padded<X86>(Cat({{0x55, 0xE8}, Rel32(kTarget + 6, 0x00300000), {0xC3}}));
  const PlanResult r = PlanPlainPatch(CodeView{kTarget, code}, kTarget, kReplacement, kTrampoline);
  ASSERT_EQ(r.refusal, Refusal::None);
  ASSERT_EQ(r.plan.relocatedCallCount, 1);
  EXPECT_EQ(r.plan.relocatedCalls[0], 0x00300000u);
}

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
  ExpectRefusals<X86>(cases, false);
}

// Code after the moved instructions that comes back into them: a loop whose
// head is the second instruction would land in the jump's rel32 or the int3
// fill. Branches to the entry by a call, and to the first byte after the
// moved ones, are fine.
TEST(PlanPlainPatch, RefusesABranchFurtherOnBackIntoTheReplacedBytes) {
  // xor eax, eax; add eax, [esp+4]; cmp eax, 256; then the branch at +11.
  const Bytes loop = {0x31, 0xC0, 0x03, 0x44, 0x24, 0x04,
                                          0x3D, 0x00, 0x01, 0x00, 0x00};
  const RefusalCase cases[] = {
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
  ExpectRefusals<X86>(cases, true, loop);
}

TEST(PlanPlainPatch, RefusesWhenTheStoreWindowIsNotReadable) {
  // The aligned window starts three bytes before the entry.
  const std::vector<std::uint8_t> code = {0x55, 0x8B, 0xEC, 0x8B, 0x45, 0x08, 0xC3, 0xCC};
  EXPECT_EQ(PlanPlainPatch(CodeView{kTarget + 3, code}, kTarget + 3, kReplacement, kTrampoline).refusal,
            Refusal::Unreadable);
}

TEST(ReadsReturnAddress, RecognisesThePcThunkShape) {
  const CalleeCase cases[] = {
      {{0x8B, 0x1C, 0x24, 0xC3}, true},   // mov ebx, [esp]; ret
      {{0x8B, 0x04, 0x24, 0xC3}, true},   // mov eax, [esp]; ret
      {{0x8B, 0x0C, 0x24, 0xC3}, true},   // mov ecx, [esp]; ret
      {{0x8B, 0x44, 0x24, 0x04}, false},  // mov eax, [esp+4]
      {{0x8B, 0x1C, 0x24, 0x90}, false},
      {{0xB8, 0x07, 0x00, 0x00}, false},
      {{0x8B, 0x1C, 0x24}, false},
  };
  ExpectReadsReturnAddress<X86>(cases);
}

}  // namespace

namespace x64 {
namespace {

using Expect = ExpectOf<Address>;
using PlainCase = PlainCaseOf<Address>;

Address Read64(const std::uint8_t* p) {
  Address v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

const Bytes kLea = {0x48, 0x8D, 0xA4, 0x24, 0, 0, 0, 0};
// As measured under Wine: kernel32's LoadLibraryW (a jump into KernelBase)
// and the padding before it, and KernelBase's own entry.
const Bytes kKernel32Before = {0xFF, 0x25, 0x5E, 0xE3, 0x03, 0x00, 0x66, 0x90,
                               0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90};
const Bytes kKernel32Entry = {0x48, 0x8D, 0xA4, 0x24, 0, 0, 0, 0, 0xFF, 0x25, 0x4E, 0xE3, 0x03, 0x00,
                              0x66, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90};
const Bytes kKernelBaseEntry = {0x48, 0x8D, 0xA4, 0x24, 0, 0, 0, 0, 0x48, 0x83, 0xEC, 0x28,
                                0x31, 0xD2, 0xE8, 0x6D, 0x2D, 0xFF, 0xFF, 0x48, 0x85, 0xC0};

TEST(X64HasHotPatchForm, NeedsLeaRspAfterSixBytesOfPadding) {
  const Bytes ownJump = {0xE9, 0x11, 0x22, 0x33, 0x44};
  const FormCase cases[] = {
      {"kernel32 as measured", kKernel32Before, kKernel32Entry, false, true},
      {"KernelBase as measured", Bytes(16, 0xCC), kKernelBaseEntry, false, true},
      {"six bytes of padding", Cat({{0xC3}, Bytes(6, 0x90)}), kLea, false, true},
      {"five bytes of padding", Cat({{0xC3, 0xC3}, Bytes(5, 0xCC)}), kLea, false, false},
      {"mixed padding", {0x90, 0xCC, 0x90, 0xCC, 0x90, 0xCC}, kLea, false, true},
      {"other first instruction", Bytes(8, 0xCC), {0x48, 0x83, 0xEC, 0x28, 0, 0, 0, 0}, false, false},
      {"lea with a displacement", Bytes(8, 0xCC), {0x48, 0x8D, 0xA4, 0x24, 8, 0, 0, 0}, false, false},
      {"KernelBase's Wer entry: no padding", {0x48, 0x83, 0xC4, 0x38, 0xC3, 0x90},
       {0x53, 0x48, 0x83, 0xEC, 0x30, 0x48, 0x89, 0xD3}, false, false},
      {"patched by someone else", Cat({{0xCC}, ownJump}), kLea, false, false},
      {"our own jump left in the padding", Cat({{0xCC}, ownJump}), kLea, true, true},
      {"already live", Cat({{0xCC}, ownJump}), Cat({{0xEB, 0xF9}, Bytes(kLea.begin() + 2, kLea.end())}),
       true, false},
  };
  ExpectHotPatchForms<X64>(cases, {}, 0x7B60E7B4, kLea);
}

TEST(X64PlanHotPatch, StagesAJumpAndSkipsTheNoOp) {
  const Bytes bytes = Cat({kKernel32Before, kKernel32Entry});
  const Address target = 0x7B60E7B4;
  const CodeView view{target - 16, bytes};
  struct {
    const char* name;
    Address replacement;
    Address slot;
    bool relay;
  } const cases[] = {
      {"replacement within reach", 0x7B700000, 0, false},
      {"far replacement through a relay", 0x140001000, 0x7B5F0040, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PlanResult r = PlanHotPatch(view, target, c.replacement, c.slot);
    ExpectHotPatchPlan<X64>(r, target, c.relay ? c.slot + kRelayOffset : c.replacement);
    EXPECT_EQ(r.plan.windowAddress, target - 4) << "the aligned window";
    if (!c.relay) {
      EXPECT_EQ(r.plan.slot, 0u);
      continue;
    }
    EXPECT_EQ(r.plan.slot, c.slot);
    ASSERT_EQ(r.plan.trampolineLength, kTrampolineSlot);
    const std::uint8_t* relay = r.plan.trampoline + kRelayOffset;
    const Instruction indirect = DecodeInstruction(std::span(relay, 6));
    EXPECT_EQ(indirect.kind, InstructionKind::JumpIndirect);
    EXPECT_EQ(indirect.ripDisplacement, 2);
    EXPECT_EQ(Read64(relay + 8), c.replacement);
  }
  EXPECT_EQ(PlanHotPatch(view, target, 0x140001000, 0).refusal, Refusal::OutOfReach)
      << "a far replacement needs a slot";
}

TEST(X64PlanPlainPatch, RelocatesRipRelativeOperandsAndBranches) {
  const PlainCase cases[] = {
      {"KernelBase's Wer entry", {0x53, 0x48, 0x83, 0xEC, 0x30, 0x48, 0x89, 0xD3, 0xC3}, 5,
       {{InstructionKind::Plain, 0}, {InstructionKind::Plain, 1}, {InstructionKind::JumpRel32, kTarget + 5}}},
      {"mov eax, [rip+x]", Cat({{0x8B, 0x05}, Rel32(kTarget + 6, 0x7B090000), {0xC3}}), 6,
       {{InstructionKind::Plain, 0, 0x7B090000}, {InstructionKind::JumpRel32, kTarget + 6}}},
      {"test byte [rip+x], 1 with its immediate after the displacement",
       Cat({{0xF6, 0x05}, Rel32(kTarget + 7, 0x7B0860F8), {0x01, 0xC3}}), 7,
       {{InstructionKind::Plain, 0, 0x7B0860F8}, {InstructionKind::JumpRel32, kTarget + 7}}},
      {"jmp [rip+x] into KernelBase", Cat({{0xFF, 0x25}, Rel32(kTarget + 6, 0x7B04CB20), {0x66, 0x90}}), 6,
       {{InstructionKind::JumpIndirect, 0, 0x7B04CB20}}},
      {"call [rip+x] first", Cat({{0xFF, 0x15}, Rel32(kTarget + 6, 0x7B04CB20), {0xC3}}), 6,
       {{InstructionKind::CallIndirect, 0, 0x7B04CB20}, {InstructionKind::JumpRel32, kTarget + 6}}},
      {"call rel32 first", Cat({{0xE8}, Rel32(kTarget + 5, 0x7B000100), {0xC3}}), 5,
       {{InstructionKind::CallRel32, 0x7B000100}, {InstructionKind::JumpRel32, kTarget + 5}}},
      {"jcc rel8 widened", {0x85, 0xC9, 0x74, 0x0D, 0x8D, 0x41, 0x07, 0xC3}, 7,
       {{InstructionKind::Plain, 0}, {InstructionKind::CondJumpRel32, kTarget + 17},
        {InstructionKind::Plain, 4}, {InstructionKind::JumpRel32, kTarget + 7}}},
      {"jmp rel8 widened", {0x31, 0xC0, 0x90, 0x90, 0xEB, 0x20}, 6,
       {{InstructionKind::Plain, 0}, {InstructionKind::Plain, 2}, {InstructionKind::Plain, 3},
        {InstructionKind::JumpRel32, kTarget + 0x26}}},
  };
  ExpectRelocated<X64>(cases, [](const PlainCase& c, const PatchPlan& plan) {
    EXPECT_EQ(plan.slot, kSlot);
    CheckTrampoline<X64>(c, plan, kSlot, kRelayOffset);
    // The entry jumps to the relay, which holds the far replacement.
    const Instruction jump = DecodeInstruction(std::span(plan.headPatched, 5));
    ASSERT_EQ(jump.kind, InstructionKind::JumpRel32);
    EXPECT_EQ(Destination(kTarget, jump), kSlot + kRelayOffset);
    EXPECT_EQ(Read64(plan.trampoline + kRelayOffset + 8), kFarReplacement);
    EXPECT_EQ(plan.trampolineLength, kTrampolineSlot);
  });
}

TEST(X64PlanPlainPatch, NearReplacementNeedsNoRelay) {
  const Bytes code = Padded<X64>({0x53, 0x48, 0x83, 0xEC, 0x30, 0xC3});
  const PlanResult r = PlanPlainPatch(CodeView{kTarget, code}, kTarget, 0x7B900000, kSlot);
  ASSERT_EQ(r.refusal, Refusal::None);
  const Instruction jump = DecodeInstruction(std::span(r.plan.headPatched, 5));
  EXPECT_EQ(Destination(kTarget, jump), 0x7B900000u);
  EXPECT_EQ(r.plan.trampolineLength, 1 + 4 + 5) << "push, sub and the jump back; no relay";
}

// The trampoline's unwind data describes what the moved instructions do to
// the stack, latest first, so that an exception out of a moved call unwinds
// through the trampoline into the replacement that called it.
TEST(X64PlanPlainPatch, UnwindDataDescribesTheMovedPushesAndAllocations) {
  struct {
    const char* name;
    Bytes code;
    // The UNWIND_INFO. Its prolog (the second byte) is all it covers: past
    // the prolog an unwinder takes the jump back for a tail call's epilog.
    Bytes unwind;
    std::size_t extent;      // bytes of the trampoline it covers
  } const cases[] = {
      // push rbx; call [rip+1]: one push before the call.
      {"push, then an indirect call", {0x53, 0xFF, 0x15, 1, 0, 0, 0},
       {0x01, 12, 1, 0, 1, 0x30, 0, 0}, 1 + 6 + 5},
      // push rbp; push rbx; sub rsp, 0x28
      {"two pushes and a small allocation", {0x55, 0x53, 0x48, 0x83, 0xEC, 0x28},
       {0x01, 11, 3, 0, 6, 0x42, 2, 0x30, 1, 0x50, 0, 0}, 6 + 5},
      // sub rsp, 0x1000: the large allocation's size in eighths follows it.
      {"a large allocation", {0x48, 0x81, 0xEC, 0x00, 0x10, 0x00, 0x00},
       {0x01, 12, 2, 0, 7, 0x01, 0x00, 0x02}, 7 + 5},
      // lea rsp, [rsp-0x88] and lea rsp, [rsp-0x28]: allocations too.
      {"an allocation by lea", {0x48, 0x8D, 0xA4, 0x24, 0x78, 0xFF, 0xFF, 0xFF},
       {0x01, 13, 2, 0, 8, 0x01, 0x11, 0x00}, 8 + 5},
      {"a small allocation by lea", {0x48, 0x8D, 0x64, 0x24, 0xD8}, {0x01, 10, 1, 0, 5, 0x42, 0, 0}, 5 + 5},
      // mov [rsp+8], ebx; push rdi: the store leaves the stack alone.
      {"a home-space store, then a push", {0x89, 0x5C, 0x24, 0x08, 0x57},
       {0x01, 10, 1, 0, 5, 0x70, 0, 0}, 5 + 5},
      // and rsp, -16: unknown to the unwind codes; not covered from there.
      {"a realignment first", {0x48, 0x83, 0xE4, 0xF0, 0x55}, {0x01, 0, 0, 0}, 0},
      // sub rsp, 0x28; cmp dword [rip+0x100], 0: the comparison leaves the stack alone.
      {"an allocation, then a comparison", {0x48, 0x83, 0xEC, 0x28, 0x83, 0x3D, 0, 1, 0, 0, 0},
       {0x01, 16, 1, 0, 4, 0x42, 0, 0}, 4 + 7 + 5},
      // endbr64; push rbx
      {"endbr64, then a push", {0xF3, 0x0F, 0x1E, 0xFA, 0x53}, {0x01, 10, 1, 0, 5, 0x30, 0, 0}, 5 + 5},
      // push rbp; mov rbp, rsp; and rsp, -16: rbp holds the frame (UWOP_SET_FPREG,
      // frame register rbp), so the realignment after it needs no code.
      {"a frame, then a realignment", {0x55, 0x48, 0x89, 0xE5, 0x48, 0x83, 0xE4, 0xF0},
       {0x01, 13, 2, 0x05, 4, 0x03, 1, 0x50}, 8 + 5},
      // push rbp; lea rbp, [rsp+0x20]
      {"a frame at an offset", {0x55, 0x48, 0x8D, 0x6C, 0x24, 0x20}, {0x01, 11, 2, 0x25, 6, 0x03, 1, 0x50}, 6 + 5},
      // push rbp; lea rbp, [rsp-0x10]: a frame below rsp is none the codes can say,
      // and rbp written before it holds a frame changes nothing they say.
      {"a frame below the stack pointer", {0x55, 0x48, 0x8D, 0x6C, 0x24, 0xF0}, {0x01, 11, 1, 0, 1, 0x50, 0, 0},
       6 + 5},
      // push rbp; mov rbp, rsp; mov rbp, rax: the frame register changed is not covered.
      {"a frame, then rbp written", {0x55, 0x48, 0x89, 0xE5, 0x48, 0x89, 0xC5},
       {0x01, 4, 2, 0x05, 4, 0x03, 1, 0x50}, 4},
      // push rbx; pop rbx
      {"a push, then a pop", {0x53, 0x5B, 0xB8, 0, 0, 0, 0}, {0x01, 1, 1, 0, 1, 0x30, 0, 0}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes padded = Padded<X64>(c.code);
    const PlanResult r = PlanPlainPatch(CodeView{kTarget, padded}, kTarget, kFarReplacement, kSlot);
    ASSERT_EQ(r.refusal, Refusal::None);
    EXPECT_EQ(Bytes(r.plan.unwind, r.plan.unwind + r.plan.unwindLength), c.unwind);
    EXPECT_EQ(r.plan.unwindExtent, c.extent);
  }
}

// After a push, each instruction of the table is moved with it: one that
// leaves rsp alone keeps the whole trampoline covered, one that may write it
// ends the cover there.
TEST(X64PlanPlainPatch, UnwindDataGoesOnPastWhatLeavesTheStackPointerAlone) {
  struct {
    const char* name;
    Bytes instruction;
    bool writesRsp;
  } const cases[] = {
      {"cmp dword [rip+0x100], 0", {0x83, 0x3D, 0x00, 0x01, 0x00, 0x00, 0x00}, false},
      {"movzx eax, byte [rcx]", {0x0F, 0xB6, 0x01}, false},
      {"mov dword [rsp+0x20], 0", {0xC7, 0x44, 0x24, 0x20, 0, 0, 0, 0}, false},
      {"movups xmm0, [rcx]", {0x0F, 0x10, 0x01}, false},
      {"movups xmm4, [rsp+0x10]", {0x0F, 0x10, 0x64, 0x24, 0x10}, false},
      {"endbr64", {0xF3, 0x0F, 0x1E, 0xFA}, false},
      {"mov rax, rsp", {0x48, 0x89, 0xE0}, false},
      {"lea rax, [rsp+8]", {0x48, 0x8D, 0x44, 0x24, 0x08}, false},
      {"cmp rsp, rax", {0x48, 0x39, 0xC4}, false},
      {"cmp qword [rsp+8], 0", {0x48, 0x83, 0x7C, 0x24, 0x08, 0x00}, false},
      {"vmovdqu ymm4, [rsp]", {0xC5, 0xFE, 0x6F, 0x24, 0x24}, false},
      {"xor r12d, r12d", {0x45, 0x31, 0xE4}, false},
      {"mov r12, rsp", {0x49, 0x89, 0xE4}, false},
      {"movd eax, xmm4", {0x66, 0x0F, 0x7E, 0xE0}, false},
      {"lfence", {0x0F, 0xAE, 0xE8}, false},
      {"xsave [rsp+0x20]", {0x0F, 0xAE, 0x64, 0x24, 0x20}, false},
      {"rdfsbase rsp", {0xF3, 0x48, 0x0F, 0xAE, 0xC4}, true},
      {"and rsp, -16", {0x48, 0x83, 0xE4, 0xF0}, true},
      {"mov rsp, rax", {0x48, 0x89, 0xC4}, true},
      {"lea rsp, [rax+8]", {0x48, 0x8D, 0x60, 0x08}, true},
      {"lea rsp, [rsp+0x28]", {0x48, 0x8D, 0x64, 0x24, 0x28}, true},
      {"add rsp, 8", {0x48, 0x83, 0xC4, 0x08}, true},
      {"pop rax", {0x58}, true},
      {"xchg rsp, rax", {0x48, 0x94}, true},
      {"mov esp, 16", {0xBC, 0x10, 0, 0, 0}, true},
      {"movd esp, xmm0", {0x66, 0x0F, 0x7E, 0xC4}, true},
      {"andn rsp, rax, rbx", {0xC4, 0xE2, 0xF8, 0xF2, 0xE3}, true},
      {"blsr rsp, rax", {0xC4, 0xE2, 0xD8, 0xF3, 0xC8}, true},
      {"leave", {0xC9}, true},
      {"mov spl, 1", {0x40, 0xB4, 0x01}, true},
      {"setne spl", {0x40, 0x0F, 0x95, 0xC4}, true},
      {"push 1: not described", {0x6A, 0x01}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // push rbx; the instruction; mov eax, 0
    const Bytes padded = Padded<X64>(Cat({{0x53}, c.instruction, {0xB8, 0, 0, 0, 0}}));
    const PlanResult r = PlanPlainPatch(CodeView{kTarget, padded}, kTarget, kFarReplacement, kSlot);
    ASSERT_EQ(r.refusal, Refusal::None);
    const std::size_t code = r.plan.movedLength + 5;
    EXPECT_EQ(r.plan.unwindExtent, c.writesRsp ? 1 : code);
  }
}

TEST(X64PlanPlainPatch, RefusesWhatItCannotMoveOrReach) {
  const RefusalCaseOf<X64> cases[] = {
      {"returns within five bytes, code after", {0x31, 0xC0, 0xC3, 0x55, 0x48}, Refusal::TooShort},
      {"someone else's short jump", {0xEB, 0x05, 0x55, 0x48, 0x89, 0xE5}, Refusal::ForeignJump},
      {"short backward jump into the moved bytes", {0x31, 0xC0, 0xFF, 0xC0, 0x75, 0xFC, 0xC3},
       Refusal::BranchIntoMovedBytes},
      {"jump to itself", {0xE9, 0xFB, 0xFF, 0xFF, 0xFF}, Refusal::BranchIntoMovedBytes},
      {"RIP-relative operand inside the moved bytes", {0x48, 0x8D, 0x05, 0xF9, 0xFF, 0xFF, 0xFF},
       Refusal::BranchIntoMovedBytes},
      {"jrcxz", {0xE3, 0x10, 0x90, 0x90, 0x90, 0x90}, Refusal::UnknownInstruction},
      {"loopne", {0xE0, 0x10, 0x90, 0x90, 0x90, 0x90}, Refusal::UnknownInstruction},
      {"call to the next instruction", {0xE8, 0, 0, 0, 0, 0x58}, Refusal::ReadsReturnAddress},
      {"call after a stack realignment", Cat({{0x48, 0x83, 0xE4, 0xF0, 0xE8}, Rel32(kTarget + 9, 0x7B000100)}),
       Refusal::CallAfterMovedCode},
      {"indirect call after a push imm", {0x6A, 0x01, 0xFF, 0x15, 1, 0, 0, 0}, Refusal::CallAfterMovedCode},
      // A thread inside the callee of a call made before the patch would
      // return into the jump.
      {"call through a register, then more", {0xFF, 0xD2, 0x48, 0x8D, 0x41, 0x07, 0xC3},
       Refusal::ReturnIntoMovedBytes},
      {"push, call through a register, pop", {0x53, 0xFF, 0xD0, 0x5B, 0xC3}, Refusal::ReturnIntoMovedBytes},
      // The slot, where the case gives one: the mode's otherwise.
      {"no slot", {0x53, 0x48, 0x83, 0xEC, 0x30}, Refusal::OutOfReach, 0},
      {"slot beyond rel32 reach", {0x53, 0x48, 0x83, 0xEC, 0x30}, Refusal::OutOfReach, kTarget + 0x90000000},
      {"RIP-relative operand beyond reach of the slot",
       Cat({{0x8B, 0x05}, Rel32(kTarget + 6, kTarget - 0x70000000), {0xC3}}), Refusal::OutOfReach,
       kTarget + 0x10000000},
  };
  ExpectRefusals<X64>(cases, true);
}

// Code after the moved instructions that comes back into them: a loop whose
// head is the second instruction would land in the jump's rel32 or the int3
// fill; so would an operand read there. A call of the entry, its address
// taken, and a branch to the first byte after the moved ones are fine.
TEST(X64PlanPlainPatch, RefusesABranchFurtherOnBackIntoTheReplacedBytes) {
  // xor eax, eax; add eax, ecx; xchg ax, ax; cmp eax, 256; then at +11:
  const Bytes loop = {0x31, 0xC0, 0x01, 0xC8, 0x66, 0x90, 0x3D, 0x00, 0x01, 0x00, 0x00};
  const RefusalCaseOf<X64> cases[] = {
      {"jl to the second instruction", {0x7C, 0xF5, 0xC3}, Refusal::BranchIntoMovedBytes},
      {"near jl to the second instruction", {0x0F, 0x8C, 0xF1, 0xFF, 0xFF, 0xFF, 0xC3},
       Refusal::BranchIntoMovedBytes},
      {"jmp to the entry", {0xEB, 0xF3, 0xC3}, Refusal::BranchIntoMovedBytes},
      {"branch after a return", {0xC3, 0x7C, 0xF4, 0xC3}, Refusal::BranchIntoMovedBytes},
      {"RIP-relative read of the second instruction", {0x8B, 0x05, 0xF1, 0xFF, 0xFF, 0xFF, 0xC3},
       Refusal::BranchIntoMovedBytes},
      {"call of the entry itself", {0xE8, 0xF0, 0xFF, 0xFF, 0xFF, 0xC3}, Refusal::None},
      {"address of the entry taken", {0x48, 0x8D, 0x05, 0xEE, 0xFF, 0xFF, 0xFF, 0xC3}, Refusal::None},
      {"jl to the first byte after the moved ones", {0x7C, 0xF9, 0xC3}, Refusal::None},
  };
  ExpectRefusals<X64>(cases, true, loop);
}

TEST(X64SlotInReach, KeepsSlotsWellInsideRel32Reach) {
  EXPECT_TRUE(SlotInReach(0x7B000000, 0x7B100000));
  EXPECT_TRUE(SlotInReach(0x7B000000, 0x10000));
  EXPECT_TRUE(SlotInReach(0x140000000, 0x140000000 + kSlotReach - kTrampolineSlot));
  EXPECT_FALSE(SlotInReach(0x140000000, 0x140000000 + kSlotReach));
  EXPECT_FALSE(SlotInReach(0x140000000, 0x10000));
  EXPECT_FALSE(SlotInReach(0x300000000000, 0x140000000));
}

TEST(X64ReadsReturnAddress, RecognisesTheThunkShape) {
  const CalleeCase cases[] = {
      {{0x48, 0x8B, 0x04, 0x24, 0xC3}, true},   // mov rax, [rsp]; ret
      {{0x4C, 0x8B, 0x1C, 0x24, 0xC3}, true},   // mov r11, [rsp]; ret
      {{0x48, 0x8B, 0x44, 0x24, 0x08}, false},  // mov rax, [rsp+8]
      {{0x48, 0x8B, 0x04, 0x24, 0x90}, false},
      {{0x48, 0x8B, 0x04, 0x24}, false},
  };
  ExpectReadsReturnAddress<X64>(cases);
}

}  // namespace
}  // namespace x64
}  // namespace intercept
