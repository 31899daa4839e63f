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
using NtOpenFileFn = LONG(NTAPI*)(PHANDLE file, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                                  PIO_STATUS_BLOCK status, ULONG share, ULONG options);

constexpr int kMemoryMappedFilenameInformation = 2;
const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));
constexpr std::size_t kFolderUnits = 1024;
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ULONG kSynchronousNonDirectory = 0x00000020 | 0x00000040;  // FILE_SYNCHRONOUS_IO_NONALERT,
                                                                     // FILE_NON_DIRECTORY_FILE

// The folders ntdll and kernel32 were mapped from, as the mapped-file query
// names them. Written once by the start-up before the step is attached,
// read-only after.
struct LoaderFolder {
  wchar_t text[kFolderUnits];
  std::atomic<std::size_t> units{0};
};
LoaderFolder loaderFolders[2];
std::atomic<NtOpenFileFn> openFile{nullptr};
// A 32-bit process on 64-bit Windows: its system DLLs lie in the WoW64
// system directory, which GetSystemDirectory does not name (it names the
// folder that file-system redirection turns into that one).
wchar_t wow64Directory[MAX_PATH];
std::atomic<std::size_t> wow64DirectoryUnits{0};

void RecordFolder(NtQueryVirtualMemoryFn query, HMODULE module, LoaderFolder& folder) noexcept {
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

// `directory` + "\" + `part` into `out`; false when it does not fit.
bool JoinInto(std::wstring_view directory, std::wstring_view part,
              wchar_t (&out)[MAX_PATH + 1]) noexcept {
  if (directory.empty() || part.empty() || directory.size() + 1 + part.size() >= MAX_PATH) {
    return false;
  }
  std::wmemcpy(out, directory.data(), directory.size());
  out[directory.size()] = L'\\';
  std::wmemcpy(out + directory.size() + 1, part.data(), part.size());
  out[directory.size() + 1 + part.size()] = L'\0';
  return true;
}

struct FileIdentity {
  DWORD volume = 0;
  DWORD indexHigh = 0;
  DWORD indexLow = 0;
};

bool IdentityOf(HANDLE file, FileIdentity& identity) noexcept {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info)) return false;
  identity.volume = info.dwVolumeSerialNumber;
  identity.indexHigh = info.nFileIndexHigh;
  identity.indexLow = info.nFileIndexLow;
  return true;
}

// A file opened only to read its identity: every other opener may go on
// reading, writing or deleting it.
HANDLE OpenForIdentity(const wchar_t* path) noexcept {
  if (path[0] != L'\\') {
    return CreateFileW(path, FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  const NtOpenFileFn open = openFile.load(std::memory_order_acquire);
  const std::size_t units = std::wcslen(path);
  if (open == nullptr || units * sizeof(wchar_t) >= 0xFFFF) return INVALID_HANDLE_VALUE;
  UNICODE_STRING name;
  name.Buffer = const_cast<wchar_t*>(path);
  name.Length = static_cast<USHORT>(units * sizeof(wchar_t));
  name.MaximumLength = name.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  IO_STATUS_BLOCK io;
  HANDLE file = nullptr;
  if (open(&file, FILE_READ_ATTRIBUTES | SYNCHRONIZE, &attributes, &io, kShareAll,
           kSynchronousNonDirectory) < 0) {
    return INVALID_HANDLE_VALUE;
  }
  return file;
}

bool IdentityOfPath(const wchar_t* path, FileIdentity& identity, bool& opened) noexcept {
  const HANDLE file = OpenForIdentity(path);
  opened = file != INVALID_HANDLE_VALUE;
  if (!opened) return false;
  const bool known = IdentityOf(file, identity);
  CloseHandle(file);
  return known;
}

// Cold: only a view whose file bears a protected name and lies outside the
// loader's folder comes here.
__attribute__((noinline, cold)) bool SameFileAsSystemCopy(const ProtectionSettings& settings,
                                                          const wchar_t* mappedFile) noexcept {
  const std::wstring_view part = FilePartOf(mappedFile);
  wchar_t systemCopy[MAX_PATH + 1];
  // No system copy to compare with: nothing is judged.
  if (!JoinInto(settings.systemDirectory, part, systemCopy)) return true;
  FileIdentity mapped;
  bool opened = false;
  if (!IdentityOfPath(mappedFile, mapped, opened)) return true;
  const auto same = [&](const FileIdentity& system) {
    return mapped.volume == system.volume && mapped.indexHigh == system.indexHigh &&
           mapped.indexLow == system.indexLow;
  };
  FileIdentity system;
  if (IdentityOfPath(systemCopy, system, opened)) {
    if (same(system)) return true;
  } else if (opened) {
    return true;  // a copy whose identity cannot be read: nothing is judged
  }
  const std::size_t wow64Units = wow64DirectoryUnits.load(std::memory_order_acquire);
  if (wow64Units != 0 &&
      JoinInto(std::wstring_view(wow64Directory, wow64Units), part, systemCopy)) {
    if (IdentityOfPath(systemCopy, system, opened)) return same(system);
    if (opened) return true;
  }
  // Another file, or a system directory without a file of that name, which
  // has no copy to be.
  return false;
}

}  // namespace

void PrepareSystemCopyCheck() noexcept {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return;
  openFile.store(reinterpret_cast<NtOpenFileFn>(
                     reinterpret_cast<void*>(GetProcAddress(ntdll, "NtOpenFile"))),
                 std::memory_order_release);
  const auto query = reinterpret_cast<NtQueryVirtualMemoryFn>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryVirtualMemory")));
  if (query != nullptr) {
    RecordFolder(query, ntdll, loaderFolders[0]);
    RecordFolder(query, GetModuleHandleW(L"kernel32.dll"), loaderFolders[1]);
  }
  BOOL wow64 = FALSE;
  if (wow64DirectoryUnits.load(std::memory_order_acquire) == 0 &&
      IsWow64Process(GetCurrentProcess(), &wow64) && wow64) {
    const UINT units = GetSystemWow64DirectoryW(wow64Directory, MAX_PATH);
    if (units > 0 && units < MAX_PATH) {
      wow64DirectoryUnits.store(units, std::memory_order_release);
    }
  }
}

bool IsSystemDirectoryCopy(const ProtectionSettings& settings, const wchar_t* mappedFile) noexcept {
  if (mappedFile == nullptr || mappedFile[0] == L'\0') return true;
  for (const LoaderFolder& folder : loaderFolders) {
    const std::size_t units = folder.units.load(std::memory_order_acquire);
    if (units != 0 && LiesDirectlyIn(mappedFile, std::wstring_view(folder.text, units))) {
      return true;
    }
  }
  const DWORD lastError = GetLastError();
  const bool same = SameFileAsSystemCopy(settings, mappedFile);
  SetLastError(lastError);
  return same;
}
