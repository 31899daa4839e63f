// Another function of the target's image branches into the bytes a patch
// over several instructions would replace (branch_in_image.c): the attach
// takes a form that leaves them alone, or refuses. 64-bit images only: x86
// code carries no function table to find such branches by.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "code_buffer.h"
#include "intercept/diagnosis.h"
#include "one_step.h"

#if defined(_WIN64)
namespace {

using namespace intercept_test;
using Fn = int (*)(int);

PVOID real = nullptr;
int Replacement(int x) { return reinterpret_cast<Fn>(real)(x) + 1000; }

LONG Transact(bool attach) { return TransactOne(attach, &real, reinterpret_cast<PVOID>(Replacement)); }

class BranchInImage : public ::testing::Test {
 protected:
  void SetUp() override {
    image = LoadLibraryW(L"branch_in_image.dll");
    ASSERT_NE(image, nullptr);
  }
  void TearDown() override { FreeLibrary(image); }
  Fn Export(const char* name) const { return reinterpret_cast<Fn>(GetProcAddress(image, name)); }

  // Attaches `copy`, expecting `outcome`; `append` jumps into it further on
  // and must keep working, diverted or not.
  void Expect(Fn copy, Fn append, intercept::AttachOutcome outcome, std::uint8_t branchedTo) {
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(append, nullptr);
    const Bytes before(reinterpret_cast<const std::uint8_t*>(copy), reinterpret_cast<const std::uint8_t*>(copy) + 16);
    real = reinterpret_cast<PVOID>(copy);
    const LONG attached = Transact(true);
    const intercept::AttachReport report = intercept::LastAttachReport();
    EXPECT_EQ(report.outcome, outcome) << intercept::RefusalName(report.refusal);
    EXPECT_EQ(append(5), 13);
    if (outcome == intercept::AttachOutcome::Refused) {
      EXPECT_EQ(attached, ERROR_INVALID_BLOCK);
      EXPECT_EQ(report.refusal, intercept::Refusal::BranchFromElsewhere);
      EXPECT_EQ(report.offset, branchedTo);
      EXPECT_EQ(copy(5), 12);
      return;
    }
    ASSERT_EQ(attached, NO_ERROR);
    EXPECT_EQ(copy(5), 1012);
    ASSERT_EQ(Transact(false), NO_ERROR);
    EXPECT_EQ(Bytes(reinterpret_cast<const std::uint8_t*>(copy), reinterpret_cast<const std::uint8_t*>(copy) + 16),
              before);
  }

  HMODULE image = nullptr;
};

#if defined(__x86_64__)
// With filler above, the generalised hot patch writes two bytes of the first
// instruction only; with none, the jump over the first instructions would
// cover the third byte that AppendTight jumps to.
TEST_F(BranchInImage, AJumpIntoTheEntryLeavesItsBytesAloneOrRefuses) {
  Expect(Export("CopyPadded"), Export("AppendPadded"), intercept::AttachOutcome::GeneralHotPatch, 0);
  Expect(Export("CopyTight"), Export("AppendTight"), intercept::AttachOutcome::Refused, 3);
}
#else
// A slot in reach lets the first instruction move alone; with none, the
// branch over four would cover the second, where AppendTight jumps.
TEST_F(BranchInImage, AJumpIntoTheEntryLeavesItsBytesAloneOrRefuses) {
  // Refused first: a later attach would keep the slot of an earlier one.
  const std::vector<void*> held =
      ReserveAround(reinterpret_cast<std::uintptr_t>(Export("CopyTight")), (std::uintptr_t{1} << 27) + 0x10000);
  Expect(Export("CopyTight"), Export("AppendTight"), intercept::AttachOutcome::Refused, 4);
  for (void* r : held) VirtualFree(r, 0, MEM_RELEASE);
  // A search within reach that found nothing is not made again for the same
  // target for a second.
  Sleep(1100);
  Expect(Export("CopyTight"), Export("AppendTight"), intercept::AttachOutcome::OneInstruction, 0);
}
#endif

}  // namespace
#endif
