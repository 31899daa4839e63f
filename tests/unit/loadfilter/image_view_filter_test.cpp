// The decision on an image view, against settings filled here and views
// built byte by byte: which name refuses it, the version patterns read from
// the view, and the names an entry point has answered already.
#include "loadfilter/image_view_filter.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "image_bytes.h"
#include "settings/name_hash.h"
#include "loadfilter/system_copy.h"
#include "support/host_process.h"
#include "support/temp_dir.h"

namespace {

using namespace image_bytes;

// The key points into the caller's string, so that string must outlive it; this is why the cases
// keep their names in variables. The text has to be folded already, since nothing here changes its
// case, and the hash is built one unit at a time from the key's initial value.
NameKey KeyOf(const std::wstring& folded) {
  NameKey key;
  key.units = folded.c_str();
  key.length = folded.size();
  for (wchar_t unit : folded) key.hash = NameHashStep(key.hash, static_cast<std::uint32_t>(unit));
  return key;
}

// Each test gets a fresh fixture, so a test may change the settings without affecting the next
// one.
class ImageViewDecision : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.runtimeProtectEnabled = true;
    settings.blockedNames = {L"menushell", L"listed"};
    settings.blockedVersionPatterns = {L"verdep*1.2.3.4", L"plain*"};
  }
  ProtectionSettings settings;
};

struct ViewCase {
  const char* why;
  const wchar_t* file;       // the mapped file, or null when unknown
  const char* exportName;    // null: the image has no export directory
  bool versioned;            // the image has its 1.2.3.4 version resource
  const wchar_t* decided;    // the key an entry point answered, or null
  ImageRefusal expected;
};

// Where file name and export name are both blocked, the file name is the reason given. A decided
// key that equals a name's key spares that name the plain list, but not the version patterns:
// listed passes with its own key, while verdep is still refused because its version is known only
// from the view. A key of another name, such as importer, spares nothing.
const ViewCase kViewCases[] = {
    {"blocked file name", L"C:\\x\\menushell.dll", "menushell.dll", true, nullptr,
     ImageRefusal::fileName},
    {"file name in another letter case, NT path", L"\\??\\C:\\X\\MenuShell.DLL", "menushell.dll",
     true, nullptr, ImageRefusal::fileName},
    {"renamed copy: its export name", L"C:\\x\\harmless.dll", "menushell.dll", true, nullptr,
     ImageRefusal::exportName},
    {"export name in another letter case, without extension", L"C:\\x\\harmless.dll", "LISTED",
     true, nullptr, ImageRefusal::exportName},
    {"export name with a folder", L"C:\\x\\harmless.dll", "lib\\menushell.dll", true, nullptr,
     ImageRefusal::exportName},
    {"file name unknown: the export name decides", nullptr, "menushell.dll", true, nullptr,
     ImageRefusal::exportName},
    {"ordinary image", L"C:\\x\\ordinary.dll", "ordinary.dll", true, nullptr, ImageRefusal::none},
    {"ordinary image without exports", L"C:\\x\\ordinary.dll", nullptr, true, nullptr,
     ImageRefusal::none},
    {"blocked file without exports", L"C:\\x\\listed.dll", nullptr, true, nullptr,
     ImageRefusal::fileName},
    {"pattern, the image's version", L"C:\\x\\verdep.dll", "verdep.dll", true, nullptr,
     ImageRefusal::fileName},
    {"pattern through the export name", L"C:\\x\\renamed.dll", "verdep.dll", true, nullptr,
     ImageRefusal::exportName},
    {"empty version part, image without version", L"C:\\x\\plain.dll", "plain.dll", false,
     nullptr, ImageRefusal::fileName},
    {"empty version part, image with version", L"C:\\x\\plain.dll", "plain.dll", true, nullptr,
     ImageRefusal::none},
    {"the request's own file: its name is not asked again", L"C:\\x\\listed.dll", "listed.dll",
     true, L"listed", ImageRefusal::none},
    {"the request's own file: its version is the view's", L"C:\\x\\verdep.dll", "verdep.dll",
     true, L"verdep", ImageRefusal::fileName},
    {"the request's own file: its export name still is", L"C:\\x\\harmless.dll",
     "menushell.dll", true, L"harmless", ImageRefusal::exportName},
    {"another request's import is decided in full", L"C:\\x\\menushell.dll", "menushell.dll",
     true, L"importer", ImageRefusal::fileName},
};

TEST_F(ImageViewDecision, NamesAndPatternsOfTheView) {
  for (const ViewCase& c : kViewCases) {
    SCOPED_TRACE(c.why);
    Image m = SoundImage(false);
    if (c.exportName == nullptr) {
      // Clearing the address of the first data directory is enough to leave the image without
      // exports.
      m.U32(m.Directories(), 0);
    } else {
      SetExportName(m, c.exportName);
    }
    // The type entry changes from 16, a version resource, to 6, a string table, so the tree stays
    // well formed but holds no version.
    if (!c.versioned) m.U32(kTypeEntry, 6);
    const std::wstring decided = c.decided ? c.decided : L"";
    const NameKey key = KeyOf(decided);
    EXPECT_EQ(DecideImageView(settings, c.file, m.bytes, c.decided ? &key : nullptr), c.expected);
  }
}

TEST_F(ImageViewDecision, AnotherVersionPassesThePattern) {
  // This case uses the 64-bit header layout, whose data directories start 16 bytes later than in
  // the 32-bit images of the other cases.
  Image m = SoundImage(true);
  SetExportName(m, "verdep.dll");
  // Each value packs two parts, the high half first, so these give 1.2 and 3.5, version 1.2.3.5.
  // Setting the last part back to 4 then shows that the version alone made the image pass.
  SetFileVersion(m, 0x00010002, 0x00030005);
  EXPECT_EQ(DecideImageView(settings, L"C:\\x\\verdep.dll", m.bytes), ImageRefusal::none);
  SetFileVersion(m, 0x00010002, 0x00030004);
  EXPECT_EQ(DecideImageView(settings, L"C:\\x\\verdep.dll", m.bytes), ImageRefusal::fileName);
}

// The bytes do not start with MZ, so neither an export name nor a version can be read from them.
// With no file name either, nothing is left to refuse by.
TEST_F(ImageViewDecision, AViewThatIsNoImageIsDecidedByItsFileNameAlone) {
  const std::vector<unsigned char> garbage(64, 0xCC);
  EXPECT_EQ(DecideImageView(settings, L"C:\\x\\menushell.dll", garbage), ImageRefusal::fileName);
  EXPECT_EQ(DecideImageView(settings, L"C:\\x\\harmless.dll", garbage), ImageRefusal::none);
  EXPECT_EQ(DecideImageView(settings, nullptr, {}), ImageRefusal::none);
}

// The first path is blocked by its file name and the second by its export name; the switch must
// turn off both.
TEST_F(ImageViewDecision, RuntimeProtectionOffRefusesNothing) {
  settings.runtimeProtectEnabled = false;
  const Image m = SoundImage(false);
  EXPECT_EQ(DecideImageView(settings, L"C:\\x\\menushell.dll", m.bytes), ImageRefusal::none);
  EXPECT_EQ(DecideImageView(settings, L"C:\\x\\harmless.dll", m.bytes), ImageRefusal::none);
}

}  // namespace

namespace {

// The image of a request an entry point decided is told by its export name,
// whatever its letter case or extension; any other is decided in full.
TEST(DecidedRequestImage, TheExportNameNamesTheRequest) {
  const std::wstring menushell = L"menushell";
  const std::wstring harmless = L"harmless";
  Image m = SoundImage(false);
  EXPECT_TRUE(IsDecidedRequestImage(m.bytes, KeyOf(menushell)));
  EXPECT_FALSE(IsDecidedRequestImage(m.bytes, KeyOf(harmless))) << "a renamed copy";
  // Both sides are compared as reduced names, so MenuShell without an extension still gives
  // menushell.
  SetExportName(m, "MenuShell");
  EXPECT_TRUE(IsDecidedRequestImage(m.bytes, KeyOf(menushell)));
  // Without an export name the image cannot be tied to the request. The answer is then false,
  // which leads to a full decision instead of a skipped one.
  m.U32(m.Directories(), 0);
  EXPECT_FALSE(IsDecidedRequestImage(m.bytes, KeyOf(menushell))) << "no export directory";
  EXPECT_FALSE(IsDecidedRequestImage({}, KeyOf(menushell))) << "no image";
}

}  // namespace

namespace {

// A protected system DLL's name is refused on a file that is not the system
// directory's copy; the copy itself passes, by its own path and by another
// spelling of it.
TEST(PlantedSystemDll, OnlyTheSystemDirectorysCopyPasses) {
  ProtectionSettings settings;
  settings.runtimeProtectEnabled = true;
  settings.systemDllProtectEnabled = true;
  settings.systemDllNames = {L"shcore", L"winhttp"};
  wchar_t system[MAX_PATH] = {};
  ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
  settings.systemDirectory = system;
  TempDir dir;
  // The content does not matter: the same DLL is copied under a protected and an ordinary name, so
  // only name and place can make the difference.
  ASSERT_TRUE(CopyFileTo(BinFile(L"lf_no_version.dll"), dir / L"shcore.dll"));
  ASSERT_TRUE(CopyFileTo(BinFile(L"lf_no_version.dll"), dir / L"ordinary.dll"));
  PrepareSystemCopyCheck();
  Image m = SoundImage(false);
  // A harmless export name leaves the file name as the only possible reason for a refusal.
  SetExportName(m, "ordinary.dll");
  const std::wstring systemCopy = std::wstring(system) + L"\\shcore.dll";
  const std::wstring upper = L"\\??\\" + std::wstring(system) + L"\\SHCORE.DLL";
  wchar_t wow64[MAX_PATH] = {};
  BOOL isWow64 = FALSE;
  // To a 32-bit process on 64-bit Windows, GetSystemDirectoryW names System32 although its files
  // come from SysWOW64, so both folders must count as the system's. On 32-bit Windows the WoW64
  // folder stays empty and the row expects a refusal, as for any other place.
  IsWow64Process(GetCurrentProcess(), &isWow64);
  GetSystemWow64DirectoryW(wow64, MAX_PATH);
  const std::wstring wow64Copy = L"\\??\\" + std::wstring(wow64) + L"\\shcore.dll";
  const std::wstring planted = dir / L"shcore.dll";
  const std::wstring plantedNt = L"\\??\\" + planted;
  const struct {
    const char* why;
    std::wstring file;
    ImageRefusal expected;
  } cases[] = {
      {"the system directory's copy", systemCopy, ImageRefusal::none},
      {"the same file, an NT path in another letter case", upper, ImageRefusal::none},
      {"a copy elsewhere", planted, ImageRefusal::plantedSystemDll},
      {"a copy elsewhere, NT path", plantedNt, ImageRefusal::plantedSystemDll},
      {"an ordinary name elsewhere", dir / L"ordinary.dll", ImageRefusal::none},
      // The folder a 32-bit process on 64-bit Windows maps its system DLLs
      // from; another architecture's copy to a 64-bit process.
      {"the WoW64 system directory's copy", wow64Copy,
       isWow64 ? ImageRefusal::none : ImageRefusal::plantedSystemDll},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ImageReport report;
    EXPECT_EQ(DecideImageView(settings, c.file.c_str(), m.bytes, nullptr, &report), c.expected);
    // The list that refused is filled in even while refusal reports are off; only the reported
    // flag depends on that setting.
    if (c.expected == ImageRefusal::plantedSystemDll) {
      EXPECT_EQ(report.list, RefusingList::plantedSystemDll);
      EXPECT_FALSE(report.refusalReported) << "reported only when refusals are";
    }
  }
  // This key equals the file's own base name. It would spare the file the plain list, but the key
  // cannot say which folder the file came from, so the check for a planted copy still runs.
  const std::wstring decided = L"shcore";
  NameKey key;
  key.units = decided.c_str();
  key.length = decided.size();
  for (wchar_t unit : decided) key.hash = NameHashStep(key.hash, static_cast<std::uint32_t>(unit));
  EXPECT_EQ(DecideImageView(settings, planted.c_str(), m.bytes, &key),
            ImageRefusal::plantedSystemDll)
      << "a request an entry point passed is judged too";
  // The key shcore passes from the system directory and is refused from the temporary folder, so
  // it cannot be judged without the file.
  EXPECT_TRUE(NeedsMappedFile(settings, key));
  // With reports on and the name listed as report-only, the planted copy must still be refused,
  // and the report must show a real refusal.
  settings.refusalReportsEnabled = true;
  settings.reportOnlyNames = {L"shcore"};
  ImageReport report;
  EXPECT_EQ(DecideImageView(settings, planted.c_str(), m.bytes, nullptr, &report),
            ImageRefusal::plantedSystemDll)
      << "report-only lists do not apply";
  EXPECT_TRUE(report.refusalReported);
  EXPECT_FALSE(report.reportOnly);
  // Only this switch changes, so the planted copy refused just above now passes.
  settings.systemDllProtectEnabled = false;
  EXPECT_EQ(DecideImageView(settings, planted.c_str(), m.bytes), ImageRefusal::none)
      << "disablesystemdllprotect";
}

}  // namespace
