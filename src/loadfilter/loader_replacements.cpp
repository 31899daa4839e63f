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

// Ends a request as decided. `real` calls the row's real entry point with the
// caller's other arguments; a refusal never reaches it.
template <class Char, class Real>
HMODULE Finish(LoadOutcome outcome, const Char* fileName, const std::basic_string<Char>& path,
               Real&& real) {
  switch (outcome) {
    case LoadOutcome::refuse:
      return nullptr;
    case LoadOutcome::redirect:
      return real(path.c_str());
    case LoadOutcome::passOn:
      break;
  }
  return real(fileName);
}

}  // namespace

template <LoadLibraryAFn* Real>
HMODULE WINAPI DllFilterLoadLibraryA(LPCSTR fileName) {
  const auto real = [](LPCSTR name) { return (*Real)(name); };
  if (VersionQueryRunning()) return real(fileName);
  std::string path;
  return Finish(DecideLoad(GetProtectionSettings(), fileName, path), fileName, path, real);
}

template <LoadLibraryWFn* Real>
HMODULE WINAPI DllFilterLoadLibraryW(LPCWSTR fileName) {
  const auto real = [](LPCWSTR name) { return (*Real)(name); };
  if (VersionQueryRunning()) return real(fileName);
  std::wstring path;
  return Finish(DecideLoad(GetProtectionSettings(), fileName, false, path), fileName, path, real);
}

template <LoadLibraryExAFn* Real>
HMODULE WINAPI DllFilterLoadLibraryExA(LPCSTR fileName, HANDLE file, DWORD flags) {
  const auto real = [file, flags](LPCSTR name) { return (*Real)(name, file, flags); };
  if (VersionQueryRunning()) return real(fileName);
  if constexpr (Real == &realKernelbaseLoadLibraryExA) {
    if (fileName == nullptr) return nullptr;
  }
  std::string path;
  return Finish(DecideLoad(GetProtectionSettings(), fileName, path), fileName, path, real);
}

template <LoadLibraryExWFn* Real>
HMODULE WINAPI DllFilterLoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags) {
  const auto real = [file, flags](LPCWSTR name) { return (*Real)(name, file, flags); };
  if (VersionQueryRunning()) return real(fileName);
  if constexpr (Real == &realKernelbaseLoadLibraryExW) {
    if (fileName == nullptr) return nullptr;
  }
  std::wstring path;
  return Finish(DecideLoad(GetProtectionSettings(), fileName, true, path), fileName, path, real);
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
