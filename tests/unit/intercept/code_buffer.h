#pragma once
// Executable memory holding entry code that a test builds byte by byte.
#include <windows.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace intercept_test {

using Bytes = std::vector<std::uint8_t>;

inline std::uint32_t Address(const void* p) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
}

// rel32 from the end of the instruction at `next` to `to`.
inline Bytes Rel32(std::uint32_t next, std::uint32_t to) {
  const std::uint32_t rel = to - next;
  return {static_cast<std::uint8_t>(rel), static_cast<std::uint8_t>(rel >> 8),
          static_cast<std::uint8_t>(rel >> 16), static_cast<std::uint8_t>(rel >> 24)};
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Pages of code, int3 throughout, kept PAGE_EXECUTE_READ like a module's
// code section; an optional no-access page after them.
class CodeBuffer {
 public:
  static constexpr std::size_t kSize = 2 * 4096;

  explicit CodeBuffer(bool guardPageAfter = false) {
    const std::size_t total = kSize + (guardPageAfter ? 4096 : 0);
    base_ = static_cast<std::uint8_t*>(
        VirtualAlloc(nullptr, total, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE));
    FillMemory(base_, kSize, 0xCC);
    DWORD old;
    VirtualProtect(base_, kSize, PAGE_EXECUTE_READ, &old);
    if (guardPageAfter) VirtualProtect(base_ + kSize, 4096, PAGE_NOACCESS, &old);
  }
  ~CodeBuffer() { VirtualFree(base_, 0, MEM_RELEASE); }
  CodeBuffer(const CodeBuffer&) = delete;
  CodeBuffer& operator=(const CodeBuffer&) = delete;

  std::uint8_t* At(std::size_t offset) const { return base_ + offset; }
  std::uint32_t AddressAt(std::size_t offset) const { return Address(base_ + offset); }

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

inline DWORD ProtectionOf(const void* p) {
  MEMORY_BASIC_INFORMATION info{};
  VirtualQuery(p, &info, sizeof info);
  return info.Protect;
}

}  // namespace intercept_test
