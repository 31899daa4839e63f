// Diversions of AArch64 entry code in this process: the trampoline's own
// function table entry, which lets an unwinder that meets a thread inside a
// trampoline get back out of it.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>

#include "../code_buffer.h"
#include "../one_step.h"
#include "intercept/diagnosis.h"
#include "intercept/intercept.h"

namespace {

using namespace intercept_test;
using Fn = int (*)(int);

PVOID real = nullptr;
int Replacement(int x) { return reinterpret_cast<Fn>(real)(x) + 1000; }

LONG AttachOrDetach(bool attach) { return TransactOne(attach, &real, reinterpret_cast<PVOID>(Replacement)); }

// stp x29, x30, [sp, #-16]!; mov x29, sp; add w0, w0, #7;
// ldp x29, x30, [sp], #16; ret
const Bytes kSavesFrame = Words({0xA9BF7BFD, 0x910003FD, 0x11001C00, 0xA8C17BFD, 0xD65F03C0});

// A thread stopped in the trampoline after the moved store: the unwinder
// finds the trampoline's entry and undoes the store, back to the caller.
TEST(InterceptArm64, ATrampolineUnwindsWhatItsMovedInstructionsDid) {
  CodeBuffer code;
  ASSERT_TRUE(code.Valid());
  code.Put(0x100, kSavesFrame);
  real = code.At(0x100);
  ASSERT_EQ(AttachOrDetach(true), NO_ERROR);
  const intercept::AttachReport report = intercept::LastAttachReport();
  EXPECT_EQ(report.outcome, intercept::AttachOutcome::OneInstruction);
  EXPECT_EQ(reinterpret_cast<Fn>(code.At(0x100))(5), 1012);

  const auto trampoline = reinterpret_cast<DWORD64>(real);
  DWORD64 base = 0;
  PRUNTIME_FUNCTION entry = RtlLookupFunctionEntry(trampoline + 4, &base, nullptr);
  ASSERT_NE(entry, nullptr) << "no function table covers the trampoline";
  EXPECT_EQ(base + entry->BeginAddress, trampoline);

  // The frame the moved store wrote: the caller's x29 and x30.
  alignas(16) DWORD64 stack[8] = {};
  stack[2] = 0x1111222233334444;  // x29
  stack[3] = 0x5555666677778888;  // x30
  CONTEXT context = {};
  context.ContextFlags = CONTEXT_FULL;
  context.Sp = reinterpret_cast<DWORD64>(&stack[2]);
  context.Fp = 0xBAD;
  context.Lr = 0xBAD;
  context.Pc = trampoline + 4;
  PVOID handlerData = nullptr;
  DWORD64 establisher = 0;
  RtlVirtualUnwind(UNW_FLAG_NHANDLER, base, context.Pc, entry, &context, &handlerData, &establisher, nullptr);
  EXPECT_EQ(context.Sp, reinterpret_cast<DWORD64>(&stack[4]));
  EXPECT_EQ(context.Fp, stack[2]);
  EXPECT_EQ(context.Pc, stack[3]);

  // At the trampoline's first instruction nothing has run yet: a leaf.
  std::memset(&context, 0, sizeof context);
  context.ContextFlags = CONTEXT_FULL;
  context.Sp = reinterpret_cast<DWORD64>(&stack[2]);
  context.Lr = 0x5555666677778888;
  context.Pc = trampoline;
  entry = RtlLookupFunctionEntry(trampoline, &base, nullptr);
  ASSERT_NE(entry, nullptr);
  RtlVirtualUnwind(UNW_FLAG_NHANDLER, base, context.Pc, entry, &context, &handlerData, &establisher, nullptr);
  EXPECT_EQ(context.Sp, reinterpret_cast<DWORD64>(&stack[2]));
  EXPECT_EQ(context.Pc, 0x5555666677778888u);

  ASSERT_EQ(AttachOrDetach(false), NO_ERROR);
  EXPECT_EQ(code.Read(0x100, kSavesFrame.size()), kSavesFrame);
  EXPECT_EQ(reinterpret_cast<Fn>(code.At(0x100))(5), 12);
}

[[gnu::noinline]] int ThrowSeven(int) { throw 7; }

// An exception thrown below a diverted function reaches the code above it:
// through the replacement and the trampoline's branch back into the entry,
// whose own table describes its frame as the moved store left it.
TEST(InterceptArm64, AnExceptionBelowADivertedFunctionIsCaughtAboveIt) {
  real = reinterpret_cast<PVOID>(&ThrowSeven);
  ASSERT_EQ(AttachOrDetach(true), NO_ERROR);
  int caught = 0;
  try {
    reinterpret_cast<Fn>(reinterpret_cast<PVOID>(&ThrowSeven))(1);
  } catch (int value) {
    caught = value;
  }
  EXPECT_EQ(caught, 7);
  ASSERT_EQ(AttachOrDetach(false), NO_ERROR);
}

// No memory can be had within `b` reach of the entry: the first
// instruction cannot move alone, and the absolute branch over four takes a
// slot anywhere, at every attach.
TEST(InterceptArm64, WithNoMemoryNearTheAbsoluteBranchTakesASlotAnywhere) {
  constexpr std::uintptr_t kAt = 0x200000000000;
  constexpr std::uintptr_t kReach = std::uintptr_t{1} << 27;
  constexpr std::uintptr_t kGranule = 0x10000;
  CodeBuffer code(false, kAt);
  if (!code.Valid() || code.AddressAt(0) != kAt) GTEST_SKIP() << "no memory at " << kAt;
  void* below = VirtualAlloc(reinterpret_cast<void*>(kAt - kReach - kGranule), kReach + kGranule, MEM_RESERVE,
                             PAGE_NOACCESS);
  void* above = VirtualAlloc(reinterpret_cast<void*>(kAt + kGranule), kReach + kGranule, MEM_RESERVE,
                             PAGE_NOACCESS);
  if (below == nullptr || above == nullptr) {
    if (below != nullptr) VirtualFree(below, 0, MEM_RELEASE);
    if (above != nullptr) VirtualFree(above, 0, MEM_RELEASE);
    GTEST_SKIP() << "the memory around " << kAt << " is taken";
  }
  // adrp x9, the cell's page; ldr w9, [x9]; add w0, w0, w9; ret
  code.Put(0x1000, {0x07, 0, 0, 0});
  code.Put(0x100, Words({0xB0000009, 0xB9400129, 0x0B090000, 0xD65F03C0}));
  const auto entry = reinterpret_cast<Fn>(code.At(0x100));
  PVOID firstTrampoline = nullptr;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    real = code.At(0x100);
    ASSERT_EQ(AttachOrDetach(true), NO_ERROR);
    EXPECT_EQ(intercept::LastAttachReport().outcome, intercept::AttachOutcome::SeveralInstructions);
    // Each attach again keeps the first one's slot, which a thread may still
    // be running.
    if (round == 0) firstTrampoline = real;
    EXPECT_EQ(real, firstTrampoline);
    EXPECT_EQ(entry(5), 1012);
    ASSERT_EQ(AttachOrDetach(false), NO_ERROR);
    EXPECT_EQ(entry(5), 12);
  }
  VirtualFree(below, 0, MEM_RELEASE);
  VirtualFree(above, 0, MEM_RELEASE);
}

// Another engine's `b` first, to its absolute branch (ldr x16, #8; br x16;
// and the address of its hook, which adds 7), and no memory within `b` reach
// of the entry: the several-instruction form would cut the `b` off, so the
// absolute branch it leads to is diverted, where memory is near. Both hooks
// run, and the entry keeps the other engine's `b`.
TEST(InterceptArm64, AnotherEnginesBranchIsFollowedWhereTheEntryHasNoMemoryNear) {
  constexpr std::uintptr_t kAt = 0x210000000000;
  constexpr std::uintptr_t kReach = std::uintptr_t{1} << 27;
  constexpr std::uintptr_t kGranule = 0x10000;
  constexpr std::uintptr_t kStub = kAt + 0x6000000;
  CodeBuffer code(false, kAt);
  CodeBuffer stub(false, kStub);
  if (!code.Valid() || code.AddressAt(0) != kAt || !stub.Valid() || stub.AddressAt(0) != kStub) {
    GTEST_SKIP() << "no memory at " << kAt;
  }
  void* reserved[3] = {
      VirtualAlloc(reinterpret_cast<void*>(kAt - kReach - kGranule), kReach + kGranule, MEM_RESERVE, PAGE_NOACCESS),
      VirtualAlloc(reinterpret_cast<void*>(kAt + kGranule), kStub - kAt - kGranule, MEM_RESERVE, PAGE_NOACCESS),
      VirtualAlloc(reinterpret_cast<void*>(kStub + kGranule), kAt + kReach - kStub + kGranule, MEM_RESERVE,
                   PAGE_NOACCESS)};
  const auto release = [&] {
    for (void* r : reserved) {
      if (r != nullptr) VirtualFree(r, 0, MEM_RELEASE);
    }
  };
  for (void* r : reserved) {
    if (r == nullptr) {
      release();
      GTEST_SKIP() << "the memory around " << kAt << " is taken";
    }
  }
  stub.Put(0x100, Words({0x11001C00, 0xD65F03C0}));  // add w0, w0, #7; ret
  stub.Put(0, Cat({Words({0x58000050, 0xD61F0200}), Cell64(stub.AddressAt(0x100))}));
  const std::uint32_t branch = 0x14000000u | static_cast<std::uint32_t>(((kStub - (kAt + 0x100)) / 4) & 0x03FFFFFF);
  code.Put(0x100, Words({branch}));
  const Bytes stubBefore = stub.Read(0, 16);
  const auto entry = reinterpret_cast<Fn>(code.At(0x100));
  ASSERT_EQ(entry(5), 12);

  real = code.At(0x100);
  ASSERT_EQ(AttachOrDetach(true), NO_ERROR);
  EXPECT_EQ(intercept::LastAttachReport().outcome, intercept::AttachOutcome::OneInstruction);
  EXPECT_EQ(intercept::LastAttachReport().target, kStub);
  EXPECT_EQ(code.Read(0x100, 4), Words({branch}));
  EXPECT_EQ(entry(5), 1012);
  ASSERT_EQ(AttachOrDetach(false), NO_ERROR);
  EXPECT_EQ(real, code.At(0x100));
  EXPECT_EQ(stub.Read(0, 16), stubBefore);
  EXPECT_EQ(entry(5), 12);
  release();
}

// A refusal names the instruction that decided it: here the loop's branch
// back into the first instruction, two further on.
TEST(InterceptArm64, ARefusalNamesTheBranchBackIntoTheEntry) {
  CodeBuffer code;
  ASSERT_TRUE(code.Valid());
  // add w0, w0, #1; cmp w0, #256; b.lt <the add>; ret
  code.Put(0x100, Words({0x11000400, 0x7104001F, 0x54FFFFCB, 0xD65F03C0}));
  real = code.At(0x100);
  EXPECT_EQ(AttachOrDetach(true), ERROR_INVALID_BLOCK);
  const intercept::AttachReport report = intercept::LastAttachReport();
  EXPECT_EQ(report.refusal, intercept::Refusal::BranchIntoMovedBytes);
  EXPECT_EQ(report.offset, 8);
  EXPECT_EQ(report.instructionLength, 4);
  EXPECT_EQ(real, code.At(0x100));
}

}  // namespace
