// qorn-config explain, the image-mapping step: the file the request names is
// mapped as an image, as the loader maps it, and the module's own decision
// on that view says whether the step refuses it and by which name.
#include <windows.h>
#include <psapi.h>

#include <string>
#include <vector>

#include "config_text.h"
#include "loadfilter/base_name.h"
#include "loadfilter/image_view_filter.h"
#include "loadfilter/mapped_image.h"
#include "loadfilter/system_copy.h"
#include "loadfilter/version_text.h"
#include "role_configuration.h"

namespace {

// The file the request names: a path as given (made full), a bare name as
// the search from this tool finds it.
std::wstring FileOfRequest(const std::wstring& name) {
  wchar_t found[MAX_PATH * 2] = {};
  const bool hasFolder = name.find_first_of(L"\\/") != std::wstring::npos;
  const DWORD units =
      hasFolder ? GetFullPathNameW(name.c_str(), MAX_PATH * 2, found, nullptr)
                : SearchPathW(nullptr, name.c_str(), L".dll", MAX_PATH * 2, found, nullptr);
  if (units == 0 || units >= MAX_PATH * 2) return std::wstring();
  return found;
}

struct ImageView {
  HANDLE file = INVALID_HANDLE_VALUE;
  HANDLE mapping = nullptr;
  const unsigned char* view = nullptr;
  SIZE_T size = 0;

  explicit ImageView(const std::wstring& path) {
    file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY | SEC_IMAGE, 0, 0, nullptr);
    if (mapping == nullptr) return;
    view = static_cast<const unsigned char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
    MEMORY_BASIC_INFORMATION info;
    if (view == nullptr) return;
    // The whole image: its regions from the view's base on, as long as they
    // belong to it.
    for (const unsigned char* at = view;
         VirtualQuery(at, &info, sizeof info) == sizeof info && info.AllocationBase == view;
         at += info.RegionSize) {
      size += info.RegionSize;
    }
  }
  ~ImageView() {
    if (view) UnmapViewOfFile(view);
    if (mapping) CloseHandle(mapping);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  }
  ImageView(const ImageView&) = delete;
  ImageView& operator=(const ImageView&) = delete;
};

// The name the system gives the view's file, which the module's step reads
// (an NT path); the path itself when it cannot be read.
std::wstring MappedName(const void* view, const std::wstring& path) {
  std::wstring name(32768, L'\0');
  const DWORD units = K32GetMappedFileNameW(GetCurrentProcess(), const_cast<void*>(view),
                                            name.data(), static_cast<DWORD>(name.size()));
  if (units == 0 || units >= name.size()) return path;
  name.resize(units);
  return name;
}

std::wstring Widened(std::string_view text) {
  std::wstring out;
  for (char c : text) out.push_back(static_cast<unsigned char>(c));
  return out;
}

}  // namespace

std::vector<std::wstring> ExplainImageMapping(const std::wstring& name,
                                              const ProtectionSettings& s) {
  if (!s.IsRuntimeProtectEnabled()) return {};
  if (!s.imageFilterEnabled) {
    return {L"image mapping: not decided: the step is off (disableimagefilter = \"1\"); "
            L"imports, LdrLoadDll and renamed copies load"};
  }
  const std::wstring path = FileOfRequest(name);
  if (path.empty()) return {L"image mapping: not judged: no file of that name is found"};
  const ImageView image(path);
  if (image.view == nullptr) {
    return {L"image mapping: not judged: " + path + L" cannot be mapped as an image"};
  }
  const std::span<const unsigned char> view(image.view, image.size);
  PrepareSystemCopyCheck();
  const MappedImageFacts facts = ReadMappedImage(view);
  const std::wstring exportName = Widened(facts.exportName);
  const std::wstring version =
      facts.hasVersion ? FormatFileVersion(facts.fileVersionMS, facts.fileVersionLS) : L"";
  std::vector<std::wstring> lines;
  const std::wstring shownExport = exportName.empty() ? L"(none)" : Shown(exportName);
  lines.push_back(L"image mapping of " + path + L": export name " + shownExport + L", " +
                  (facts.hasVersion ? L"version " + version : std::wstring(L"no version")));
  switch (DecideImageView(s, MappedName(image.view, path).c_str(), view)) {
    case ImageRefusal::fileName:
      lines.push_back(L"image mapping: refused by the file name: " +
                      Shown(DllBaseName(path.c_str())) +
                      L" is blocked wherever the loader maps the file (an import, LdrLoadDll)");
      break;
    case ImageRefusal::exportName:
      lines.push_back(L"image mapping: refused by the export name: the image calls itself " +
                      shownExport + L", and " + Shown(DllBaseName(exportName.c_str())) +
                      L" is blocked, whatever the file is named");
      break;
    case ImageRefusal::plantedSystemDll:
      lines.push_back(L"image mapping: refused as a planted protected DLL: " +
                      Shown(DllBaseName(path.c_str())) +
                      L" is a protected system DLL and this file is not the system directory's "
                      L"copy (an import found beside its importer, LdrLoadDll)");
      break;
    case ImageRefusal::none:
      lines.push_back(L"image mapping: passed: neither its file name nor its export name is "
                      L"blocked");
      break;
  }
  return lines;
}
