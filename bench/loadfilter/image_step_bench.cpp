// The image-mapping step's own cost, side by side in one process: ntdll's
// NtMapViewOfSection as qorn.dll diverts it, against the entry's own code
// reached through a copy of its first instructions made before the module
// was loaded (the trampoline the module itself holds is not reachable from
// outside). Each sample maps a view and unmaps it again.
//
//   a data view: the step's one query that tells it from an image;
//   an image view of an ordinary DLL: the whole decision (the query, the
//     mapped file's name, the export name, two look-ups), which an import
//     or a load through LdrLoadDll pays once;
//   a new DLL's first load through LoadLibraryW, the step's patch in place
//     against the same load with the entry's own first bytes put back for
//     the baseline's samples (this program runs one thread): the image of
//     the request the entry point decided pays the query and its headers,
//     whether its export directory names it or, as for a renamed copy, a
//     name that no list holds.
//
// This program is not bound to qorn.dll: it reads the entry's first bytes
// first, then loads the module, which diverts the entry.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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

// Puts `bytes` over the entry's first instructions.
void WriteEntry(unsigned char* entry, const unsigned char (&bytes)[kMoved]) {
  DWORD old = 0;
  VirtualProtect(entry, kMoved, PAGE_EXECUTE_READWRITE, &old);
  std::memcpy(entry, bytes, kMoved);
  VirtualProtect(entry, kMoved, old, &old);
  FlushInstructionCache(GetCurrentProcess(), entry, kMoved);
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

  // First loads: fresh copies of a small DLL with one export, one per load,
  // named f<n>.dll, with the export directory naming each copy as the linker
  // would have, or r<n>.dll, renamed copies whose export directory still
  // names lf_no_version.dll (a name no list holds).
  constexpr int kPairs = 120;
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring folder = std::wstring(temp) + L"qorn_bench_image_step";
  CreateDirectoryW(folder.c_str(), nullptr);
  std::string dll;
  {
    const HANDLE in = CreateFileW((bin + L"\\lf_no_version.dll").c_str(), GENERIC_READ,
                                  FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE) return 0;
    dll.resize(GetFileSize(in, nullptr));
    DWORD read = 0;
    ReadFile(in, dll.data(), static_cast<DWORD>(dll.size()), &read, nullptr);
    CloseHandle(in);
  }
  const std::string exportName("lf_no_version.dll\0", 18);
  const std::size_t at = dll.find(exportName);
  if (at == std::string::npos) {
    bench::Note("image step: the DLL's export name is not where expected; no first-load figure");
    return 0;
  }
  const auto copyName = [&](char kind, int i) {
    char name[16];
    std::snprintf(name, sizeof name, "%c%06d.dll", kind, i);
    return std::string(name);
  };
  for (const char kind : {'f', 'r'}) {
    for (int i = 0; i < 2 * kPairs + 2; ++i) {
      const std::string name = copyName(kind, i);
      std::string bytes = dll;
      if (kind == 'f') {
        std::memset(&bytes[at], 0, exportName.size());
        std::memcpy(&bytes[at], name.data(), name.size());
      }
      const std::wstring path = folder + L"\\" + std::wstring(name.begin(), name.end());
      const HANDLE out =
          CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
      DWORD written = 0;
      if (out == INVALID_HANDLE_VALUE ||
          !WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
        bench::Note("image step: cannot write the copies; no first-load figure");
        return 0;
      }
      CloseHandle(out);
    }
  }
  unsigned char original[kMoved];
  unsigned char patched[kMoved];
  std::memcpy(original, reinterpret_cast<const void*>(own), kMoved);
  std::memcpy(patched, entry, kMoved);
  auto* writable = const_cast<unsigned char*>(entry);
  for (const char kind : {'f', 'r'}) {
    int next = 0;
    const auto firstLoad = [&] {
      const std::string name = copyName(kind, next++);
      const std::wstring path = folder + L"\\" + std::wstring(name.begin(), name.end());
      const double start = bench::NowNs();
      const HMODULE module = LoadLibraryW(path.c_str());
      const double took = bench::NowNs() - start;
      if (module) FreeLibrary(module);
      return took;
    };
    // One load each way to warm the loader's paths.
    firstLoad();
    WriteEntry(writable, original);
    firstLoad();
    WriteEntry(writable, patched);
    std::vector<double> with;
    std::vector<double> without;
    for (int i = 0; i < kPairs; ++i) {
      const bool stepFirst = i % 2 == 0;
      for (int side = 0; side < 2; ++side) {
        const bool step = (side == 0) == stepFirst;
        if (!step) WriteEntry(writable, original);
        (step ? with : without).push_back(firstLoad());
        if (!step) WriteEntry(writable, patched);
      }
    }
    bench::Report(kind == 'f' ? "image step: a new DLL's first load (LoadLibraryW)"
                              : "image step: a renamed copy's first load (LoadLibraryW)",
                  bench::PairOf(with, without), kind == 'f' ? 1.01 : 0, "at_most",
                  "the same loads with the step's patch lifted, same process");
  }
  return 0;
}
