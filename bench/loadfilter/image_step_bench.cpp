// The image-mapping step's own cost, side by side in one process: ntdll's
// NtMapViewOfSection as qorn.dll diverts it, against the entry's own code
// reached through a copy of its first instructions made before the module
// was loaded (the trampoline the module itself holds is not reachable from
// outside). Each sample maps a view and unmaps it again.
//
//   a data view: the step's one query that tells it from an image;
//   an image view of an ordinary DLL: the whole decision (the query, the
//     mapped file's name, the export name, two look-ups), which every new
//     DLL's load pays once.
//
// This program is not bound to qorn.dll: it reads the entry's first bytes
// first, then loads the module, which diverts the entry.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "harness.h"

namespace {

using MapFn = LONG(NTAPI*)(HANDLE, HANDLE, PVOID*, ULONG_PTR, SIZE_T, PLARGE_INTEGER, PSIZE_T,
                           DWORD, ULONG, ULONG);
using UnmapFn = LONG(NTAPI*)(HANDLE, PVOID);

const HANDLE kSelf = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));

// The instructions the module's patch replaces on this processor: Wine's
// system-call entry begins with one five-byte instruction on x86 and with
// two (eight bytes) on x64, each free of anything relative to its address.
#ifdef _WIN64
constexpr std::size_t kMoved = 8;
const unsigned char kExpected[kMoved] = {0x4C, 0x8B, 0xD1, 0xB8};
constexpr std::size_t kExpectedBytes = 4;
#else
constexpr std::size_t kMoved = 5;
const unsigned char kExpected[kMoved] = {0xB8};
constexpr std::size_t kExpectedBytes = 1;
#endif

// The moved bytes, then a jump back behind them.
MapFn OwnTrampoline(const unsigned char* entry) {
  if (std::memcmp(entry, kExpected, kExpectedBytes) != 0) return nullptr;
  auto* code = static_cast<unsigned char*>(
      VirtualAlloc(nullptr, 64, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
  if (code == nullptr) return nullptr;
  std::memcpy(code, entry, kMoved);
  unsigned char* jump = code + kMoved;
#ifdef _WIN64
  jump[0] = 0xFF;  // jmp [rip+0]
  jump[1] = 0x25;
  std::memset(jump + 2, 0, 4);
  const std::uint64_t back = reinterpret_cast<std::uint64_t>(entry + kMoved);
  std::memcpy(jump + 6, &back, 8);
#else
  jump[0] = 0xE9;
  const auto rel = static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(entry + kMoved) -
                                             reinterpret_cast<std::intptr_t>(jump + 5));
  std::memcpy(jump + 1, &rel, 4);
#endif
  FlushInstructionCache(GetCurrentProcess(), code, 64);
  return reinterpret_cast<MapFn>(reinterpret_cast<void*>(code));
}

HANDLE SectionOf(const std::wstring& path, bool image) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  const HANDLE section =
      CreateFileMappingW(file, nullptr, PAGE_READONLY | (image ? SEC_IMAGE : 0), 0, 0, nullptr);
  CloseHandle(file);
  return section;
}

std::wstring BinFolder() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring bin(self);
  return bin.substr(0, bin.rfind(L'\\'));
}

}  // namespace

int main() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const auto entry = reinterpret_cast<const unsigned char*>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "NtMapViewOfSection")));
  const auto unmap =
      reinterpret_cast<UnmapFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtUnmapViewOfSection")));
  const MapFn own = entry ? OwnTrampoline(entry) : nullptr;
  if (own == nullptr || unmap == nullptr) {
    bench::Note("image step: NtMapViewOfSection does not begin as expected; no figures");
    return 0;
  }
  const std::wstring bin = BinFolder();
  if (LoadLibraryW((bin + L"\\qorn.dll").c_str()) == nullptr || std::memcmp(entry, kExpected, 1) == 0) {
    bench::Note("image step: qorn.dll did not divert NtMapViewOfSection; no figures");
    return 0;
  }
  const auto diverted = reinterpret_cast<MapFn>(const_cast<unsigned char*>(entry));
  const HANDLE data = SectionOf(bin + L"\\loadtarget.dll", false);
  const HANDLE image = SectionOf(bin + L"\\loadtarget.dll", true);
  if (data == nullptr || image == nullptr) {
    bench::Note("image step: cannot make the sections; no figures");
    return 0;
  }
  const auto mapUnmap = [&](MapFn map, HANDLE section) {
    return [=] {
      PVOID base = nullptr;
      SIZE_T size = 0;
      if (map(section, kSelf, &base, 0, 0, nullptr, &size, 1, 0, PAGE_READONLY) >= 0) {
        unmap(kSelf, base);
      }
    };
  };
  const std::string baseline = "the entry's own code (no step)";
  bench::Report("image step: NtMapViewOfSection and unmap of a data view",
                bench::Compare(mapUnmap(diverted, data), mapUnmap(own, data), 31, 300), 1.02,
                "at_most", baseline);
  bench::Report("image step: NtMapViewOfSection and unmap of an ordinary DLL's image view",
                bench::Compare(mapUnmap(diverted, image), mapUnmap(own, image), 31, 200), 0,
                "at_most", baseline);
  return 0;
}
