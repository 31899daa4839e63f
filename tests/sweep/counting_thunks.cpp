#include "counting_thunks.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr std::size_t kThunk = 16;
constexpr std::size_t kPage = 4096;

struct Cell {
  volatile LONG calls;
  LONG unused;
  PVOID variable;
};

void Put32(unsigned char* at, std::uint32_t v) { std::memcpy(at, &v, 4); }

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
    std::memset(t, 0xCC, kThunk);
    const auto calls = reinterpret_cast<std::uintptr_t>(&cells[i].calls);
    const auto variable = reinterpret_cast<std::uintptr_t>(&cells[i].variable);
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
