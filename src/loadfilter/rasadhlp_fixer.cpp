#include "loadfilter/rasadhlp_fixer.h"

#include <windows.h>

#include <cwchar>
#include <string>

#include "loadfilter/base_name.h"
#include "loadfilter/load_decision.h"
#include "loadfilter/load_path_section.h"

PublishedPath rasadhlpSystemPath;

std::wstring_view PublishedPath::Get() const noexcept {
  if (state_.load(std::memory_order_acquire) != 2) return {};
  return std::wstring_view(text_, length_);
}

void PublishedPath::Publish(std::wstring_view text) noexcept {
  if (text.size() >= kCapacity) return;
  int expected = 0;
  if (!state_.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return;
  std::wmemcpy(text_, text.data(), text.size());
  text_[text.size()] = L'\0';
  length_ = text.size();
  state_.store(2, std::memory_order_release);
}

bool IsOsVersionAtLeast(std::uint16_t major, std::uint16_t minor,
                        std::uint16_t servicePackMajor) {
  OSVERSIONINFOEXW version = {};
  version.dwOSVersionInfoSize = sizeof(version);
  version.dwMajorVersion = major;
  version.dwMinorVersion = minor;
  version.wServicePackMajor = servicePackMajor;
  DWORDLONG conditions = 0;
  conditions = VerSetConditionMask(conditions, VER_MAJORVERSION, VER_GREATER_EQUAL);
  conditions = VerSetConditionMask(conditions, VER_MINORVERSION, VER_GREATER_EQUAL);
  conditions = VerSetConditionMask(conditions, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
  return VerifyVersionInfoW(&version, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR,
                            conditions) != FALSE;
}

namespace {

// Stored results: computed on first need, by whichever thread gets there;
// two threads computing at once find the same answer. No lock is held across
// the system calls, which may wait for the loader lock.
enum : int { kUnknown = 0, kNo = 1, kYes = 2 };
std::atomic<int> windows7Result{kUnknown};
std::atomic<int> executableResult{kUnknown};

bool Remembered(std::atomic<int>& stored, bool (*compute)()) {
  int value = stored.load(std::memory_order_relaxed);
  if (value == kUnknown) {
    value = compute() ? kYes : kNo;
    stored.store(value, std::memory_order_relaxed);
  }
  return value == kYes;
}

bool IsWindows7() { return IsOsVersionAtLeast(6, 1, 0) && !IsOsVersionAtLeast(6, 2, 0); }

bool IsWordProcessorExecutable() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::wstring_view(path).find(L"dovra.exe") != std::wstring_view::npos;
}

constexpr const wchar_t* kApplicationModules[] = {
    L"dovracloudsvrimp.dll", L"dovramain.dll", L"pelnomain.dll", L"cartumain.dll",
    L"pagromain.dll",        L"ostilmain.dll", L"dovrabox.dll",
};

// Builds the path in a local buffer first: GetSystemDirectoryW runs with no
// guard held, and only the finished text is published.
bool BuildRasadhlpSystemPath(wchar_t (&path)[PublishedPath::kCapacity], std::size_t& length) {
  static constexpr wchar_t kFile[] = L"\\rasadhlp.dll";
  constexpr std::size_t kFileUnits = sizeof(kFile) / sizeof(wchar_t) - 1;
  wchar_t directory[PublishedPath::kCapacity] = {};
  GetSystemDirectoryW(directory, PublishedPath::kCapacity);
  const std::size_t directoryUnits = std::wcslen(directory);
  if (directoryUnits == 0 || directoryUnits + kFileUnits >= PublishedPath::kCapacity) return false;
  std::wmemcpy(path, directory, directoryUnits);
  std::wmemcpy(path + directoryUnits, kFile, kFileUnits + 1);
  length = directoryUnits + kFileUnits;
  return true;
}

}  // namespace

bool IsRasadhlpFixProcess() {
  if (!Remembered(executableResult, IsWordProcessorExecutable)) return false;
  for (const wchar_t* module : kApplicationModules) {
    if (GetModuleHandleW(module) != nullptr) return false;
  }
  if (GetModuleHandleW(L"sorvanex.dll") == nullptr) return false;
  const wchar_t* commandLine = GetCommandLineW();
  const std::wstring_view line = commandLine ? std::wstring_view(commandLine) : std::wstring_view();
  return line.find(L"/sorvane") != std::wstring_view::npos ||
         line.find(L"recover") != std::wstring_view::npos;
}

QORN_LOAD_PATH std::size_t FixRasadhlpPathOfKey(const ProtectionSettings& settings,
                                                const NameKey& key, wchar_t* out,
                                                std::size_t capacity) {
  if (!settings.rasadhlpFixerEnabled || !IsRasadhlpKey(key)) return 0;
  if (!Remembered(windows7Result, IsWindows7)) return 0;
  std::wstring_view systemPath = rasadhlpSystemPath.Get();
  wchar_t built[PublishedPath::kCapacity];
  if (systemPath.empty()) {
    std::size_t length = 0;
    if (!BuildRasadhlpSystemPath(built, length)) return 0;
    rasadhlpSystemPath.Publish(std::wstring_view(built, length));
    // Another thread may be storing the same text right now: use our own.
    systemPath = std::wstring_view(built, length);
  }
  if (systemPath.size() >= capacity || !IsRasadhlpFixProcess()) return 0;
  std::wmemcpy(out, systemPath.data(), systemPath.size());
  out[systemPath.size()] = L'\0';
  return systemPath.size();
}

void FixRasadhlpPathOfBaseName(const ProtectionSettings& settings, std::wstring_view baseName,
                               std::wstring& out) {
  wchar_t path[PublishedPath::kCapacity];
  const std::size_t length =
      FixRasadhlpPathOfKey(settings, KeyOfBaseName(baseName), path, PublishedPath::kCapacity);
  if (length) out.assign(path, length);
}

void ProtectionSettings::FixRasadhlpPath(const wchar_t* fileName, std::wstring& out) const {
  if (!rasadhlpFixerEnabled || fileName == nullptr) return;
  wchar_t longName[kLongNameUnits];
  wchar_t path[PublishedPath::kCapacity];
  const std::size_t length =
      FixRasadhlpPathOfKey(*this, RequestKey(fileName, longName), path, PublishedPath::kCapacity);
  if (length) out.assign(path, length);
}
