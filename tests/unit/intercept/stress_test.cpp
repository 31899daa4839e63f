// Threads call a target in a tight loop while another thread attaches and
// detaches it, and a third keeps opening transactions of its own.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "code_buffer.h"
#include "intercept/intercept.h"

namespace {

using namespace intercept_test;
using CdeclFn = int (*)(int);

PVOID stressReal = nullptr;

int StressReplacement(int x) {
  const auto real = reinterpret_cast<CdeclFn>(__atomic_load_n(&stressReal, __ATOMIC_RELAXED));
  return real(x) + 1000;
}

LONG Transact(bool attach) {
  // The contender thread may hold the one open transaction for a moment.
  while (DetourTransactionBegin() != NO_ERROR) SwitchToThread();
  LONG result = DetourUpdateThread(GetCurrentThread());
  PVOID replacement = reinterpret_cast<PVOID>(StressReplacement);
  const LONG step = attach ? DetourAttach(&stressReal, replacement) : DetourDetach(&stressReal, replacement);
  if (result == NO_ERROR) result = step;
  const LONG committed = DetourTransactionCommit();
  return result != NO_ERROR ? result : committed;
}

struct StressCase {
  const char* name;
  std::size_t entry;
  Bytes code;  // cdecl x + 7
};

// Entry forms whose patch replaces whole instructions in one store, so that a
// thread anywhere in the target sees either the old or the new code.
#if defined(__x86_64__)
// x + 7 with x in ecx. The replacement lies far from the buffer: the jumps go
// through relays.
const StressCase kCases[] = {
    {"hot-patch form", 0x46,
     {0x48, 0x8D, 0xA4, 0x24, 0, 0, 0, 0, 0x55, 0x48, 0x89, 0xE5, 0x8D, 0x41, 0x07, 0x5D, 0xC3}},
    {"five-byte first instruction", 0x100, {0xB8, 0x07, 0, 0, 0, 0x01, 0xC8, 0xC3}},
    {"RIP-relative first instruction", 0x140, {0x8B, 0x05, 0xBA, 0x0E, 0, 0, 0x01, 0xC8, 0xC3}},
};
#elif defined(__aarch64__)
// x + 7 with x in w0, the `b` at the entry reaching a slot near the buffer
// and the replacement through its relay.
const StressCase kCases[] = {
    // nop; add w0, w0, #7; ret: the `b` goes in under running threads.
    {"nop first", 0x100, Words({0xD503201F, 0x11001C00, 0xD65F03C0})},
    // adrp x9, the cell's page; ldr w9, [x9]; add w0, w0, w9; ret: rebuilt
    // in the trampoline with its absolute address, the store made while the
    // other threads are held.
    {"adrp first", 0x140, Words({0xB0000009, 0xB9400129, 0x0B090000, 0xD65F03C0})},
};
#else
const StressCase kCases[] = {
    {"hot-patch form", 0x45, {0x8B, 0xFF, 0x55, 0x8B, 0xEC, 0x8B, 0x45, 0x08, 0x83, 0xC0, 0x07, 0x5D, 0xC3}},
    {"five-byte first instruction", 0x100, {0xB8, 0x07, 0, 0, 0, 0x03, 0x44, 0x24, 0x04, 0xC3}},
};
#endif

// Where the buffer goes (0: anywhere). Under Wine for arm64 the low memory
// where it would go is taken all around by the callers' stacks and more,
// so that no slot within `b` reach could be had: a free region high up.
// Under the ARM64 emulator, which runs code about three times slower, a
// third of the cycles: about the same time, and as many calls meanwhile.
#if defined(__aarch64__)
constexpr std::uintptr_t kBufferAt = 0x300000000000;
constexpr int kCycles = 500;
#else
constexpr std::uintptr_t kBufferAt = 0;
constexpr int kCycles = 1500;
#endif

TEST(InterceptStress, CallersSeeOnlyTheOriginalOrTheReplacement) {
  constexpr int kCallers = 16;

  for (const StressCase& c : kCases) {
    SCOPED_TRACE(c.name);
    CodeBuffer code(false, kBufferAt);
    ASSERT_TRUE(code.Valid());
    code.Put(0x1000, {0x07, 0, 0, 0});  // the cell of the RIP-relative (adrp) case
    code.Put(c.entry, c.code);
    const auto target = reinterpret_cast<CdeclFn>(code.At(c.entry));
    const Bytes before = code.Read(c.entry, 16);
    stressReal = code.At(c.entry);

    std::atomic<bool> stop{false};
    std::atomic<bool> sawOriginal{false}, sawReplaced{false};
    std::atomic<long> wrong{0}, contended{0};
    std::atomic<int> firstWrong{0};  // the first wrong result less the argument
    auto note = [](std::atomic<bool>& flag) {
      if (!flag.load(std::memory_order_relaxed)) flag.store(true, std::memory_order_relaxed);
    };
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t) {
      callers.emplace_back([&, t] {
        long w = 0;
        for (int i = t; !stop.load(std::memory_order_relaxed); i = (i + 1) & 0xFFFF) {
          const int result = target(i);
          if (result == i + 7) {
            note(sawOriginal);
          } else if (result > i + 7 && (result - i - 7) % 1000 == 0 && result - i - 7 <= 5000) {
            // More than once: a caller that read the variable just before
            // a detach stored the target in it may call the entry just
            // after the next attach diverted it again, which is right.
            note(sawReplaced);
          } else if (w++ == 0) {
            int expected = 0;
            firstWrong.compare_exchange_strong(expected, result - i);
          }
        }
        wrong += w;
      });
    }
    std::thread contender([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        if (DetourTransactionBegin() == NO_ERROR) {
          ++contended;
          DetourTransactionCommit();
        }
        SwitchToThread();
      }
    });

    // At least kCycles, and on until every side has been seen: on a busy
    // machine the other threads may start late. Bounded, so that a fault
    // shows as a failure rather than a hang.
    int failures = 0;
    LONG firstFailure = NO_ERROR;
    int cycles = 0;
    const ULONGLONG deadline = GetTickCount64() + 60000;
    while (cycles < kCycles || ((!sawOriginal || !sawReplaced || contended == 0) &&
                                GetTickCount64() < deadline)) {
      for (bool attach : {true, false}) {
        const LONG result = Transact(attach);
        if (result != NO_ERROR && failures++ == 0) firstFailure = result;
      }
      ++cycles;
      if (cycles % 16 == 0) SwitchToThread();
    }
    stop = true;
    for (auto& t : callers) t.join();
    contender.join();

    EXPECT_EQ(failures, 0) << "the first: " << firstFailure;
    EXPECT_EQ(wrong.load(), 0) << "the first: x + " << firstWrong.load();
    EXPECT_TRUE(sawOriginal.load());
    EXPECT_TRUE(sawReplaced.load());
    EXPECT_GT(contended.load(), 0);
    EXPECT_EQ(stressReal, code.At(c.entry));
    EXPECT_EQ(code.Read(c.entry, 16), before);
  }
}

}  // namespace
