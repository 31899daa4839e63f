#include <algorithm>
#include <cstring>

#include "intercept/code_memory.h"

namespace intercept {
namespace {

// Only the thread holding the open transaction reaches the pool, so it takes
// no lock of its own.
constexpr std::size_t kBlockSize = 64 * 1024;
constexpr std::size_t kSlot = arch::kTrampolineSlot;
#if defined(__x86_64__) || defined(__aarch64__)
// x64 and AArch64 blocks carry their own function table, registered with
// the system, so that an exception or a stack walk meeting a thread inside a
// trampoline unwinds through it: the slots, then one RUNTIME_FUNCTION per
// slot, then one unwind record per slot (the table's addresses count from
// the block): an UNWIND_INFO on x64, an .xdata record on AArch64.
#define QORN_POOL_FUNCTION_TABLES 1
#if defined(__x86_64__)
constexpr std::size_t kSlotsPerBlock = 640;
constexpr std::size_t kUnwindOffset = 48 * 1024;
#else
constexpr std::size_t kSlotsPerBlock = 320;
constexpr std::size_t kUnwindOffset = 44 * 1024;
#endif
constexpr std::size_t kUnwindSize = arch::kUnwindInfoSize;
// What a slot's leaf covers before its trampoline is written: its first
// instruction (a byte on x64).
#if defined(__x86_64__)
constexpr std::size_t kLeafLength = 1;
#else
constexpr std::size_t kLeafLength = 4;
#endif
constexpr std::size_t kTableOffset = kSlotsPerBlock * kSlot;
static_assert(kTableOffset + kSlotsPerBlock * sizeof(RUNTIME_FUNCTION) <= kUnwindOffset);
static_assert(kUnwindOffset + kSlotsPerBlock * kUnwindSize <= kBlockSize && kUnwindSize % 4 == 0);
#else
constexpr std::size_t kSlotsPerBlock = kBlockSize / kSlot;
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
         arch::SlotInReach(target, base + kBlockSize - kSlot);
}

#if defined(QORN_POOL_FUNCTION_TABLES)
RUNTIME_FUNCTION* TableOf(std::uintptr_t base) {
  return reinterpret_cast<RUNTIME_FUNCTION*>(base + kTableOffset);
}
std::uint8_t* UnwindOf(std::uintptr_t base, std::size_t index) {
  return reinterpret_cast<std::uint8_t*>(base + kUnwindOffset + index * kUnwindSize);
}

#if defined(__x86_64__)
// A function of `length` bytes without unwind codes: a leaf, which is how an
// unwinder took trampolines before they had tables.
void WriteLeaf(RUNTIME_FUNCTION& entry, std::uint8_t* info, std::size_t length) {
  std::memset(info, 0, kUnwindSize);
  info[0] = 0x01;  // version 1, no handler, no codes
  entry.EndAddress = entry.BeginAddress + static_cast<DWORD>(length);
}
// The slot's unwind codes, then its extent: a lookup meanwhile finds the
// old extent with codes that only grew.
void WriteUnwind(RUNTIME_FUNCTION& entry, std::uint8_t* info, const NativePlan& plan) {
  std::memset(info, 0, kUnwindSize);
  info[0] = 0x01;
  if (plan.unwindLength != 0) std::memcpy(info, plan.unwind, plan.unwindLength);
  const DWORD extent = plan.unwindExtent != 0 ? plan.unwindExtent : 1;
  __atomic_store_n(&entry.EndAddress, entry.BeginAddress + extent, __ATOMIC_RELEASE);
}
#else
// An .xdata record of `length` bytes whose only code is `end`: a leaf,
// returning through lr. Its header word (length in instructions, one word
// of codes) sits first; the table entry points at it.
void StoreHeader(std::uint8_t* info, std::uint32_t header) {
  __atomic_store_n(reinterpret_cast<std::uint32_t*>(info), header, __ATOMIC_RELEASE);
}
void WriteLeaf(RUNTIME_FUNCTION&, std::uint8_t* info, std::size_t length) {
  std::memset(info, 0xE4, kUnwindSize);  // end
  StoreHeader(info, static_cast<std::uint32_t>(length / 4) | 1u << 27);
}
// The codes, then the header that gives the extent and their count.
void WriteUnwind(RUNTIME_FUNCTION& entry, std::uint8_t* info, const NativePlan& plan) {
  if (plan.unwindLength < 4) return WriteLeaf(entry, info, 4);
  std::memset(info + 4, 0xE4, kUnwindSize - 4);
  std::memcpy(info + 4, plan.unwind + 4, plan.unwindLength - 4u);
  std::uint32_t header;
  std::memcpy(&header, plan.unwind, sizeof header);
  StoreHeader(info, header);
}
#endif

// Every slot starts as a leaf of one instruction; WriteTrampoline fills in
// each one's codes and extent. The system takes the table's extent from its
// last entry when it is registered and looks no further, so the last slot's
// leaf spans the whole slot: its trampoline is found wherever it ends.
// Written while the block is still private.
void PrepareFunctionTable(std::uintptr_t base) {
  RUNTIME_FUNCTION* table = TableOf(base);
  for (std::size_t i = 0; i < kSlotsPerBlock; ++i) {
    table[i].BeginAddress = static_cast<DWORD>(i * kSlot);
    table[i].UnwindData = static_cast<DWORD>(kUnwindOffset + i * kUnwindSize);
    WriteLeaf(table[i], UnwindOf(base, i), i + 1 == kSlotsPerBlock ? kSlot : kLeafLength);
  }
}
#endif

std::uintptr_t TryAllocate(std::uintptr_t at) {
  void* block = VirtualAlloc(Address(at), kBlockSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (block == nullptr) return 0;
  const auto base = reinterpret_cast<std::uintptr_t>(block);
#if defined(QORN_POOL_FUNCTION_TABLES)
  PrepareFunctionTable(base);
#endif
  DWORD old;
  if (!VirtualProtect(block, kBlockSize, PAGE_EXECUTE_READ, &old)) {
    VirtualFree(block, 0, MEM_RELEASE);
    return 0;
  }
#if defined(QORN_POOL_FUNCTION_TABLES)
  // Registered once for the block's life: blocks are never freed once used.
  if (!RtlAddFunctionTable(TableOf(base), static_cast<DWORD>(kSlotsPerBlock), base)) {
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
        // Wine describes a region from the page asked about on: the walk
        // goes on below the whole allocation, and within free memory below
        // each block tried (some that it calls free cannot be had).
        const auto base = reinterpret_cast<std::uintptr_t>(region.BaseAddress);
        const std::uintptr_t end = std::min<std::uintptr_t>(base + region.RegionSize, down + 1);
        std::uintptr_t next = region.State != MEM_FREE && region.AllocationBase != nullptr
                                  ? reinterpret_cast<std::uintptr_t>(region.AllocationBase)
                                  : base;
        if (region.State == MEM_FREE && end - base >= kBlockSize) {
          const std::uintptr_t at = (end - kBlockSize) & ~(granularity - 1);
          if (at >= base && at >= lowest) {
            if (!BlockInReach(target, at)) {
              downDone = true;
            } else if (const std::uintptr_t block = TryAllocate(at); block != 0) {
              return block;
            }
            next = at;
          }
        }
        if (!downDone) {
          if (next <= lowest || !BlockInReach(target, next - kBlockSize)) downDone = true;
          down = next - 1;
        }
      }
    }
    if (!upDone) {
      if (up >= highest || VirtualQuery(Address(up), &region, sizeof region) == 0) {
        upDone = true;
      } else {
        const auto base = reinterpret_cast<std::uintptr_t>(region.BaseAddress);
        const std::uintptr_t end = base + region.RegionSize;
        std::uintptr_t next = end;
        if (region.State == MEM_FREE) {
          const std::uintptr_t at = (base + granularity - 1) & ~(granularity - 1);
          if (at >= base && at + kBlockSize <= end && at + kBlockSize - 1 <= highest) {
            if (!BlockInReach(target, at)) {
              upDone = true;
            } else if (const std::uintptr_t block = TryAllocate(at); block != 0) {
              return block;
            }
            // Free memory above the block tried is tried next.
            next = at + kBlockSize;
          }
        }
        if (!upDone) {
          if (next <= base || !BlockInReach(target, next)) upDone = true;
          up = next;
        }
      }
    }
  }
  return 0;
}

void ReleaseBlock(std::uintptr_t base) {
#if defined(QORN_POOL_FUNCTION_TABLES)
  RtlDeleteFunctionTable(TableOf(base));
#endif
  VirtualFree(Address(base), 0, MEM_RELEASE);
}

// Targets whose search for a block within reach found none, and when: where
// the address space around a target is taken, the search walks every region
// within reach, and an attach of the same target again (after a detach, or
// its next form) waits a while before walking them again.
struct Miss {
  std::uintptr_t target = 0;
  ULONGLONG at = 0;
};
constexpr std::size_t kMaxMisses = 8;
constexpr ULONGLONG kMissKeptMs = 1000;
Miss misses[kMaxMisses];
std::size_t nextMiss = 0;

bool MissedLately(std::uintptr_t target) {
  const ULONGLONG now = GetTickCount64();
  for (const Miss& m : misses) {
    if (m.target == target && now - m.at < kMissKeptMs) return true;
  }
  return false;
}

std::uintptr_t AllocateNearOnce(std::uintptr_t target) {
  if (MissedLately(target)) return 0;
  const std::uintptr_t nearby = AllocateNear(target);
  if (nearby == 0) {
    misses[nextMiss] = Miss{target, GetTickCount64()};
    nextMiss = (nextMiss + 1) % kMaxMisses;
  }
  return nearby;
}

std::uintptr_t AllocateBlock(std::uintptr_t target, bool anywhere) {
  // Where every address is in reach, any memory the system hands out will do.
  if (arch::kEveryAddressInReach) return TryAllocate(0);
  const std::uintptr_t nearby = AllocateNearOnce(target);
  return nearby != 0 || !anywhere ? nearby : TryAllocate(0);
}

bool Usable(std::uintptr_t target, std::uintptr_t base, bool anywhere) {
  return anywhere || BlockInReach(target, base);
}

}  // namespace

std::uintptr_t ReserveTrampoline(std::uintptr_t target, bool anywhere) {
  // A slot in reach first, also for a caller that can take one anywhere.
  for (const bool distant : {false, true}) {
    if (distant && !anywhere) break;
    for (std::size_t i = returnedCount; i-- > 0;) {
      const std::uintptr_t slot = returned[i];
      if (!distant && !arch::SlotInReach(target, slot)) continue;
      returned[i] = returned[--returnedCount];
      return slot;
    }
    for (std::size_t i = blockCount; i-- > 0;) {
      Block& b = blocks[i];
      if (b.next < kSlotsPerBlock && Usable(target, b.base, distant)) return b.base + b.next++ * kSlot;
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
  const std::uintptr_t base = AllocateBlock(target, anywhere);
  if (base == 0 || !Usable(target, base, anywhere)) {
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
  if (length > kSlot) return ERROR_INVALID_PARAMETER;
  DWORD old;
  // Execute bit kept: other trampolines on the page may be running.
  if (!VirtualProtect(Address(slot), kSlot, PAGE_EXECUTE_READWRITE, &old)) {
    return GetLastError();
  }
  auto* bytes = static_cast<std::uint8_t*>(Address(slot));
  std::memcpy(bytes, plan.trampoline, length);
  std::memset(bytes + length, arch::kTrapByte, kSlot - length);
  DWORD ignored;
  VirtualProtect(Address(slot), kSlot, old, &ignored);
  FlushInstructionCache(GetCurrentProcess(), bytes, kSlot);
#if defined(QORN_POOL_FUNCTION_TABLES)
  for (std::size_t b = 0; b < blockCount; ++b) {
    const std::uintptr_t base = blocks[b].base;
    if (slot < base || slot >= base + kTableOffset) continue;
    const std::size_t index = (slot - base) / kSlot;
    if (!VirtualProtect(Address(base + kTableOffset), kBlockSize - kTableOffset, PAGE_READWRITE, &old)) {
      return GetLastError();
    }
    WriteUnwind(TableOf(base)[index], UnwindOf(base, index), plan);
    VirtualProtect(Address(base + kTableOffset), kBlockSize - kTableOffset, old, &ignored);
    break;
  }
#endif
  return NO_ERROR;
}

}  // namespace intercept
