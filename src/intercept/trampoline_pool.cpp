#include <cstring>

#include "intercept/code_memory.h"

namespace intercept {
namespace {

// Only the thread holding the open transaction reaches the pool, so it takes
// no lock of its own.
constexpr std::size_t kBlockSize = 64 * 1024;
#if defined(__x86_64__)
// x64 blocks carry their own function table, registered with the system,
// so that an exception or a stack walk meeting a thread inside a trampoline
// unwinds through it: the slots, then one RUNTIME_FUNCTION per slot, then
// one UNWIND_INFO per slot (the table's addresses count from the block).
constexpr std::size_t kSlotsPerBlock = 640;
constexpr std::size_t kTableOffset = kSlotsPerBlock * kTrampolineSlot;
constexpr std::size_t kUnwindOffset = 48 * 1024;
static_assert(kTableOffset + kSlotsPerBlock * sizeof(RUNTIME_FUNCTION) <= kUnwindOffset);
static_assert(kUnwindOffset + kSlotsPerBlock * kUnwindInfoSize <= kBlockSize);
#else
constexpr std::size_t kSlotsPerBlock = kBlockSize / kTrampolineSlot;
#endif
constexpr std::size_t kMaxReturned = 8;
constexpr std::size_t kMaxBlocks = 32;
// Regions looked at on each side of a target before the search gives up.
constexpr int kMaxProbes = 2048;

struct Block {
  std::uintptr_t base = 0;
  std::size_t next = kSlotsPerBlock;
};

Block blocks[kMaxBlocks];
std::size_t blockCount = 0;
std::uintptr_t returned[kMaxReturned];
std::size_t returnedCount = 0;

LPVOID Address(std::uintptr_t a) { return reinterpret_cast<LPVOID>(a); }

bool BlockInReach(std::uintptr_t target, std::uintptr_t base) {
  return arch::SlotInReach(target, base) &&
         arch::SlotInReach(target, base + kBlockSize - kTrampolineSlot);
}

#if defined(__x86_64__)
// Every slot starts as a function without unwind codes (as a leaf, which is
// how an unwinder took trampolines before they had tables); WriteTrampoline
// fills in each one's codes. Written while the block is still private.
void PrepareFunctionTable(std::uintptr_t base) {
  auto* table = reinterpret_cast<RUNTIME_FUNCTION*>(base + kTableOffset);
  for (std::size_t i = 0; i < kSlotsPerBlock; ++i) {
    table[i].BeginAddress = static_cast<DWORD>(i * kTrampolineSlot);
    table[i].EndAddress = static_cast<DWORD>(i * kTrampolineSlot + 1);
    table[i].UnwindData = static_cast<DWORD>(kUnwindOffset + i * kUnwindInfoSize);
    auto* info = reinterpret_cast<std::uint8_t*>(base + kUnwindOffset + i * kUnwindInfoSize);
    info[0] = 0x01;  // version 1, no handler, no codes
  }
}
#endif

std::uintptr_t TryAllocate(std::uintptr_t at) {
  void* block = VirtualAlloc(Address(at), kBlockSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (block == nullptr) return 0;
  const auto base = reinterpret_cast<std::uintptr_t>(block);
#if defined(__x86_64__)
  PrepareFunctionTable(base);
#endif
  DWORD old;
  if (!VirtualProtect(block, kBlockSize, PAGE_EXECUTE_READ, &old)) {
    VirtualFree(block, 0, MEM_RELEASE);
    return 0;
  }
#if defined(__x86_64__)
  // Registered once for the block's life: blocks are never freed once used.
  if (!RtlAddFunctionTable(reinterpret_cast<RUNTIME_FUNCTION*>(base + kTableOffset),
                           static_cast<DWORD>(kSlotsPerBlock), base)) {
    VirtualFree(block, 0, MEM_RELEASE);
    return 0;
  }
#endif
  return base;
}

// A free, allocation-granularity-aligned block within reach of `target`: the
// regions below and above it are walked alternately, nearest first, for at
// most kMaxProbes each. 0 when none is found.
std::uintptr_t AllocateNear(std::uintptr_t target) {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  const std::uintptr_t granularity = info.dwAllocationGranularity;
  const auto lowest = reinterpret_cast<std::uintptr_t>(info.lpMinimumApplicationAddress);
  const auto highest = reinterpret_cast<std::uintptr_t>(info.lpMaximumApplicationAddress);
  std::uintptr_t down = target;  // the next region below starts at or below this
  std::uintptr_t up = target;    // the next region above starts at or below this
  bool downDone = false;
  bool upDone = false;
  for (int probe = 0; probe < kMaxProbes && !(downDone && upDone); ++probe) {
    MEMORY_BASIC_INFORMATION region;
    if (!downDone) {
      if (down < lowest || VirtualQuery(Address(down), &region, sizeof region) == 0) {
        downDone = true;
      } else {
        const auto base = reinterpret_cast<std::uintptr_t>(region.BaseAddress);
        const std::uintptr_t end = base + region.RegionSize;
        if (region.State == MEM_FREE && end - base >= kBlockSize) {
          const std::uintptr_t at = (end - kBlockSize) & ~(granularity - 1);
          if (at >= base && at >= lowest) {
            if (!BlockInReach(target, at)) {
              downDone = true;
            } else if (const std::uintptr_t block = TryAllocate(at); block != 0) {
              return block;
            }
          }
        }
        if (!downDone) {
          if (base <= lowest || !BlockInReach(target, base - kBlockSize)) downDone = true;
          down = base - 1;
        }
      }
    }
    if (!upDone) {
      if (up >= highest || VirtualQuery(Address(up), &region, sizeof region) == 0) {
        upDone = true;
      } else {
        const auto base = reinterpret_cast<std::uintptr_t>(region.BaseAddress);
        const std::uintptr_t end = base + region.RegionSize;
        if (region.State == MEM_FREE) {
          const std::uintptr_t at = (base + granularity - 1) & ~(granularity - 1);
          if (at >= base && at + kBlockSize <= end && at + kBlockSize - 1 <= highest) {
            if (!BlockInReach(target, at)) {
              upDone = true;
            } else if (const std::uintptr_t block = TryAllocate(at); block != 0) {
              return block;
            }
          }
        }
        if (!upDone) {
          if (end <= base || !BlockInReach(target, end)) upDone = true;
          up = end;
        }
      }
    }
  }
  return 0;
}

void ReleaseBlock(std::uintptr_t base) {
#if defined(__x86_64__)
  RtlDeleteFunctionTable(reinterpret_cast<RUNTIME_FUNCTION*>(base + kTableOffset));
#endif
  VirtualFree(Address(base), 0, MEM_RELEASE);
}

std::uintptr_t AllocateBlock(std::uintptr_t target) {
  // Where every address is in reach, any memory the system hands out will do.
  if (arch::kEveryAddressInReach) return TryAllocate(0);
  return AllocateNear(target);
}

}  // namespace

std::uintptr_t ReserveTrampoline(std::uintptr_t target) {
  for (std::size_t i = returnedCount; i-- > 0;) {
    const std::uintptr_t slot = returned[i];
    if (!arch::SlotInReach(target, slot)) continue;
    returned[i] = returned[--returnedCount];
    return slot;
  }
  for (std::size_t i = blockCount; i-- > 0;) {
    Block& b = blocks[i];
    if (b.next < kSlotsPerBlock && BlockInReach(target, b.base)) {
      return b.base + b.next++ * kTrampolineSlot;
    }
  }
  // A new block takes the place of a full one, or of the oldest; the slots
  // left in that one stay unused.
  std::size_t place = blockCount < kMaxBlocks ? blockCount : 0;
  for (std::size_t i = 0; i < blockCount && blockCount == kMaxBlocks; ++i) {
    if (blocks[i].next == kSlotsPerBlock) {
      place = i;
      break;
    }
  }
  const std::uintptr_t base = AllocateBlock(target);
  if (base == 0 || !BlockInReach(target, base)) {
    if (base != 0) ReleaseBlock(base);
    return 0;
  }
  blocks[place] = Block{base, 1};
  if (place == blockCount) ++blockCount;
  return base;
}

void ReturnTrampoline(std::uintptr_t slot) {
  if (slot != 0 && returnedCount < kMaxReturned) returned[returnedCount++] = slot;
}

DWORD WriteTrampoline(const NativePlan& plan) {
  const std::uintptr_t slot = plan.slot;
  const std::size_t length = plan.trampolineLength;
  if (length > kTrampolineSlot) return ERROR_INVALID_PARAMETER;
  DWORD old;
  // Execute bit kept: other trampolines on the page may be running.
  if (!VirtualProtect(Address(slot), kTrampolineSlot, PAGE_EXECUTE_READWRITE, &old)) {
    return GetLastError();
  }
  auto* bytes = static_cast<std::uint8_t*>(Address(slot));
  std::memcpy(bytes, plan.trampoline, length);
  std::memset(bytes + length, 0xCC, kTrampolineSlot - length);
  DWORD ignored;
  VirtualProtect(Address(slot), kTrampolineSlot, old, &ignored);
  FlushInstructionCache(GetCurrentProcess(), bytes, kTrampolineSlot);
#if defined(__x86_64__)
  // The slot's unwind codes, then its extent: a lookup meanwhile finds the
  // old extent with codes that only grew.
  for (std::size_t b = 0; b < blockCount; ++b) {
    const std::uintptr_t base = blocks[b].base;
    if (slot < base || slot >= base + kTableOffset) continue;
    const std::size_t index = (slot - base) / kTrampolineSlot;
    auto* table = reinterpret_cast<RUNTIME_FUNCTION*>(base + kTableOffset);
    auto* info = reinterpret_cast<std::uint8_t*>(base + kUnwindOffset + index * kUnwindInfoSize);
    if (!VirtualProtect(Address(base + kTableOffset), kBlockSize - kTableOffset, PAGE_READWRITE, &old)) {
      return GetLastError();
    }
    std::memset(info, 0, kUnwindInfoSize);
    info[0] = 0x01;
    if (plan.unwindLength != 0) std::memcpy(info, plan.unwind, plan.unwindLength);
    const DWORD extent = plan.unwindExtent != 0 ? plan.unwindExtent : 1;
    __atomic_store_n(&table[index].EndAddress, table[index].BeginAddress + extent, __ATOMIC_RELEASE);
    VirtualProtect(Address(base + kTableOffset), kBlockSize - kTableOffset, old, &ignored);
    break;
  }
#endif
  return NO_ERROR;
}

}  // namespace intercept
