// Transactions on AArch64 code of this process where no trampoline slot can
// be had within `b` reach of the entry: the entry sits in the middle of 512 MB
// of reserved address space, so the one-instruction form finds no slot and
// the several-instruction form takes one anywhere. Attached, called, detached
// and attached again: the second attach keeps the first one's slot, which a
// thread may still be running, although no fresh slot is in reach.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "intercept/diagnosis.h"
#include "intercept/intercept.h"

namespace {

using Fn = int (*)(int);

PVOID real = nullptr;
int calls = 0;

int Replacement(int x) {
  ++calls;
  return reinterpret_cast<Fn>(real)(x) + 1000;
}

LONG Transact(bool attach) {
  LONG result = DetourTransactionBegin();
  if (result != NO_ERROR) return result;
  result = DetourUpdateThread(GetCurrentThread());
  const PVOID replacement = reinterpret_cast<PVOID>(&Replacement);
  const LONG step = attach ? DetourAttach(&real, replacement) : DetourDetach(&real, replacement);
  if (result == NO_ERROR) result = step;
  const LONG committed = DetourTransactionCommit();
  return result != NO_ERROR ? result : committed;
}

// A page of code in the middle of a reservation wider than `b` reaches
// either way, execute-read like a module's code.
class FarCode {
 public:
  static constexpr std::size_t kReserved = std::size_t{512} << 20;

  explicit FarCode(const std::uint32_t* code, std::size_t words) {
    base_ = VirtualAlloc(nullptr, kReserved, MEM_RESERVE, PAGE_NOACCESS);
    if (base_ == nullptr) return;
    page_ = VirtualAlloc(static_cast<char*>(base_) + kReserved / 2, 4096, MEM_COMMIT, PAGE_READWRITE);
    if (page_ == nullptr) return;
    std::memset(page_, 0, 4096);  // udf #0
    std::memcpy(page_, code, words * 4);
    DWORD old;
    VirtualProtect(page_, 4096, PAGE_EXECUTE_READ, &old);
    FlushInstructionCache(GetCurrentProcess(), page_, 4096);
  }
  ~FarCode() {
    if (base_ != nullptr) VirtualFree(base_, 0, MEM_RELEASE);
  }
  bool Valid() const { return page_ != nullptr; }
  Fn Entry() const { return reinterpret_cast<Fn>(page_); }

 private:
  void* base_ = nullptr;
  void* page_ = nullptr;
};

// add w0, w0, #7; three nops; ret
const std::uint32_t kAddSeven[] = {0x11001C00, 0xD503201F, 0xD503201F, 0xD503201F, 0xD65F03C0};

TEST(Arm64FarSlot, SeveralInstructionsAttachDetachAndAttachAgainKeepingTheSlot) {
  FarCode code(kAddSeven, sizeof kAddSeven / 4);
  ASSERT_TRUE(code.Valid());
  const Fn entry = code.Entry();
  ASSERT_EQ(entry(1), 8);
  real = reinterpret_cast<PVOID>(entry);
  calls = 0;

  ASSERT_EQ(Transact(true), NO_ERROR);
  const intercept::AttachReport first = intercept::LastAttachReport();
  EXPECT_EQ(first.outcome, intercept::AttachOutcome::SeveralInstructions);
  const PVOID trampoline = real;
  EXPECT_EQ(entry(2), 1009);
  ASSERT_EQ(Transact(false), NO_ERROR);
  EXPECT_EQ(real, reinterpret_cast<PVOID>(entry));
  EXPECT_EQ(entry(3), 10);

  ASSERT_EQ(Transact(true), NO_ERROR) << "attach again";
  EXPECT_EQ(intercept::LastAttachReport().outcome, intercept::AttachOutcome::SeveralInstructions);
  EXPECT_EQ(real, trampoline);
  EXPECT_EQ(entry(4), 1011);
  ASSERT_EQ(Transact(false), NO_ERROR);
  EXPECT_EQ(entry(5), 12);
  EXPECT_EQ(calls, 2);
}

}  // namespace
