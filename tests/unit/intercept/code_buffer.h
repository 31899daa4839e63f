#pragma once
// Executable memory holding entry code that a test builds byte by byte.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace intercept_test {

using Bytes = std::vector<std::uint8_t>;

inline std::uintptr_t Address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// rel32 from the end of the instruction at `next` to `to` (truncated: the
// caller keeps them within reach).
inline Bytes Rel32(std::uintptr_t next, std::uintptr_t to) {
  const auto rel = static_cast<std::uint32_t>(to - next);
  return {static_cast<std::uint8_t>(rel), static_cast<std::uint8_t>(rel >> 8),
          static_cast<std::uint8_t>(rel >> 16), static_cast<std::uint8_t>(rel >> 24)};
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The 64-bit address an 8-byte cell holds.
inline Bytes Cell64(std::uintptr_t value) {
  Bytes out(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
  return out;
}

// AArch64 instructions, four bytes each, little-endian.
inline Bytes Words(std::initializer_list<std::uint32_t> words) {
  Bytes out;
  for (std::uint32_t w : words) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  }
  return out;
}

// What fills code that nothing should run: int3, or udf #0 on AArch64.
#if defined(__aarch64__)
inline constexpr std::uint8_t kTrapFill = 0x00;
#else
inline constexpr std::uint8_t kTrapFill = 0xCC;
#endif

// Pages of code, traps throughout, kept PAGE_EXECUTE_READ like a module's
// code section; an optional no-access page after them. At `preferred` when
// that is given and free; Valid() tells whether memory was had.
class CodeBuffer {
 public:
  static constexpr std::size_t kSize = 2 * 4096;

  explicit CodeBuffer(bool guardPageAfter = false, std::uintptr_t preferred = 0) {
    const std::size_t total = kSize + (guardPageAfter ? 4096 : 0);
    base_ = static_cast<std::uint8_t*>(VirtualAlloc(reinterpret_cast<void*>(preferred), total,
                                                    MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE));
    if (base_ == nullptr) return;
    FillMemory(base_, kSize, kTrapFill);
    DWORD old;
    VirtualProtect(base_, kSize, PAGE_EXECUTE_READ, &old);
    if (guardPageAfter) VirtualProtect(base_ + kSize, 4096, PAGE_NOACCESS, &old);
  }
  ~CodeBuffer() {
    if (base_ != nullptr) VirtualFree(base_, 0, MEM_RELEASE);
  }
  bool Valid() const { return base_ != nullptr; }
  CodeBuffer(const CodeBuffer&) = delete;
  CodeBuffer& operator=(const CodeBuffer&) = delete;

  std::uint8_t* At(std::size_t offset) const { return base_ + offset; }
  std::uintptr_t AddressAt(std::size_t offset) const { return Address(base_ + offset); }

  // Writes `bytes` at `offset` and returns their address.
  std::uint8_t* Put(std::size_t offset, const Bytes& bytes) {
    DWORD old;
    VirtualProtect(base_, kSize, PAGE_EXECUTE_READWRITE, &old);
    CopyMemory(base_ + offset, bytes.data(), bytes.size());
    VirtualProtect(base_, kSize, old, &old);
    FlushInstructionCache(GetCurrentProcess(), base_ + offset, bytes.size());
    return base_ + offset;
  }

  Bytes Read(std::size_t offset, std::size_t length) const {
    return Bytes(base_ + offset, base_ + offset + length);
  }

 private:
  std::uint8_t* base_ = nullptr;
};

// Reserves every free region within `reach` of `at`, so that no memory near
// it can be had; VirtualFree each when done. Where the system refuses part
// of a region (under the ARM64 rig, memory the emulator holds), granule by
// granule.
inline std::vector<void*> ReserveAround(std::uintptr_t at, std::uintptr_t reach) {
  constexpr std::uintptr_t kGranule = 0x10000;
  std::vector<void*> held;
  auto reserve = [&](std::uintptr_t from, std::uintptr_t to) {
    void* r = VirtualAlloc(reinterpret_cast<void*>(from), to - from, MEM_RESERVE, PAGE_NOACCESS);
    if (r != nullptr) held.push_back(r);
    return r != nullptr;
  };
  const std::uintptr_t first = at > reach ? at - reach : kGranule;
  const std::uintptr_t last = (at + reach) & ~(kGranule - 1);
  for (std::uintptr_t p = first; p < last;) {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(reinterpret_cast<LPCVOID>(p), &info, sizeof info) == 0) break;
    const std::uintptr_t regionEnd = Address(info.BaseAddress) + info.RegionSize;
    const std::uintptr_t begin = (std::max(Address(info.BaseAddress), first) + kGranule - 1) & ~(kGranule - 1);
    const std::uintptr_t end = std::min(regionEnd, last);
    if (info.State == MEM_FREE && end > begin && !reserve(begin, end)) {
      for (std::uintptr_t g = begin; g < end; g += kGranule) reserve(g, g + kGranule);
    }
    p = regionEnd > p ? regionEnd : p + kGranule;
  }
  return held;
}

inline DWORD ProtectionOf(const void* p) {
  MEMORY_BASIC_INFORMATION info{};
  VirtualQuery(p, &info, sizeof info);
  return info.Protect;
}

}  // namespace intercept_test
