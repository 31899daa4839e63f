#include "loadfilter/system_copy.h"

#include <windows.h>
#include <winternl.h>

#include <atomic>
#include <cwchar>
#include <string_view>

#include "loadfilter/file_folder.h"

namespace {

using NtQueryVirtualMemoryFn = LONG(NTAPI*)(HANDLE process, PVOID address, int infoClass,
                                            PVOID buffer, SIZE_T length, PSIZE_T returned);
using NtAreMappedFilesTheSameFn = LONG(NTAPI*)(PVOID imageView, PVOID fileView);

constexpr int kMemoryMappedFilenameInformation = 2;
const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));
constexpr std::size_t kFolderUnits = 1024;
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr LONG kNotSameFile = static_cast<LONG>(0xC00000D4);  // STATUS_NOT_SAME_DEVICE

// The folders ntdll and kernel32 were mapped from, as the mapped-file query
// names them. The modules and the query are taken at start-up (no system
// call); the folders are asked for (a round trip each under Wine) when a
// view of a protected name is first judged, which a process that maps none
// never pays for, and are read-only after. `foldersState`: 0 not asked, 1 being asked by one
// thread, 2 asked (each folder recorded, or left empty when the system did
// not name it).
struct LoaderFolder {
  wchar_t text[kFolderUnits];
  std::atomic<std::size_t> units{0};
  std::atomic<HMODULE> module{nullptr};
};
LoaderFolder loaderFolders[2];
std::atomic<NtQueryVirtualMemoryFn> folderQuery{nullptr};
std::atomic<int> foldersState{0};
std::atomic<NtAreMappedFilesTheSameFn> sameMappedFiles{nullptr};
// A 32-bit process on 64-bit Windows: its system DLLs lie in the WoW64
// system directory, which GetSystemDirectory does not name (it names the
// folder that file-system redirection turns into that one, unless a thread
// has turned redirection off).
wchar_t wow64Directory[MAX_PATH];
std::atomic<std::size_t> wow64DirectoryUnits{0};

void RecordFolder(NtQueryVirtualMemoryFn query, LoaderFolder& folder) noexcept {
  const HMODULE module = folder.module.load(std::memory_order_relaxed);
  if (module == nullptr || folder.units.load(std::memory_order_acquire) != 0) return;
  alignas(UNICODE_STRING) unsigned char buffer[sizeof(UNICODE_STRING) +
                                               kFolderUnits * sizeof(wchar_t)];
  if (query(kCurrentProcess, module, kMemoryMappedFilenameInformation, buffer, sizeof buffer,
            nullptr) < 0) {
    return;
  }
  const auto* name = reinterpret_cast<const UNICODE_STRING*>(buffer);
  if (name->Buffer == nullptr) return;
  const std::wstring_view found =
      FolderOf(std::wstring_view(name->Buffer, name->Length / sizeof(wchar_t)));
  if (found.empty() || found.size() >= kFolderUnits) return;
  std::wmemcpy(folder.text, found.data(), found.size());
  folder.text[found.size()] = L'\0';
  folder.units.store(found.size(), std::memory_order_release);
}

// The first caller asks for both folders; one that comes meanwhile waits
// for it (two system calls that take no lock), so that no caller judges
// without them.
void EnsureLoaderFolders() noexcept {
  if (foldersState.load(std::memory_order_acquire) == 2) return;
  int expected = 0;
  if (foldersState.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
    const NtQueryVirtualMemoryFn query = folderQuery.load(std::memory_order_acquire);
    // Not prepared yet: judged without them, and asked for again next time.
    if (query == nullptr) {
      foldersState.store(0, std::memory_order_release);
      return;
    }
    for (LoaderFolder& folder : loaderFolders) RecordFolder(query, folder);
    foldersState.store(2, std::memory_order_release);
    return;
  }
  while (foldersState.load(std::memory_order_acquire) == 1) SwitchToThread();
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
    EnsureLoaderFolders();
    for (const LoaderFolder& folder : loaderFolders) {
      const std::size_t units = folder.units.load(std::memory_order_acquire);
      if (units != 0 && LiesDirectlyIn(mappedFile, std::wstring_view(folder.text, units))) {
        return true;
      }
    }
  }
  const DWORD lastError = GetLastError();
  const bool same = SameFileAsSystemCopy(settings, view, key);
  SetLastError(lastError);
  return same;
}
