#include <cstring>

#include "intercept/code_memory.h"

namespace intercept {
namespace {

// Only the thread holding the open transaction reaches the pool, so it takes
// no lock of its own.
constexpr std::size_t kBlockSize = 64 * 1024;
constexpr std::size_t kSlotsPerBlock = kBlockSize / kTrampolineSlot;
constexpr std::size_t kMaxReturned = 8;

std::uint32_t currentBlock = 0;
std::size_t nextSlot = kSlotsPerBlock;
std::uint32_t returned[kMaxReturned];
std::size_t returnedCount = 0;

LPVOID Address(std::uint32_t a) { return reinterpret_cast<LPVOID>(static_cast<std::uintptr_t>(a)); }

}  // namespace

std::uint32_t ReserveTrampoline() {
  if (returnedCount > 0) return returned[--returnedCount];
  if (nextSlot == kSlotsPerBlock) {
    // Any address will do: a 32-bit rel32 reaches the whole address space.
    void* block = VirtualAlloc(nullptr, kBlockSize, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READ);
    if (block == nullptr) return 0;
    currentBlock = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(block));
    nextSlot = 0;
  }
  return currentBlock + static_cast<std::uint32_t>(nextSlot++ * kTrampolineSlot);
}

void ReturnTrampoline(std::uint32_t slot) {
  if (slot != 0 && returnedCount < kMaxReturned) returned[returnedCount++] = slot;
}

DWORD WriteTrampoline(std::uint32_t slot, const std::uint8_t* code, std::size_t length) {
  if (length > kTrampolineSlot) return ERROR_INVALID_PARAMETER;
  DWORD old;
  // Execute bit kept: other trampolines on the page may be running.
  if (!VirtualProtect(Address(slot), kTrampolineSlot, PAGE_EXECUTE_READWRITE, &old)) {
    return GetLastError();
  }
  auto* bytes = static_cast<std::uint8_t*>(Address(slot));
  std::memcpy(bytes, code, length);
  std::memset(bytes + length, 0xCC, kTrampolineSlot - length);
  DWORD ignored;
  VirtualProtect(Address(slot), kTrampolineSlot, old, &ignored);
  FlushInstructionCache(GetCurrentProcess(), bytes, kTrampolineSlot);
  return NO_ERROR;
}

}  // namespace intercept
