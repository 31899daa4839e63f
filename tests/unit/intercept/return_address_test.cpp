// A thread inside a callee that the entry called before the patch returns
// to the instruction after that call, on every processor: the attach takes
// a form that leaves that instruction as it was, or refuses.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "code_buffer.h"
#include "intercept/diagnosis.h"
#include "one_step.h"

namespace {

using namespace intercept_test;

// Set by the callee when it runs; it returns once released. Side by side,
// for the x86-64 callee's code.
struct Flags {
  std::atomic<std::uint8_t> arrived{0};
  std::atomic<std::uint8_t> released{0};
} flags;

// The entry: x + 107, through a call of the callee in its second argument
// (which returns 100, or x + 100 on AArch64) among the first instructions,
// with more of them after the call.
#if defined(__x86_64__)
// call rdx; add eax, ecx; add eax, 7; ret
const Bytes kEntry = {0xFF, 0xD2, 0x01, 0xC8, 0x83, 0xC0, 0x07, 0xC3};
constexpr std::uint8_t kCallAt = 0;
const Bytes kEndOfAnother = {0x5D, 0xC3};
using Entry = int (*)(int, const void*);
// The callee keeps ecx (a compiled one may write the caller's home space,
// which this entry has none of): mov rax, imm64 (the flags);
// mov byte [rax], 1; spin while byte [rax+1] is 0; mov eax, 100; ret.
Bytes Callee() {
  return Cat({{0x48, 0xB8}, Cell64(reinterpret_cast<std::uintptr_t>(&flags)), {0xC6, 0x00, 0x01},
              {0xF3, 0x90, 0x80, 0x78, 0x01, 0x00, 0x74, 0xF8}, {0xB8, 100, 0, 0, 0, 0xC3}});
}
#elif defined(__aarch64__)
// stp x29, x30, [sp, #-16]!; blr x1; add w0, w0, #7; ldp x29, x30, [sp], #16; ret
const Bytes kEntry = Words({0xA9BF7BFD, 0xD63F0020, 0x11001C00, 0xA8C17BFD, 0xD65F03C0});
constexpr std::uint8_t kCallAt = 4;
const Bytes kEndOfAnother = Words({0xD65F03C0});
using Entry = int (*)(int, int (*)(int));
#else
// call [esp+8]; add eax, [esp+4]; add eax, 7; ret
const Bytes kEntry = {0xFF, 0x54, 0x24, 0x08, 0x03, 0x44, 0x24, 0x04, 0x83, 0xC0, 0x07, 0xC3};
constexpr std::uint8_t kCallAt = 0;
const Bytes kEndOfAnother = {0x5D, 0xC3};
using Entry = int(__cdecl*)(int, int(__cdecl*)());
#endif

#if defined(__aarch64__)
int Parked(int x) {
  flags.arrived = 1;
  while (flags.released.load() == 0) std::this_thread::yield();
  return x + 100;
}
#elif !defined(__x86_64__)
int __cdecl Parked() {
  flags.arrived = 1;
  while (flags.released.load() == 0) std::this_thread::yield();
  return 100;
}
#endif

PVOID real = nullptr;

#if defined(__x86_64__)
int Replacement(int x, const void* callee) { return reinterpret_cast<Entry>(real)(x, callee) + 1000; }
#elif defined(__aarch64__)
int Replacement(int x, int (*callee)(int)) { return reinterpret_cast<Entry>(real)(x, callee) + 1000; }
#else
int __cdecl Replacement(int x, int(__cdecl* callee)()) { return reinterpret_cast<Entry>(real)(x, callee) + 1000; }
#endif

LONG Transact(bool attach) { return TransactOne(attach, &real, reinterpret_cast<PVOID>(Replacement)); }

// The entry called with 5 on a thread of its own.
struct Call {
  Entry entry;
#if defined(__x86_64__)
  const void* callee;
#elif defined(__aarch64__)
  int (*callee)(int);
#else
  int(__cdecl* callee)();
#endif
  int result;
};

DWORD WINAPI CallEntry(LPVOID p) {
  auto* c = static_cast<Call*>(p);
  c->result = c->entry(5, c->callee);
  return 0;
}

struct Case {
  const char* name;
  bool fillerAbove;  // else the end of another function
  intercept::AttachOutcome outcome;
};

// A thread calls the entry and waits inside its callee; the attach is made;
// the thread comes back through the entry's own bytes after the call.
void RunParked(const Case& c, CodeBuffer& code) {
  SCOPED_TRACE(c.name);
  constexpr std::size_t kAt = 0x100;
  if (!c.fillerAbove) code.Put(kAt - kEndOfAnother.size(), kEndOfAnother);
  code.Put(kAt, kEntry);
  const auto entry = reinterpret_cast<Entry>(code.At(kAt));
#if defined(__x86_64__)
  CodeBuffer calleeCode;
  ASSERT_TRUE(calleeCode.Valid());
  const void* callee = calleeCode.Put(0x100, Callee());
#else
  const auto callee = &Parked;
#endif
  flags.arrived = 0;
  flags.released = 0;
  Call call{entry, callee, 0};
  const HANDLE caller = CreateThread(nullptr, 0, CallEntry, &call, 0, nullptr);
  ASSERT_NE(caller, nullptr);
  while (flags.arrived.load() == 0) std::this_thread::yield();

  real = code.At(kAt);
  const LONG attached = Transact(true);
  const intercept::AttachReport report = intercept::LastAttachReport();
  EXPECT_EQ(report.outcome, c.outcome);
  flags.released = 1;
  // A thread that returned into the patch may run on anywhere: bounded.
  if (WaitForSingleObject(caller, 10000) != WAIT_OBJECT_0) {
    ADD_FAILURE() << "the caller did not come back";
    TerminateThread(caller, 1);
  }
  CloseHandle(caller);
  EXPECT_EQ(call.result, 112);
  if (c.outcome == intercept::AttachOutcome::Refused) {
    EXPECT_EQ(attached, ERROR_INVALID_BLOCK);
    EXPECT_EQ(report.refusal, intercept::Refusal::ReturnIntoMovedBytes);
    EXPECT_EQ(report.offset, kCallAt);
    EXPECT_EQ(code.Read(kAt, kEntry.size()), kEntry);
    return;
  }
  ASSERT_EQ(attached, NO_ERROR);
  EXPECT_EQ(entry(5, callee), 1112);
  ASSERT_EQ(Transact(false), NO_ERROR);
  EXPECT_EQ(code.Read(kAt, kEntry.size()), kEntry);
  EXPECT_EQ(entry(5, callee), 112);
}

#if defined(__aarch64__)
// A slot within `b` reach lets the first instruction move alone: the call
// after it stays where it is.
TEST(InterceptReturnAddress, AThreadInACalleeReturnsPastTheOneInstructionMoved) {
  CodeBuffer code;
  ASSERT_TRUE(code.Valid());
  RunParked({"slot near", false, intercept::AttachOutcome::OneInstruction}, code);
}

// No memory within `b` reach: the four instructions that the absolute
// branch replaces hold the call, which would return into its address.
TEST(InterceptReturnAddress, WithNoMemoryNearACallAmongTheFourIsRefused) {
  CodeBuffer code;
  ASSERT_TRUE(code.Valid());
  const std::vector<void*> held = ReserveAround(code.AddressAt(0), (std::uintptr_t{1} << 27) + 0x10000);
  RunParked({"no slot near", false, intercept::AttachOutcome::Refused}, code);
  for (void* r : held) VirtualFree(r, 0, MEM_RELEASE);
}
#else
// With filler above, the generalised hot patch replaces two bytes of the
// call only; without, the jump over the first instructions would hold the
// call's return, and the entry is refused.
TEST(InterceptReturnAddress, AThreadInACalleeReturnsIntoTheEntrysOwnBytes) {
  const Case cases[] = {
      {"filler above", true, intercept::AttachOutcome::GeneralHotPatch},
      {"another function's end above", false, intercept::AttachOutcome::Refused},
  };
  for (const Case& c : cases) {
    CodeBuffer code;
    ASSERT_TRUE(code.Valid());
    RunParked(c, code);
  }
}
#endif

}  // namespace
