// The x86-64 planner: the bytes, trampolines, relays and unwind data of every
// form, and its refusals, computed from views the tests build.
#include "intercept/x64/patch_plan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "intercept/x64/decode.h"

namespace intercept::x64 {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Rel32(Address next, Address to) {
  const auto rel = static_cast<std::uint32_t>(to - next);
  return {static_cast<std::uint8_t>(rel), static_cast<std::uint8_t>(rel >> 8),
          static_cast<std::uint8_t>(rel >> 16), static_cast<std::uint8_t>(rel >> 24)};
}

Address Destination(Address at, const Instruction& ins) {
  return at + ins.length + static_cast<Address>(std::int64_t{ins.displacement});
}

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

struct FormCase {
  const char* name;
  Bytes before;  // the bytes just before the entry
  Bytes entry;
  bool own;
  bool expected;
};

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
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = Cat({c.before, c.entry});
    const Address base = 0x7B60E7B4 - c.before.size();
    const CodeView view{base, bytes};
    EXPECT_EQ(HasHotPatchForm(view, 0x7B60E7B4, c.own ? ownJump.data() : nullptr), c.expected);
  }
  const CodeView cut{0x7B60E7B0, kLea};
  EXPECT_FALSE(HasHotPatchForm(cut, 0x7B60E7B0)) << "padding outside the readable code";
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
    ASSERT_EQ(r.refusal, Refusal::None);
    EXPECT_EQ(r.plan.form, PatchForm::HotPatch);
    EXPECT_EQ(r.plan.trampolineEntry, target + 8);
    EXPECT_EQ(r.plan.stagingAddress, target - 5);
    const Instruction jump = DecodeInstruction(std::span(r.plan.stagingPatched, 5));
    ASSERT_EQ(jump.kind, InstructionKind::JumpRel32);
    ASSERT_EQ(r.plan.headLength, 2);
    EXPECT_EQ(r.plan.headPatched[0], 0xEB);
    EXPECT_EQ(r.plan.headPatched[1], 0xF9);
    EXPECT_EQ(r.plan.windowAddress, target - 4) << "the aligned window";
    EXPECT_EQ(r.plan.tailLength, 0);
    if (!c.relay) {
      EXPECT_EQ(Destination(target - 5, jump), c.replacement);
      EXPECT_EQ(r.plan.slot, 0u);
      continue;
    }
    EXPECT_EQ(r.plan.slot, c.slot);
    EXPECT_EQ(Destination(target - 5, jump), c.slot + kRelayOffset);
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

constexpr Address kTarget = 0x7B015B40;
constexpr Address kSlot = 0x7B7F0000;       // 8 MB above the target
constexpr Address kFarReplacement = 0x140001000;

Bytes Padded(Bytes code) {
  code.resize(code.size() + 24, 0xCC);
  return code;
}

// Decodes the trampoline and checks each moved instruction: copied, with a
// RIP-relative operand re-aimed at what it addressed, or a branch re-encoded
// in its long form to the same destination; then the jump back.
struct Expect {
  InstructionKind kind;
  Address value;  // Plain: offset in the original code; else the destination
  Address rip = 0;  // Plain with a RIP-relative operand: what it addresses
};

struct PlainCase {
  const char* name;
  Bytes code;
  int moved;
  std::vector<Expect> trampoline;
};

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
  for (const PlainCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes padded = Padded(c.code);
    const PlanResult r = PlanPlainPatch(CodeView{kTarget, padded}, kTarget, kFarReplacement, kSlot);
    ASSERT_EQ(r.refusal, Refusal::None);
    EXPECT_EQ(r.plan.trampolineEntry, kSlot);
    EXPECT_EQ(r.plan.slot, kSlot);
    EXPECT_EQ(r.plan.movedLength, c.moved);
    std::size_t pos = 0;
    for (const Expect& e : c.trampoline) {
      const Instruction ins = DecodeInstruction(std::span(r.plan.trampoline + pos, kRelayOffset - pos));
      const Address here = kSlot + pos;
      ASSERT_EQ(ins.kind, e.kind) << "at trampoline offset " << pos;
      if (e.kind == InstructionKind::Plain || e.kind == InstructionKind::JumpIndirect ||
          e.kind == InstructionKind::CallIndirect) {
        const Instruction original = DecodeInstruction(std::span(c.code).subspan(e.value));
        ASSERT_EQ(ins.length, original.length);
        if (e.rip != 0) {
          EXPECT_EQ(here + ins.length + static_cast<Address>(std::int64_t{ins.ripDisplacement}), e.rip);
          EXPECT_EQ(std::memcmp(r.plan.trampoline + pos, c.code.data() + e.value, ins.ripOffset), 0);
          EXPECT_EQ(std::memcmp(r.plan.trampoline + pos + ins.ripOffset + 4,
                                c.code.data() + e.value + ins.ripOffset + 4, ins.length - ins.ripOffset - 4),
                    0);
        } else {
          EXPECT_EQ(std::memcmp(r.plan.trampoline + pos, c.code.data() + e.value, ins.length), 0);
        }
      } else {
        EXPECT_EQ(Destination(here, ins), e.value);
      }
      pos += ins.length;
    }
    for (std::size_t i = pos; i < kRelayOffset; ++i) EXPECT_EQ(r.plan.trampoline[i], 0xCC);
    // The entry jumps to the relay, which holds the far replacement.
    const Instruction jump = DecodeInstruction(std::span(r.plan.headPatched, 5));
    ASSERT_EQ(jump.kind, InstructionKind::JumpRel32);
    EXPECT_EQ(Destination(kTarget, jump), kSlot + kRelayOffset);
    EXPECT_EQ(Read64(r.plan.trampoline + kRelayOffset + 8), kFarReplacement);
    EXPECT_EQ(r.plan.trampolineLength, kTrampolineSlot);
  }
}

TEST(X64PlanPlainPatch, NearReplacementNeedsNoRelay) {
  const Bytes code = Padded({0x53, 0x48, 0x83, 0xEC, 0x30, 0xC3});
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
    const Bytes padded = Padded(c.code);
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
    const Bytes padded = Padded(Cat({{0x53}, c.instruction, {0xB8, 0, 0, 0, 0}}));
    const PlanResult r = PlanPlainPatch(CodeView{kTarget, padded}, kTarget, kFarReplacement, kSlot);
    ASSERT_EQ(r.refusal, Refusal::None);
    const std::size_t code = r.plan.movedLength + 5;
    EXPECT_EQ(r.plan.unwindExtent, c.writesRsp ? 1 : code);
  }
}

TEST(X64PlanPlainPatch, RefusesWhatItCannotMoveOrReach) {
  struct {
    const char* name;
    Bytes code;
    Address slot;
    Refusal refusal;
  } const cases[] = {
      {"returns within five bytes, code after", {0x31, 0xC0, 0xC3, 0x55, 0x48}, kSlot, Refusal::TooShort},
      {"someone else's short jump", {0xEB, 0x05, 0x55, 0x48, 0x89, 0xE5}, kSlot, Refusal::ForeignJump},
      {"short backward jump into the moved bytes", {0x31, 0xC0, 0xFF, 0xC0, 0x75, 0xFC, 0xC3}, kSlot,
       Refusal::BranchIntoMovedBytes},
      {"jump to itself", {0xE9, 0xFB, 0xFF, 0xFF, 0xFF}, kSlot, Refusal::BranchIntoMovedBytes},
      {"RIP-relative operand inside the moved bytes", {0x48, 0x8D, 0x05, 0xF9, 0xFF, 0xFF, 0xFF}, kSlot,
       Refusal::BranchIntoMovedBytes},
      {"jrcxz", {0xE3, 0x10, 0x90, 0x90, 0x90, 0x90}, kSlot, Refusal::UnknownInstruction},
      {"loopne", {0xE0, 0x10, 0x90, 0x90, 0x90, 0x90}, kSlot, Refusal::UnknownInstruction},
      {"call to the next instruction", {0xE8, 0, 0, 0, 0, 0x58}, kSlot, Refusal::ReadsReturnAddress},
      {"call after a stack realignment", Cat({{0x48, 0x83, 0xE4, 0xF0, 0xE8}, Rel32(kTarget + 9, 0x7B000100)}),
       kSlot, Refusal::CallAfterMovedCode},
      {"indirect call after a push imm", {0x6A, 0x01, 0xFF, 0x15, 1, 0, 0, 0}, kSlot,
       Refusal::CallAfterMovedCode},
      // A thread inside the callee of a call made before the patch would
      // return into the jump.
      {"call through a register, then more", {0xFF, 0xD2, 0x48, 0x8D, 0x41, 0x07, 0xC3}, kSlot,
       Refusal::ReturnIntoMovedBytes},
      {"push, call through a register, pop", {0x53, 0xFF, 0xD0, 0x5B, 0xC3}, kSlot,
       Refusal::ReturnIntoMovedBytes},
      {"no slot", {0x53, 0x48, 0x83, 0xEC, 0x30}, 0, Refusal::OutOfReach},
      {"slot beyond rel32 reach", {0x53, 0x48, 0x83, 0xEC, 0x30}, kTarget + 0x90000000, Refusal::OutOfReach},
      {"RIP-relative operand beyond reach of the slot",
       Cat({{0x8B, 0x05}, Rel32(kTarget + 6, kTarget - 0x70000000), {0xC3}}), kTarget + 0x10000000,
       Refusal::OutOfReach},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes padded = Padded(c.code);
    EXPECT_EQ(PlanPlainPatch(CodeView{kTarget, padded}, kTarget, kFarReplacement, c.slot).refusal, c.refusal);
  }
}

// Code after the moved instructions that comes back into them: a loop whose
// head is the second instruction would land in the jump's rel32 or the int3
// fill; so would an operand read there. A call of the entry, its address
// taken, and a branch to the first byte after the moved ones are fine.
TEST(X64PlanPlainPatch, RefusesABranchFurtherOnBackIntoTheReplacedBytes) {
  // xor eax, eax; add eax, ecx; xchg ax, ax; cmp eax, 256; then at +11:
  const Bytes loop = {0x31, 0xC0, 0x01, 0xC8, 0x66, 0x90, 0x3D, 0x00, 0x01, 0x00, 0x00};
  struct {
    const char* name;
    Bytes code;  // at +11
    Refusal refusal;
  } const cases[] = {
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes padded = Padded(Cat({loop, c.code}));
    EXPECT_EQ(PlanPlainPatch(CodeView{kTarget, padded}, kTarget, kFarReplacement, kSlot).refusal,
              c.refusal);
  }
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
  EXPECT_TRUE(ReadsReturnAddress(Bytes{0x48, 0x8B, 0x04, 0x24, 0xC3}));   // mov rax, [rsp]; ret
  EXPECT_TRUE(ReadsReturnAddress(Bytes{0x4C, 0x8B, 0x1C, 0x24, 0xC3}));   // mov r11, [rsp]; ret
  EXPECT_FALSE(ReadsReturnAddress(Bytes{0x48, 0x8B, 0x44, 0x24, 0x08}));  // mov rax, [rsp+8]
  EXPECT_FALSE(ReadsReturnAddress(Bytes{0x48, 0x8B, 0x04, 0x24, 0x90}));
  EXPECT_FALSE(ReadsReturnAddress(Bytes{0x48, 0x8B, 0x04, 0x24}));
}

}  // namespace
}  // namespace intercept::x64
