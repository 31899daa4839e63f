#pragma once
// The name the system gives the file behind a view of this process, read at
// whatever length it has. The image step judges a mapped image by it, and
// start-up judges the modules mapped before the module the same way.
#include <windows.h>
#include <winternl.h>

#include <cstddef>

using NtQueryVirtualMemoryFn = LONG(NTAPI*)(HANDLE process, PVOID address, int infoClass,
                                            PVOID buffer, SIZE_T length, PSIZE_T returned);

inline constexpr int kMemoryMappedFilenameInformation = 2;
inline const HANDLE kMappedNameProcess = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));
// Room in the frame for the mapped file's NT path; a longer one is read
// into memory of the process heap.
inline constexpr std::size_t kMappedNameUnits = 1024;

// The mapped file's path, read at the length the system gives it: in the
// frame's room for nearly every path, from the process heap for a longer one
// (an NT path can be 32,767 units). Null when it cannot be read.
class MappedFileName {
 public:
  MappedFileName(NtQueryVirtualMemoryFn query, PVOID base) noexcept {
    SIZE_T needed = 0;
    const LONG status =
        query(kMappedNameProcess, base, kMemoryMappedFilenameInformation, local_, sizeof local_, &needed);
    if (status >= 0) {
      text_ = Terminated(local_, sizeof local_);
      return;
    }
    if (status != kBufferOverflow && status != kInfoLengthMismatch && status != kBufferTooSmall) {
      return;
    }
    if (needed <= sizeof local_ || needed > kLongestName) needed = kLongestName;
    heap_ = HeapAlloc(GetProcessHeap(), 0, needed);
    if (heap_ != nullptr &&
        query(kMappedNameProcess, base, kMemoryMappedFilenameInformation, heap_, needed, nullptr) >= 0) {
      text_ = Terminated(heap_, needed);
    }
  }
  ~MappedFileName() {
    if (heap_ != nullptr) HeapFree(GetProcessHeap(), 0, heap_);
  }
  MappedFileName(const MappedFileName&) = delete;
  MappedFileName& operator=(const MappedFileName&) = delete;

  const wchar_t* text() const noexcept { return text_; }

 private:
  static constexpr LONG kBufferOverflow = static_cast<LONG>(0x80000005);
  static constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
  static constexpr LONG kBufferTooSmall = static_cast<LONG>(0xC0000023);
  static constexpr SIZE_T kLongestName = sizeof(UNICODE_STRING) + 0x10000 + sizeof(wchar_t);

  // The name as the query left it in `buffer`, ended by a NUL; null when it
  // is empty or does not lie in the buffer with room for the NUL.
  static const wchar_t* Terminated(void* buffer, SIZE_T size) noexcept {
    auto* const name = static_cast<UNICODE_STRING*>(buffer);
    auto* const begin = static_cast<unsigned char*>(buffer) + sizeof(UNICODE_STRING);
    auto* const text = reinterpret_cast<unsigned char*>(name->Buffer);
    const std::size_t units = name->Length / sizeof(wchar_t);
    if (text < begin || units == 0 ||
        static_cast<SIZE_T>(text - static_cast<unsigned char*>(buffer)) +
                (units + 1) * sizeof(wchar_t) > size) {
      return nullptr;
    }
    name->Buffer[units] = L'\0';
    return name->Buffer;
  }

  alignas(UNICODE_STRING) unsigned char local_[sizeof(UNICODE_STRING) +
                                              kMappedNameUnits * sizeof(wchar_t)];
  void* heap_ = nullptr;
  const wchar_t* text_ = nullptr;
};
