#include <cstring>

#include "intercept/code_memory.h"

namespace intercept {
namespace {

constexpr std::uintptr_t kPage = 4096;

// Answers for this moment only. Guard pages count as unreadable because touching one raises an
// exception, and so does execute-only memory, which the mask below leaves out.
bool IsReadablePage(std::uintptr_t address) {
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(reinterpret_cast<LPCVOID>(address), &info,
                   sizeof info) == 0) {
    return false;
  }
  if (info.State != MEM_COMMIT || (info.Protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0) return false;
  const DWORD readable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                         PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  return (info.Protect & readable) != 0;
}

// Every page of [begin, end) made writable for the life of the object, with
// the execute bit kept: the page may hold VirtualProtect itself, or code
// another thread is running.
class WritableCode {
 public:
  WritableCode(std::uintptr_t begin, std::uintptr_t end) : begin_(begin & ~(kPage - 1)) {
    // One page per call, since VirtualProtect reports only the first page's old protection and
    // neighbours may differ. A range 0x1FFE to 0x2006 opens pages 0x1000 and 0x2000.
    for (std::uintptr_t page = begin_; page < end && count_ < kMaxPages; page += kPage) {
      if (!VirtualProtect(Address(page), 1, PAGE_EXECUTE_READWRITE, &old_[count_])) {
        // count_ still excludes the page that failed, so the destructor restores just those
        // already changed. Callers must check Error() before writing.
        error_ = GetLastError();
        return;
      }
      ++count_;
    }
  }
  ~WritableCode() {
    for (std::size_t i = 0; i < count_; ++i) {
      // VirtualProtect fails without a place for the old protection, even when nobody needs it.
      DWORD ignored;
      VirtualProtect(Address(begin_ + i * kPage), 1, old_[i], &ignored);
    }
  }
  WritableCode(const WritableCode&) = delete;
  WritableCode& operator=(const WritableCode&) = delete;
  DWORD Error() const { return error_; }

 private:
  static constexpr std::size_t kMaxPages = 3;
  static LPVOID Address(std::uintptr_t a) { return reinterpret_cast<LPVOID>(a); }
  std::uintptr_t begin_;
  std::size_t count_ = 0;
  DWORD old_[kMaxPages] = {};
  DWORD error_ = NO_ERROR;
};

// lock cmpxchg8b: one indivisible store of the 8 bytes, seen whole by every
// processor's instruction fetch. Returns the value found; the store happened
// when it equals `expected`.
std::uint64_t CompareExchange8(std::uintptr_t address, std::uint64_t expected,
                               std::uint64_t desired) {
#if defined(__aarch64__)
  // An aligned 8-byte compare-and-swap: single-copy atomic on AArch64.
  auto* p = reinterpret_cast<std::uint64_t*>(address);
  // On a mismatch the builtin stores the value found into `expected`; on success the two are
  // equal, so returning it is right either way.
  __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return expected;
#else
  auto* p = reinterpret_cast<volatile std::uint64_t*>(address);
  std::uint32_t lo = static_cast<std::uint32_t>(expected);
  std::uint32_t hi = static_cast<std::uint32_t>(expected >> 32);
  // edx:eax carries the expected value in and the found value out; ecx:ebx holds the replacement.
  asm volatile("lock cmpxchg8b %0"
               : "+m"(*p), "+a"(lo), "+d"(hi)
               : "b"(static_cast<std::uint32_t>(desired)),
                 "c"(static_cast<std::uint32_t>(desired >> 32))
               : "memory", "cc");
  return std::uint64_t{hi} << 32 | lo;
#endif
}

// Replaces the `length` bytes at `window + offset` that hold `expected` with
// `desired` in one store of the whole window, keeping the window's other
// bytes as they are at that instant.
bool ReplaceInWindow(std::uintptr_t window, std::size_t offset, std::size_t length,
                     const std::uint8_t* expected, const std::uint8_t* desired) {
  // Swapping 0 for 0 changes nothing whatever the window holds, but it is still a write access, so
  // the page must already be writable.
  std::uint64_t seen = CompareExchange8(window, 0, 0);  // a locked read
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::uint8_t bytes[kStoreWindow];
    std::memcpy(bytes, &seen, sizeof bytes);
    // Checked again on each attempt: a retry happens when any byte of the window changed, and only
    // a change within the `length` bytes is a refusal. With offset 3 and length 2, bytes 3 and 4
    // must match.
    if (std::memcmp(bytes + offset, expected, length) != 0) return false;
    std::memcpy(bytes + offset, desired, length);
    std::uint64_t next;
    std::memcpy(&next, bytes, sizeof next);
    const std::uint64_t found = CompareExchange8(window, seen, next);
    if (found == seen) return true;
    seen = found;
  }
  return false;
}

std::uint8_t* Bytes(std::uintptr_t address) {
  return reinterpret_cast<std::uint8_t*>(address);
}

void Flush(std::uintptr_t begin, std::uintptr_t end) {
  FlushInstructionCache(GetCurrentProcess(), Bytes(begin), end - begin);
}

struct Extent {
  std::uintptr_t begin;
  std::uintptr_t end;
};

// Starts at the window rather than the target because the exchange writes the whole window.
// Staging bytes below it pull the start down, perhaps onto the preceding page.
Extent PatchExtent(const NativePlan& plan) {
  Extent e{plan.windowAddress, plan.TailAddress() + plan.tailLength};
  if (plan.stagingLength != 0 && plan.stagingAddress < e.begin) e.begin = plan.stagingAddress;
  return e;
}

DWORD WriteStaging(const NativePlan& plan) {
  std::uint8_t* at = Bytes(plan.stagingAddress);
  // RevertPatch leaves the staging jump behind, so applying the plan again finds it already in
  // place.
  if (std::memcmp(at, plan.stagingPatched, plan.stagingLength) == 0) return NO_ERROR;
  std::uintptr_t window = 0;
  if (ChooseStoreWindow(plan.stagingAddress, plan.stagingLength, window)) {
    return ReplaceInWindow(window, plan.stagingAddress - window, plan.stagingLength,
                           plan.stagingOriginal, plan.stagingPatched)
               ? NO_ERROR
               : ERROR_INVALID_BLOCK;
  }
  // Padding straddling a cache line: nothing executes it until the head
  // store below makes the short jump live.
  if (std::memcmp(at, plan.stagingOriginal, plan.stagingLength) != 0) return ERROR_INVALID_BLOCK;
  std::memcpy(at, plan.stagingPatched, plan.stagingLength);
  return NO_ERROR;
}

}  // namespace

NativeView ReadCodeAround(std::uintptr_t target, std::uint8_t (&buffer)[kViewBefore + kViewAfter]) {
  NativeView view;
  // Windows keeps the lowest 64 KB unmapped; the bound also stops the subtraction of kViewBefore
  // from wrapping.
  if (target < 0x10000 || !IsReadablePage(target)) return view;
  std::uintptr_t begin = target - kViewBefore;
  std::uintptr_t end = target + kViewAfter;
  const std::uintptr_t page = target & ~(kPage - 1);
  if (begin < page && !IsReadablePage(begin)) begin = page;
  if (end > page + kPage && !IsReadablePage(page + kPage)) end = page + kPage;
  // Each byte keeps its fixed place in the buffer even when the front is cut. For target 0x401008
  // with the page before unreadable, 40 bytes from 0x401000 land at buffer offset 8. The view
  // points into the caller's buffer, which must outlive it.
  std::memcpy(buffer + (begin - (target - kViewBefore)), Bytes(begin), end - begin);
  view.address = begin;
  view.bytes = std::span<const std::uint8_t>(buffer + (begin - (target - kViewBefore)), end - begin);
  return view;
}

bool ReadCode(std::uintptr_t address, std::uint8_t* out, std::size_t length) {
  // At most one page of length means at most two pages touched, so testing the first and last byte
  // covers the range.
  if (address < 0x10000 || length == 0 || length > kPage) return false;
  const std::uintptr_t last = address + static_cast<std::uintptr_t>(length) - 1;
  if (last < address || !IsReadablePage(address) || !IsReadablePage(last)) return false;
  std::memcpy(out, Bytes(address), length);
  return true;
}

DWORD ApplyPatch(const NativePlan& plan) {
  const Extent extent = PatchExtent(plan);
  WritableCode writable(extent.begin, extent.end);
  if (writable.Error() != NO_ERROR) return writable.Error();
  if (plan.stagingLength != 0) {
    const DWORD staged = WriteStaging(plan);
    if (staged != NO_ERROR) return staged;
    // The staging jump must be visible to instruction fetch before the head can send a thread to
    // it.
    Flush(plan.stagingAddress, plan.stagingAddress + plan.stagingLength);
  }
  if (!ReplaceInWindow(plan.windowAddress, plan.target - plan.windowAddress, plan.headLength,
                       plan.headOriginal, plan.headPatched)) {
    return ERROR_INVALID_BLOCK;
  }
  // This copy is not atomic and compares nothing, so it waits until the head has matched; a
  // refused head leaves the tail untouched.
  std::memcpy(Bytes(plan.TailAddress()), plan.tailPatched, plan.tailLength);
  Flush(extent.begin, extent.end);
  return NO_ERROR;
}

DWORD RevertPatch(const NativePlan& plan) {
  const Extent extent = PatchExtent(plan);
  WritableCode writable(extent.begin, extent.end);
  if (writable.Error() != NO_ERROR) return writable.Error();
  // Another engine's patch written over ours since (a jump on top of our
  // jump) is left whole: restoring our bytes under it would cut it up.
  if (std::memcmp(Bytes(plan.target), plan.headPatched, plan.headLength) != 0 ||
      std::memcmp(Bytes(plan.TailAddress()), plan.tailPatched, plan.tailLength) != 0) {
    return ERROR_INVALID_BLOCK;
  }
  // Tail first: once the head is back, threads run straight into it.
  std::memcpy(Bytes(plan.TailAddress()), plan.tailOriginal, plan.tailLength);
  if (!ReplaceInWindow(plan.windowAddress, plan.target - plan.windowAddress, plan.headLength,
                       plan.headPatched, plan.headOriginal)) {
    std::memcpy(Bytes(plan.TailAddress()), plan.tailPatched, plan.tailLength);
    Flush(extent.begin, extent.end);
    return ERROR_INVALID_BLOCK;
  }
  Flush(extent.begin, extent.end);
  return NO_ERROR;
}

}  // namespace intercept
