#include "loadfilter/file_version.h"

#include <windows.h>
#include <winver.h>

#include <atomic>
#include <cwchar>
#include <memory>

#include "loadfilter/version_query_mark.h"
#include "loadfilter/version_text.h"

namespace {

using GetFileVersionInfoSizeWFn = DWORD(WINAPI*)(LPCWSTR, LPDWORD);
using GetFileVersionInfoWFn = BOOL(WINAPI*)(LPCWSTR, DWORD, DWORD, LPVOID);
using VerQueryValueWFn = BOOL(WINAPI*)(LPCVOID, LPCWSTR, LPVOID*, PUINT);

struct VersionFunctions {
  GetFileVersionInfoSizeWFn getSize = nullptr;
  GetFileVersionInfoWFn getInfo = nullptr;
  VerQueryValueWFn queryValue = nullptr;
};

// Bound on first use rather than imported, so that the library is loaded
// inside a query (its thread marked) and never while the module itself is
// being attached. The three pointers are published together through `bound`.
std::atomic<GetFileVersionInfoSizeWFn> boundGetSize{nullptr};
std::atomic<GetFileVersionInfoWFn> boundGetInfo{nullptr};
std::atomic<VerQueryValueWFn> boundQueryValue{nullptr};
std::atomic<bool> bound{false};

// Always the system directory's copy, by full path: a version.dll planted
// beside the executable must never be what a bare-name load would find.
// Two threads may bind at once; both find the same addresses.
bool BindVersionFunctions(VersionFunctions& functions) noexcept {
  if (!bound.load(std::memory_order_acquire)) {
    wchar_t path[MAX_PATH + 16] = {};
    const UINT length = GetSystemDirectoryW(path, MAX_PATH);
    static constexpr wchar_t kLibrary[] = L"\\version.dll";
    if (length == 0 || length >= MAX_PATH) return false;
    std::wmemcpy(path + length, kLibrary, sizeof(kLibrary) / sizeof(wchar_t));
    const HMODULE library = LoadLibraryExW(path, nullptr, 0);
    if (library == nullptr) return false;
    const auto getSize = reinterpret_cast<GetFileVersionInfoSizeWFn>(
        reinterpret_cast<void*>(GetProcAddress(library, "GetFileVersionInfoSizeW")));
    const auto getInfo = reinterpret_cast<GetFileVersionInfoWFn>(
        reinterpret_cast<void*>(GetProcAddress(library, "GetFileVersionInfoW")));
    const auto queryValue = reinterpret_cast<VerQueryValueWFn>(
        reinterpret_cast<void*>(GetProcAddress(library, "VerQueryValueW")));
    if (!getSize || !getInfo || !queryValue) return false;
    boundGetSize.store(getSize, std::memory_order_relaxed);
    boundGetInfo.store(getInfo, std::memory_order_relaxed);
    boundQueryValue.store(queryValue, std::memory_order_relaxed);
    bound.store(true, std::memory_order_release);
  }
  functions.getSize = boundGetSize.load(std::memory_order_relaxed);
  functions.getInfo = boundGetInfo.load(std::memory_order_relaxed);
  functions.queryValue = boundQueryValue.load(std::memory_order_relaxed);
  return true;
}

}  // namespace

std::wstring GetFileVersionText(const wchar_t* path) {
  const VersionQueryMark mark;
  VersionFunctions functions;
  if (!BindVersionFunctions(functions)) return std::wstring();
  const DWORD size = functions.getSize(path, nullptr);
  if (size == 0) return std::wstring();
  // Short of memory this throws: the caller passes the request on rather
  // than take an unread version for "no version information".
  const auto data = std::make_unique_for_overwrite<unsigned char[]>(size);
  if (!functions.getInfo(path, 0, size, data.get())) return std::wstring();
  void* block = nullptr;
  UINT blockSize = 0;
  if (!functions.queryValue(data.get(), L"\\", &block, &blockSize) || block == nullptr) {
    return std::wstring();
  }
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(block);
  return FormatFileVersion(fixed->dwFileVersionMS, fixed->dwFileVersionLS);
}
