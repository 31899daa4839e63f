#include "counting_thunks.h"

#include <cstdint>
#include <cstring>

namespace {

#if defined(__aarch64__)
constexpr std::size_t kThunk = 64;
// The count is raised in an exclusive-load loop: x16 and x17 are the only
// registers a call may find changed, and the loop's status register (w0) is
// pushed and popped again before the branch on.
constexpr std::uint32_t kAarch64Thunk[] = {
    0x58000150,  // ldr x16, #40          the count's address
    0xF81F0FE0,  // str x0, [sp, #-16]!
    0x885F7E11,  // ldxr w17, [x16]
    0x11000631,  // add w17, w17, #1
    0x88007E11,  // stxr w0, w17, [x16]
    0x35FFFFA0,  // cbnz w0, #-12         the ldxr again
    0xF84107E0,  // ldr x0, [sp], #16
    0x580000B0,  // ldr x16, #20          the variable's address
    0xF9400210,  // ldr x16, [x16]
    0xD61F0200,  // br x16
};
constexpr std::size_t kAarch64Literals = sizeof kAarch64Thunk;  // two addresses after the code
#else
constexpr std::size_t kThunk = 16;
#endif
constexpr std::size_t kPage = 4096;

struct Cell {
  volatile LONG calls;
  LONG unused;
  PVOID variable;
};

[[maybe_unused]] void Put32(unsigned char* at, std::uint32_t v) { std::memcpy(at, &v, 4); }

}  // namespace

CountingThunks::CountingThunks(std::size_t count) : count_(count) {
  codeBytes_ = (count * kThunk + kPage - 1) / kPage * kPage;
  const std::size_t dataBytes = (count * sizeof(Cell) + kPage - 1) / kPage * kPage;
  base_ = static_cast<unsigned char*>(
      VirtualAlloc(nullptr, codeBytes_ + dataBytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  if (base_ == nullptr) return;
  auto* cells = reinterpret_cast<Cell*>(base_ + codeBytes_);
  for (std::size_t i = 0; i < count; ++i) {
    unsigned char* t = base_ + i * kThunk;
    const auto calls = reinterpret_cast<std::uintptr_t>(&cells[i].calls);
    const auto variable = reinterpret_cast<std::uintptr_t>(&cells[i].variable);
#if defined(__aarch64__)
    std::memset(t, 0, kThunk);  // udf #0
    std::memcpy(t, kAarch64Thunk, sizeof kAarch64Thunk);
    std::memcpy(t + kAarch64Literals, &calls, 8);
    std::memcpy(t + kAarch64Literals + 8, &variable, 8);
#else
    std::memset(t, 0xCC, kThunk);
    const auto here = reinterpret_cast<std::uintptr_t>(t);
    t[0] = 0xF0;  // lock
    t[1] = 0xFF;  // inc dword
    t[2] = 0x05;  // [disp32]: absolute on x86, RIP-relative on x64
    t[7] = 0xFF;  // jmp
    t[8] = 0x25;  // [disp32]
#ifdef _WIN64
    Put32(t + 3, static_cast<std::uint32_t>(calls - (here + 7)));
    Put32(t + 9, static_cast<std::uint32_t>(variable - (here + 13)));
#else
    (void)here;
    Put32(t + 3, static_cast<std::uint32_t>(calls));
    Put32(t + 9, static_cast<std::uint32_t>(variable));
#endif
#endif
  }
  DWORD old;
  VirtualProtect(base_, codeBytes_, PAGE_EXECUTE_READ, &old);
  FlushInstructionCache(GetCurrentProcess(), base_, codeBytes_);
}

CountingThunks::~CountingThunks() {
  if (base_ != nullptr) VirtualFree(base_, 0, MEM_RELEASE);
}

PVOID CountingThunks::Replacement(std::size_t i) const { return base_ + i * kThunk; }

PVOID* CountingThunks::Variable(std::size_t i) const {
  return &reinterpret_cast<Cell*>(base_ + codeBytes_)[i].variable;
}

LONG CountingThunks::Calls(std::size_t i) const {
  return InterlockedCompareExchange(&reinterpret_cast<Cell*>(base_ + codeBytes_)[i].calls, 0, 0);
}

void CountingThunks::ResetCalls(std::size_t i) const {
  InterlockedExchange(&reinterpret_cast<Cell*>(base_ + codeBytes_)[i].calls, 0);
}
