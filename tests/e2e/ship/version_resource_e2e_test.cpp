// Every shipped file carries a version resource with the project's version
// (the build's VERSION file), read back the way any program reads it:
// GetFileVersionInfoW and VerQueryValueW. The tools print the same version.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "loadfilter/file_version.h"
#include "support/host_process.h"
#include "support/temp_dir.h"

namespace {

// Checks the version resources of the files in kShipped against the build's version text, and the
// version line the tools print. VersionNumbers splits that text into four numbers for the binary
// block, while the string table is compared with the text itself. VersionInfo loads a file's
// resource once and answers queries from that copy. A caller checks Present() before querying it,
// and checks the pointer from Fixed() before reading through it.
struct Shipped {
  const wchar_t* file;
  DWORD fileType;
  const char* description;  // FileDescription before " (<architecture>)"
};

const Shipped kShipped[] = {
    {L"qorn.dll", VFT_DLL, "qorn in-process protection module"},
    {L"qorn-config.exe", VFT_APP, "qorn configuration viewer"},
    {L"qorn-plugins.exe", VFT_APP, "qorn plug-in registration"},
};

// The four numbers of the VERSION file's a.b.c.d.
std::vector<unsigned> VersionNumbers() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  char tail = 0;
  EXPECT_EQ(std::sscanf(QORN_VERSION_TEXT, "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail), 4)
      << QORN_VERSION_TEXT;
  return {a, b, c, d};
}

// Owns the raw resource bytes of one file. A failed load leaves data_ empty, which is what
// Present() reports.
class VersionInfo {
 public:
  explicit VersionInfo(const std::wstring& path) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) return;
    data_.resize(size);
    // The buffer already has its full size here, so a failed read must clear it or Present() would
    // report zero bytes as a resource.
    if (!GetFileVersionInfoW(path.c_str(), 0, size, data_.data())) data_.clear();
  }
  bool Present() const { return !data_.empty(); }

  // The result points into data_, so it is valid only while this object lives. A missing or too
  // short block gives nullptr.
  const VS_FIXEDFILEINFO* Fixed() const {
    void* block = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(data_.data(), L"\\", &block, &length) || length < sizeof(VS_FIXEDFILEINFO))
      return nullptr;
    return static_cast<const VS_FIXEDFILEINFO*>(block);
  }

  // The value `name` of the string table of the first translation.
  std::string String(const wchar_t* name) const {
    // Mirrors one entry of the Translation array, two 16-bit words; the length check below makes
    // sure that at least one entry is there.
    struct Translation {
      WORD language;
      WORD codePage;
    };
    void* block = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(data_.data(), L"\\VarFileInfo\\Translation", &block, &length) ||
        length < sizeof(Translation))
      return "<no translation>";
    const auto* translation = static_cast<const Translation*>(block);
    wchar_t query[128];
    // String tables are keyed by language and code page as eight hex digits: 0x0409 and 0x04b0
    // give \StringFileInfo\040904b0\FileVersion for the name FileVersion.
    std::swprintf(query, 128, L"\\StringFileInfo\\%04x%04x\\%ls", translation->language,
                  translation->codePage, name);
    if (!VerQueryValueW(data_.data(), query, &block, &length) || length == 0) return "<missing>";
    return Utf8(std::wstring(static_cast<const wchar_t*>(block)));
  }

 private:
  std::vector<unsigned char> data_;
};

TEST(VersionResource, EveryShippedFileCarriesTheProjectVersion) {
  const std::vector<unsigned> v = VersionNumbers();
  const DWORD ms = (v[0] << 16) | v[1];
  const DWORD ls = (v[2] << 16) | v[3];
  for (const Shipped& file : kShipped) {
    SCOPED_TRACE(Utf8(file.file));
    const VersionInfo info(BinFile(file.file));
    ASSERT_TRUE(info.Present());
    const VS_FIXEDFILEINFO* fixed = info.Fixed();
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(fixed->dwFileVersionMS, ms);
    EXPECT_EQ(fixed->dwFileVersionLS, ls);
    EXPECT_EQ(fixed->dwProductVersionMS, ms);
    EXPECT_EQ(fixed->dwProductVersionLS, ls);
    EXPECT_EQ(fixed->dwFileType, file.fileType);
    EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));
    // Only the bits set in the mask are meaningful, so the flags are masked before they are
    // compared with zero.
    EXPECT_EQ(fixed->dwFileFlags & fixed->dwFileFlagsMask, 0u) << "no debug or pre-release flag";

    EXPECT_EQ(info.String(L"FileVersion"), QORN_VERSION_TEXT);
    EXPECT_EQ(info.String(L"ProductVersion"), QORN_VERSION_TEXT);
    EXPECT_EQ(info.String(L"CompanyName"), "Dravelin");
    EXPECT_EQ(info.String(L"ProductName"), "Tolvane");
    EXPECT_EQ(info.String(L"OriginalFilename"), Utf8(file.file));
    EXPECT_EQ(info.String(L"FileDescription"),
              std::string(file.description) + " (" + QORN_ARCH_TEXT + ")");
  }
}

// The module's own version patterns (name*a.b.c.d) read a DLL's version
// through the same code: they can now match qorn.dll itself.
TEST(VersionResource, TheLoadFiltersVersionReadingSeesIt) {
  EXPECT_EQ(Utf8(GetFileVersionText(BinFile(L"qorn.dll").c_str())), QORN_VERSION_TEXT);
}

TEST(VersionResource, ToolsPrintIt) {
  for (const wchar_t* tool : {L"qorn-config", L"qorn-plugins"}) {
    SCOPED_TRACE(Utf8(tool));
    const std::wstring exe = BinFile(std::wstring(tool) + L".exe");
    HostOptions options;
    options.collectDebugStrings = false;
    const HostResult run = RunHost(exe, Quoted(exe) + L" --version", options);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exitCode, 0u);
    // The whole output is compared, so a further line or a missing newline fails too.
    EXPECT_EQ(run.output, Utf8(tool) + " " + QORN_VERSION_TEXT + " (" + QORN_ARCH_TEXT + ")\n");
  }
}

}  // namespace
