// The eight loader replacements. Each form is one template; its two instances
// differ only in the real-entry variable they call through, and the
// Kernelbase LoadLibraryEx instances also refuse a null name.
#include "loadfilter/loader_replacements.h"

#include <string>

#include "loadfilter/file_version.h"
#include "loadfilter/load_request.h"
#include "settings/protection_settings.h"

namespace {

// Loads made by the version functions while a pattern is tested must pass,
// or the test would re-enter itself.
bool VersionQueryRunning() noexcept { return versionQueryActive.load(std::memory_order_relaxed); }

}  // namespace

template <LoadLibraryAFn* Real>
HMODULE WINAPI DllFilterLoadLibraryA(LPCSTR fileName) {
  if (VersionQueryRunning()) return (*Real)(fileName);
  std::string path;
  switch (DecideLoad(GetProtectionSettings(), fileName, path)) {
    case LoadOutcome::refuse:
      return nullptr;
    case LoadOutcome::redirect:
      return (*Real)(path.c_str());
    case LoadOutcome::passOn:
      break;
  }
  return (*Real)(fileName);
}

template <LoadLibraryWFn* Real>
HMODULE WINAPI DllFilterLoadLibraryW(LPCWSTR fileName) {
  if (VersionQueryRunning()) return (*Real)(fileName);
  std::wstring path;
  switch (DecideLoad(GetProtectionSettings(), fileName, false, path)) {
    case LoadOutcome::refuse:
      return nullptr;
    case LoadOutcome::redirect:
      return (*Real)(path.c_str());
    case LoadOutcome::passOn:
      break;
  }
  return (*Real)(fileName);
}

template <LoadLibraryExAFn* Real>
HMODULE WINAPI DllFilterLoadLibraryExA(LPCSTR fileName, HANDLE file, DWORD flags) {
  if (VersionQueryRunning()) return (*Real)(fileName, file, flags);
  if constexpr (Real == &realKernelbaseLoadLibraryExA) {
    if (fileName == nullptr) return nullptr;
  }
  std::string path;
  switch (DecideLoad(GetProtectionSettings(), fileName, path)) {
    case LoadOutcome::refuse:
      return nullptr;
    case LoadOutcome::redirect:
      return (*Real)(path.c_str(), file, flags);
    case LoadOutcome::passOn:
      break;
  }
  return (*Real)(fileName, file, flags);
}

template <LoadLibraryExWFn* Real>
HMODULE WINAPI DllFilterLoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags) {
  if (VersionQueryRunning()) return (*Real)(fileName, file, flags);
  if constexpr (Real == &realKernelbaseLoadLibraryExW) {
    if (fileName == nullptr) return nullptr;
  }
  std::wstring path;
  switch (DecideLoad(GetProtectionSettings(), fileName, true, path)) {
    case LoadOutcome::refuse:
      return nullptr;
    case LoadOutcome::redirect:
      return (*Real)(path.c_str(), file, flags);
    case LoadOutcome::passOn:
      break;
  }
  return (*Real)(fileName, file, flags);
}

template HMODULE WINAPI DllFilterLoadLibraryA<&realKernel32LoadLibraryA>(LPCSTR);
template HMODULE WINAPI DllFilterLoadLibraryA<&realKernelbaseLoadLibraryA>(LPCSTR);
template HMODULE WINAPI DllFilterLoadLibraryW<&realKernel32LoadLibraryW>(LPCWSTR);
template HMODULE WINAPI DllFilterLoadLibraryW<&realKernelbaseLoadLibraryW>(LPCWSTR);
template HMODULE WINAPI DllFilterLoadLibraryExA<&realKernel32LoadLibraryExA>(LPCSTR, HANDLE, DWORD);
template HMODULE WINAPI DllFilterLoadLibraryExA<&realKernelbaseLoadLibraryExA>(LPCSTR, HANDLE,
                                                                              DWORD);
template HMODULE WINAPI DllFilterLoadLibraryExW<&realKernel32LoadLibraryExW>(LPCWSTR, HANDLE, DWORD);
template HMODULE WINAPI DllFilterLoadLibraryExW<&realKernelbaseLoadLibraryExW>(LPCWSTR, HANDLE,
                                                                              DWORD);
