#include "loadfilter/system_copy.h"

#include <windows.h>
#include <winternl.h>

#include <atomic>
#include <cwchar>
#include <string_view>

#include "loadfilter/file_folder.h"
#include "loadfilter/mapped_file_name.h"

namespace {

using NtAreMappedFilesTheSameFn = LONG(NTAPI*)(PVOID imageView, PVOID fileView);

constexpr std::size_t kFolderUnits = 1024;
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr LONG kNotSameFile = static_cast<LONG>(0xC00000D4);  // STATUS_NOT_SAME_DEVICE

// The folders ntdll and kernel32 were mapped from, as the mapped-file query
// names them. The modules and the query are taken at start-up (no system
// call); a folder is asked for (a round trip under Wine) when a view of a
// protected name is first judged, which a process that maps none never pays
// for. No judge waits for another: one that finds a folder not yet recorded
// asks for it itself and judges with its own answer, and the first to answer
// records it for everyone. `state`: 0 not recorded, 1 being recorded by one
// thread, 2 recorded (`units` 0 when the system did not name it).
struct LoaderFolder {
  wchar_t text[kFolderUnits];
  std::size_t units = 0;  // published by `state`
  std::atomic<int> state{0};
  std::atomic<HMODULE> module{nullptr};
};
LoaderFolder loaderFolders[2];
std::atomic<NtQueryVirtualMemoryFn> folderQuery{nullptr};
std::atomic<NtAreMappedFilesTheSameFn> sameMappedFiles{nullptr};
// A 32-bit process on 64-bit Windows: its system DLLs lie in the WoW64
// system directory, which GetSystemDirectory does not name (it names the
// folder that file-system redirection turns into that one, unless a thread
// has turned redirection off).
wchar_t wow64Directory[MAX_PATH];
std::atomic<std::size_t> wow64DirectoryUnits{0};

// Whether `mappedFile` lies directly in the loader's folder `folder`.
bool LiesInLoaderFolder(const wchar_t* mappedFile, LoaderFolder& folder) noexcept {
  if (folder.state.load(std::memory_order_acquire) == 2) {
    return folder.units != 0 &&
           LiesDirectlyIn(mappedFile, std::wstring_view(folder.text, folder.units));
  }
  const NtQueryVirtualMemoryFn query = folderQuery.load(std::memory_order_acquire);
  const HMODULE module = folder.module.load(std::memory_order_relaxed);
  // Not prepared yet: judged without it, and asked for next time.
  if (query == nullptr || module == nullptr) return false;
  const MappedFileName name(query, module);
  std::wstring_view found = name.text() != nullptr ? FolderOf(name.text()) : std::wstring_view{};
  if (found.size() >= kFolderUnits) found = {};
  int expected = 0;
  if (folder.state.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
    std::wmemcpy(folder.text, found.data(), found.size());
    folder.units = found.size();
    folder.state.store(2, std::memory_order_release);
  }
  return !found.empty() && LiesDirectlyIn(mappedFile, found);
}

// `directory` + "\" + the key's units + ".dll" into `out`; false when it
// does not fit.
bool SystemFileInto(std::wstring_view directory, const NameKey& key,
                    wchar_t (&out)[MAX_PATH + 1]) noexcept {
  constexpr std::wstring_view kExtension = L".dll";
  if (directory.empty() || key.length == 0 ||
      directory.size() + 1 + key.length + kExtension.size() >= MAX_PATH) {
    return false;
  }
  wchar_t* at = out;
  at = std::wmemcpy(at, directory.data(), directory.size()) + directory.size();
  *at++ = L'\\';
  at = std::wmemcpy(at, key.units, key.length) + key.length;
  at = std::wmemcpy(at, kExtension.data(), kExtension.size()) + kExtension.size();
  *at = L'\0';
  return true;
}

enum class Sameness { same, other, unknown };

// Is the image view's file the file at `path`? That file is mapped as data
// beside it, and the system compares the files the two views were mapped
// from: the view's file is judged as it was mapped, not by any path.
Sameness SameFileAs(NtAreMappedFilesTheSameFn compare, const void* view,
                    const wchar_t* path) noexcept {
  const HANDLE file =
      CreateFileW(path, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Sameness::other
                                                                           : Sameness::unknown;
  }
  const HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  CloseHandle(file);
  if (mapping == nullptr) return Sameness::unknown;
  // One page is enough to name the file; a data view is never judged.
  void* const data = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 1);
  CloseHandle(mapping);
  if (data == nullptr) return Sameness::unknown;
  const LONG status = compare(const_cast<void*>(view), data);
  UnmapViewOfFile(data);
  if (status == 0) return Sameness::same;
  return status == kNotSameFile ? Sameness::other : Sameness::unknown;
}

// Cold: only a view that bears a protected name and does not lie in the
// loader's folder comes here (a plant, or another spelling of the system's
// copy).
__attribute__((noinline, cold)) bool SameFileAsSystemCopy(const ProtectionSettings& settings,
                                                          const void* view,
                                                          const NameKey& key) noexcept {
  const NtAreMappedFilesTheSameFn compare = sameMappedFiles.load(std::memory_order_acquire);
  if (compare == nullptr || view == nullptr) return false;
  wchar_t systemCopy[MAX_PATH + 1];
  Sameness found = Sameness::unknown;
  if (SystemFileInto(settings.systemDirectory, key, systemCopy)) {
    found = SameFileAs(compare, view, systemCopy);
  }
  const std::size_t wow64Units = wow64DirectoryUnits.load(std::memory_order_acquire);
  if (found != Sameness::same && wow64Units != 0 &&
      SystemFileInto(std::wstring_view(wow64Directory, wow64Units), key, systemCopy)) {
    found = SameFileAs(compare, view, systemCopy);
  }
  return found == Sameness::same;
}

}  // namespace

void PrepareSystemCopyCheck() noexcept {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return;
  sameMappedFiles.store(reinterpret_cast<NtAreMappedFilesTheSameFn>(reinterpret_cast<void*>(
                            GetProcAddress(ntdll, "NtAreMappedFilesTheSame"))),
                        std::memory_order_release);
  // Before the query is published: a judge that finds it finds the modules.
  loaderFolders[0].module.store(ntdll, std::memory_order_relaxed);
  loaderFolders[1].module.store(GetModuleHandleW(L"kernel32.dll"), std::memory_order_relaxed);
  folderQuery.store(reinterpret_cast<NtQueryVirtualMemoryFn>(
                        reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryVirtualMemory"))),
                    std::memory_order_release);
  BOOL wow64 = FALSE;
  if (wow64DirectoryUnits.load(std::memory_order_acquire) == 0 &&
      IsWow64Process(GetCurrentProcess(), &wow64) && wow64) {
    const UINT units = GetSystemWow64DirectoryW(wow64Directory, MAX_PATH);
    if (units > 0 && units < MAX_PATH) {
      wow64DirectoryUnits.store(units, std::memory_order_release);
    }
  }
}

bool IsSystemDirectoryCopy(const ProtectionSettings& settings, const void* view,
                           const wchar_t* mappedFile, const NameKey& key) noexcept {
  if (mappedFile != nullptr) {
    for (LoaderFolder& folder : loaderFolders) {
      if (LiesInLoaderFolder(mappedFile, folder)) return true;
    }
  }
  const DWORD lastError = GetLastError();
  const bool same = SameFileAsSystemCopy(settings, view, key);
  SetLastError(lastError);
  return same;
}
