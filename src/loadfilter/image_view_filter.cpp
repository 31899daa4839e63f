// The step at the mapping of an image. It runs after the real
// NtMapViewOfSection has mapped the view, since only the view tells what was
// mapped: whether it is an image (a data mapping pays for that one query and
// nothing else), the mapped file's name, and the image's own export name and
// version. A refused view is unmapped before the caller sees it, so nothing
// of the DLL runs or stays mapped, and the load that needed it fails.
#include "loadfilter/image_view_filter.h"

#include <winternl.h>

#include <atomic>
#include <string>
#include <string_view>

#include "frame/interceptions.h"
#include "loadfilter/base_name.h"
#include "loadfilter/load_decision.h"
#include "loadfilter/mapped_file_name.h"
#include "loadfilter/mapped_image.h"
#include "loadfilter/refusal_reports.h"
#include "loadfilter/request_marks.h"
#include "loadfilter/system_copy.h"
#include "loadfilter/version_query_mark.h"
#include "loadfilter/version_text.h"

namespace {

using NtUnmapViewOfSectionFn = LONG(NTAPI*)(HANDLE process, PVOID base);

constexpr int kMemoryBasicInformation = 0;
const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));

std::atomic<NtQueryVirtualMemoryFn> queryVirtualMemory{nullptr};
std::atomic<NtUnmapViewOfSectionFn> unmapViewOfSection{nullptr};

// Equal keys: the same base name, whatever the letter case of either text.
bool SameKey(const NameKey& a, const NameKey& b) noexcept {
  if (a.length != b.length || a.hash != b.hash) return false;
  for (std::size_t i = 0; i < a.length; ++i) {
    if (FoldAscii(static_cast<std::uint32_t>(a.units[i])) !=
        FoldAscii(static_cast<std::uint32_t>(b.units[i]))) {
      return false;
    }
  }
  return true;
}

// The key of the export directory's name, whose units go to `text`.
NameKey ExportKey(std::string_view exportName, wchar_t (&text)[kMaxExportNameBytes + 1]) noexcept {
  std::size_t units = 0;
  for (const char c : exportName) text[units++] = static_cast<unsigned char>(c);
  text[units] = L'\0';
  bool shortName = false;
  return LoaderBaseNameKey(text, shortName);
}

// The image's version for the patterns, read from the view once and only
// when a pattern names the image: no second read of the file, no load.
struct ImageVersion {
  std::span<const unsigned char> view;
  bool read = false;
  std::wstring text;

  const std::wstring& Text() {
    if (!read) {
      const MappedImageFacts facts = ReadMappedImage(view);
      if (facts.hasVersion) text = FormatFileVersion(facts.fileVersionMS, facts.fileVersionLS);
      read = true;
    }
    return text;
  }
};

bool MatchesVersionPattern(const ProtectionSettings& settings, const NameKey& key,
                           ImageVersion& version) {
  return settings.blockedVersionPatterns.AnyWithKey(key, [&](std::wstring_view entry) {
    if (entry.size() == key.length) return false;  // no asterisk: matches nothing
    return entry.substr(key.length + 1) == version.Text();
  });
}

// IsBlockedKey's answer, with the version taken from the image.
bool IsBlockedImageKey(const ProtectionSettings& settings, const NameKey& key,
                       ImageVersion& version) {
  return settings.blockedNames.ContainsKey(key) || MatchesVersionPattern(settings, key, version);
}

// An NT path of a drive's file without its "\??\" prefix.
const wchar_t* ShownFileName(const wchar_t* ntPath) noexcept {
  if (ntPath[0] == L'\\' && ntPath[1] == L'?' && ntPath[2] == L'?' && ntPath[3] == L'\\') {
    return ntPath + 4;
  }
  return ntPath;
}

// Out of line: a data mapping never comes here.
__attribute__((noinline)) LONG CheckImageView(LONG status, PVOID* base, PSIZE_T viewSize) noexcept {
  const NtQueryVirtualMemoryFn query = queryVirtualMemory.load(std::memory_order_acquire);
  const NtUnmapViewOfSectionFn unmap = unmapViewOfSection.load(std::memory_order_acquire);
  if (query == nullptr || unmap == nullptr || base == nullptr || *base == nullptr) return status;
  PVOID const mapped = *base;
  MEMORY_BASIC_INFORMATION info;
  if (query(kCurrentProcess, mapped, kMemoryBasicInformation, &info, sizeof info, nullptr) < 0 ||
      info.Type != MEM_IMAGE) {
    return status;
  }
  // A view's size is the image's; without it only the header page is read.
  const SIZE_T size = viewSize != nullptr && *viewSize != 0 ? *viewSize : 4096;
  const std::span<const unsigned char> view(static_cast<const unsigned char*>(mapped), size);
  const ProtectionSettings& settings = GetProtectionSettings();
  const RequestMark* mark = CurrentRequestMark();
  const NameKey* decided = mark != nullptr && mark->key.units != nullptr ? &mark->key : nullptr;
  if (decided != nullptr && !mark->imageMapped) {
    // Later views under the same mark are its imports, or loads a DllMain
    // of the request makes: decided in full.
    mark->imageMapped = true;
    if (!NeedsMappedFile(settings, *decided) && IsDecidedRequestImage(settings, view, *decided)) {
      return status;
    }
  }
  const MappedFileName fileName(query, mapped);
  ImageReport report;
  const ImageRefusal refusal = DecideImageView(settings, fileName.text(), view, decided, &report);
  // Reported by the name of the file the loader mapped, as a reader finds it
  // on disk.
  const wchar_t* shownName = fileName.text() != nullptr ? ShownFileName(fileName.text()) : L"?";
  if (refusal == ImageRefusal::none) {
    if (report.reportOnly) ReportReportOnlyLoad(shownName);
    return status;
  }
  // A view that cannot be unmapped stays the caller's: refusing it would
  // leave it mapped with no one to unmap it.
  if (unmap(kCurrentProcess, mapped) < 0) return status;
  *base = nullptr;
  if (report.refusalReported) ReportRefusedLoad(shownName, report.list);
  return kImageRefusedStatus;
}

}  // namespace

ImageRefusal DecideImageView(const ProtectionSettings& settings, const wchar_t* mappedFile,
                             std::span<const unsigned char> view, const NameKey* decided,
                             ImageReport* report) noexcept {
  try {
    if (!settings.runtimeProtectEnabled) return ImageRefusal::none;
    ImageVersion version;
    version.view = view;
    bool shortName = false;
    NameKey fileKey;
    const auto refuse = [&](ImageRefusal refusal, const NameKey& key) {
      if (report != nullptr) {
        report->refusalReported = IsRefusalReported(settings, key);
        report->list = RefusingListOf(settings, key);
      }
      return refusal;
    };
    // Reported whenever refusals are, whatever the report-only lists hold:
    // no list refuses it.
    const auto planted = [&] {
      if (report != nullptr) {
        report->refusalReported = settings.refusalReportsEnabled;
        report->list = RefusingList::plantedSystemDll;
        report->reportOnly = false;
      }
      return ImageRefusal::plantedSystemDll;
    };
    if (mappedFile != nullptr) fileKey = LoaderBaseNameKey(mappedFile, shortName);
    const bool named = fileKey.length != 0;
    if (named) {
      // The entry point that passed this request answered for this file's
      // name already and reported it; its version it read from the file the
      // version functions found, which need not be this one.
      const bool answered = decided != nullptr && SameKey(*decided, fileKey);
      if (answered ? MatchesVersionPattern(settings, fileKey, version)
                   : IsBlockedImageKey(settings, fileKey, version)) {
        return refuse(ImageRefusal::fileName, fileKey);
      }
      if (!answered && report != nullptr) {
        report->reportOnly = IsReportOnlyKey(settings, fileKey);
      }
      if (IsProtectedKey(settings, fileKey) &&
          !IsSystemDirectoryCopy(settings, view.data(), mappedFile, fileKey)) {
        return planted();
      }
    }
    const MappedImageFacts facts = ReadMappedImage(view, false);
    if (facts.exportName.empty()) return ImageRefusal::none;
    wchar_t exportText[kMaxExportNameBytes + 1];
    const NameKey exportKey = ExportKey(facts.exportName, exportText);
    if (exportKey.length == 0 || (named && SameKey(exportKey, fileKey))) {
      return ImageRefusal::none;
    }
    if (IsBlockedImageKey(settings, exportKey, version)) {
      return refuse(ImageRefusal::exportName, exportKey);
    }
    // A view whose file cannot be named is judged by the name its image
    // gives for the protected names too: the system's copy passes, as any
    // other view of its file does.
    if (!named && IsProtectedKey(settings, exportKey) &&
        !IsSystemDirectoryCopy(settings, view.data(), nullptr, exportKey)) {
      return planted();
    }
    return ImageRefusal::none;
  } catch (...) {
    return ImageRefusal::none;
  }
}

bool IsDecidedRequestImage(const ProtectionSettings& settings, std::span<const unsigned char> view,
                           const NameKey& decided) noexcept {
  const MappedImageFacts facts = ReadMappedImage(view, false);
  if (!facts.headersValid) return false;
  // No export name (a DLL of resources only): no question is left.
  if (facts.exportName.empty()) return true;
  wchar_t exportText[kMaxExportNameBytes + 1];
  const NameKey exportKey = ExportKey(facts.exportName, exportText);
  if (exportKey.length == 0 || SameKey(exportKey, decided)) return true;
  // A copy saved under the request's name: the name its image gives is the
  // one question the entry point could not ask. A name that no list holds
  // has no answer to give.
  return !settings.blockedNames.ContainsKey(exportKey) &&
         (settings.blockedVersionPatterns.empty() ||
          !settings.blockedVersionPatterns.ContainsKey(exportKey)) &&
         !IsProtectedKey(settings, exportKey);
}

bool NeedsMappedFile(const ProtectionSettings& settings, const NameKey& decided) noexcept {
  try {
    return (!settings.blockedVersionPatterns.empty() &&
            settings.blockedVersionPatterns.ContainsKey(decided)) ||
           IsProtectedKey(settings, decided);
  } catch (...) {
    return true;
  }
}

bool PrepareImageViewFilter() noexcept {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return false;
  const auto query = reinterpret_cast<NtQueryVirtualMemoryFn>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryVirtualMemory")));
  const auto unmap = reinterpret_cast<NtUnmapViewOfSectionFn>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "NtUnmapViewOfSection")));
  if (query == nullptr || unmap == nullptr) return false;
  PrepareSystemCopyCheck();
  queryVirtualMemory.store(query, std::memory_order_release);
  unmapViewOfSection.store(unmap, std::memory_order_release);
  return true;
}

LONG NTAPI ImageFilterNtMapViewOfSection(HANDLE section, HANDLE process, PVOID* base,
                                         ULONG_PTR zeroBits, SIZE_T commitSize,
                                         PLARGE_INTEGER offset, PSIZE_T viewSize,
                                         DWORD inheritDisposition, ULONG allocationType,
                                         ULONG protection) {
  const LONG status = realNtMapViewOfSection(section, process, base, zeroBits, commitSize, offset,
                                             viewSize, inheritDisposition, allocationType,
                                             protection);
  // The gates of the entry points, in their order; then only a view of
  // this process, by the handle the loader and MapViewOfFile pass for it.
  if (status < 0 || VersionQueryOnThisThread() ||
      !LoadFilterActive() || process != kCurrentProcess) {
    return status;
  }
  return CheckImageView(status, base, viewSize);
}
