// The decision on an image view, against settings filled here and views
// built byte by byte: which name refuses it, the version patterns read from
// the view, and the names an entry point has answered already.
#include "loadfilter/image_view_filter.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <psapi.h>

#include <atomic>
#include <cstring>
#include <span>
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

class ImageViewDecision : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.runtimeProtectEnabled = true;
    settings.blockedNames = {L"menushell", L"listed"};
    settings.blockedVersionPatterns = {L"verdep*1.2.3.4", L"plain*"};
  }
  ProtectionSettings settings{ProtectionSettings::NoSources{}};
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
// whatever its letter case or extension; a copy saved under the request's
// name passes too while no list holds the name its image gives, and so does
// an image without an export name; any other is decided in full.
TEST(DecidedRequestImage, TheExportNameNamesTheRequestOrNoList) {
  ProtectionSettings settings{ProtectionSettings::NoSources{}};
  settings.blockedNames = {L"menushell"};
  settings.blockedVersionPatterns = {L"verdep*1.2.3.4"};
  settings.systemDllProtectEnabled = true;
  settings.systemDllNames = {L"shcore"};
  const std::wstring menushell = L"menushell";
  const std::wstring harmless = L"harmless";
  Image m = SoundImage(false);
  EXPECT_TRUE(IsDecidedRequestImage(settings, m.bytes, KeyOf(menushell)));
  EXPECT_FALSE(IsDecidedRequestImage(settings, m.bytes, KeyOf(harmless)))
      << "a renamed copy of a blocked DLL";
  SetExportName(m, "MenuShell");
  EXPECT_TRUE(IsDecidedRequestImage(settings, m.bytes, KeyOf(menushell)));
  const struct {
    const char* exportName;
    bool expected;
  } copies[] = {
      {"ordinary.dll", true},
      {"verdep.dll", false},  // its version decides
      {"SHCORE.DLL", false},  // only the system's copy passes
  };
  for (const auto& c : copies) {
    SCOPED_TRACE(c.exportName);
    SetExportName(m, c.exportName);
    EXPECT_EQ(IsDecidedRequestImage(settings, m.bytes, KeyOf(harmless)), c.expected);
  }
  m.U32(m.Directories(), 0);
  EXPECT_TRUE(IsDecidedRequestImage(settings, m.bytes, KeyOf(harmless)))
      << "no export directory: nothing the entry point did not ask";
  EXPECT_FALSE(IsDecidedRequestImage(settings, {}, KeyOf(menushell))) << "no image";
}

}  // namespace

namespace {

// A file's bytes, with the export directory's name "lf_no_version.dll" put
// as `exportName` (no longer than it).
std::string DllExporting(const std::string& exportName) {
  const HANDLE in = CreateFileW(BinFile(L"lf_no_version.dll").c_str(), GENERIC_READ,
                                FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return {};
  std::string bytes(GetFileSize(in, nullptr), '\0');
  DWORD read = 0;
  ReadFile(in, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr);
  CloseHandle(in);
  const std::string original("lf_no_version.dll\0", 18);
  const std::size_t at = bytes.find(original);
  if (at == std::string::npos || exportName.size() >= original.size()) return {};
  std::memset(&bytes[at], 0, original.size());
  std::memcpy(&bytes[at], exportName.data(), exportName.size());
  return bytes;
}

// A file mapped as an image, as the loader maps it; `moveTo`, when given,
// takes the path from the file between the section and the view, and
// `linkFrom` puts a hard link of another file at the path then.
struct ImageMapping {
  explicit ImageMapping(const std::wstring& path, const std::wstring& moveTo = L"",
                        const std::wstring& linkFrom = L"") {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    const HANDLE section = CreateFileMappingW(file, nullptr, PAGE_READONLY | SEC_IMAGE, 0, 0, nullptr);
    CloseHandle(file);
    if (section == nullptr) return;
    moved = moveTo.empty() || MoveFileW(path.c_str(), moveTo.c_str());
    linked = linkFrom.empty() || CreateHardLinkW(path.c_str(), linkFrom.c_str(), nullptr);
    base = static_cast<const unsigned char*>(MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0));
    CloseHandle(section);
    MEMORY_BASIC_INFORMATION info;
    for (const unsigned char* at = base;
         at && VirtualQuery(at, &info, sizeof info) == sizeof info && info.AllocationBase == base;
         at += info.RegionSize) {
      size += info.RegionSize;
    }
  }
  ~ImageMapping() {
    if (base) UnmapViewOfFile(base);
  }
  ImageMapping(const ImageMapping&) = delete;
  ImageMapping& operator=(const ImageMapping&) = delete;
  std::span<const unsigned char> View() const { return {base, size}; }

  const unsigned char* base = nullptr;
  std::size_t size = 0;
  bool moved = false;
  bool linked = false;
};

// The folder a module of this process was mapped from, as the mapped-file
// query names it (empty when it cannot be read, as for Wine's ELF built-ins).
std::wstring LoaderFolder(const wchar_t* module) {
  wchar_t name[MAX_PATH * 2] = {};
  if (K32GetMappedFileNameW(GetCurrentProcess(), GetModuleHandleW(module), name,
                            MAX_PATH * 2) == 0) {
    return {};
  }
  const std::wstring text(name);
  return text.substr(0, text.rfind(L'\\'));
}

// A protected system DLL's name is refused on a file that is not the system
// directory's copy, judged by the file the view was mapped from: the copy
// passes by any path of it, a plant fails whatever its path names by the
// time the view is mapped, and what cannot be judged fails. Here the system
// directory is a folder of the case's own, so nothing depends on the files
// of the prefix's.
TEST(PlantedSystemDll, OnlyTheSystemDirectorysCopyPasses) {
  ProtectionSettings settings{ProtectionSettings::NoSources{}};
  settings.runtimeProtectEnabled = true;
  settings.systemDllProtectEnabled = true;
  settings.systemDllNames = {L"shcore", L"winhttp"};
  TempDir dir;
  const std::string shcore = DllExporting("shcore.dll");
  ASSERT_FALSE(shcore.empty());
  for (const wchar_t* folder : {L"system", L"plant", L"link", L"moved", L"gone"}) {
    ASSERT_TRUE(MakeDirectories(dir / folder));
  }
  settings.systemDirectory = dir / L"system";
  const std::wstring systemCopy = dir / L"system\\shcore.dll";
  const std::wstring plant = dir / L"plant\\shcore.dll";
  ASSERT_TRUE(WriteFileBytes(systemCopy, shcore));
  ASSERT_TRUE(WriteFileBytes(plant, shcore));
  ASSERT_TRUE(WriteFileBytes(dir / L"moved\\shcore.dll", shcore));
  ASSERT_TRUE(WriteFileBytes(dir / L"gone\\shcore.dll", shcore));
  ASSERT_TRUE(CreateHardLinkW((dir / L"link\\shcore.dll").c_str(), systemCopy.c_str(), nullptr));
  PrepareSystemCopyCheck();

  const ImageMapping system(systemCopy);
  const ImageMapping link(dir / L"link\\shcore.dll");
  const ImageMapping planted(plant);
  // Made of a plant, whose path then names the system's copy (a hard link),
  // or nothing at all.
  const ImageMapping replaced(dir / L"moved\\shcore.dll", dir / L"moved\\other.dll", systemCopy);
  const ImageMapping gone(dir / L"gone\\shcore.dll", dir / L"gone\\other.dll");
  for (const ImageMapping* m : {&system, &link, &planted, &replaced, &gone}) {
    ASSERT_NE(m->base, nullptr);
    ASSERT_TRUE(m->moved && m->linked);
  }
  Image fake = SoundImage(false);
  SetExportName(fake, "shcore.dll");
  const struct {
    const char* why;
    std::wstring file;  // empty: its name cannot be read
    std::span<const unsigned char> view;
    ImageRefusal expected;
  } cases[] = {
      {"the system directory's copy", systemCopy, system.View(), ImageRefusal::none},
      {"the same file in another letter case, NT path", L"\\??\\" + dir / L"SYSTEM\\SHCORE.DLL",
       system.View(), ImageRefusal::none},
      {"a hard link of it elsewhere", dir / L"link\\shcore.dll", link.View(), ImageRefusal::none},
      {"a copy elsewhere", plant, planted.View(), ImageRefusal::plantedSystemDll},
      {"a copy elsewhere, NT path", L"\\??\\" + plant, planted.View(),
       ImageRefusal::plantedSystemDll},
      {"a plant whose path names the system's copy by the time it is mapped",
       dir / L"moved\\shcore.dll", replaced.View(), ImageRefusal::plantedSystemDll},
      {"a plant whose path names nothing by the time it is mapped", dir / L"gone\\shcore.dll",
       gone.View(), ImageRefusal::plantedSystemDll},
      {"no file name: the system's copy by its export name", L"", system.View(),
       ImageRefusal::none},
      {"no file name: a plant by its export name", L"", planted.View(),
       ImageRefusal::plantedSystemDll},
      {"an ordinary file name: its export name is not asked about protection",
       dir / L"plant\\ordinary.dll", planted.View(), ImageRefusal::none},
      {"a view that is no file's: it cannot be judged", plant, fake.bytes,
       ImageRefusal::plantedSystemDll},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ImageReport report;
    EXPECT_EQ(DecideImageView(settings, c.file.empty() ? nullptr : c.file.c_str(), c.view, nullptr,
                              &report),
              c.expected);
    if (c.expected == ImageRefusal::plantedSystemDll) {
      EXPECT_EQ(report.list, RefusingList::plantedSystemDll);
      EXPECT_FALSE(report.refusalReported) << "reported only when refusals are";
    }
  }
  // A file that lies in the folder of the loader's own ntdll or kernel32 is
  // the system's copy by its name alone: Wine names its built-ins there (in
  // a 32-bit process on 64-bit Windows, kernel32's is SysWOW64).
  for (const wchar_t* module : {L"ntdll.dll", L"kernel32.dll"}) {
    const std::wstring folder = LoaderFolder(module);
    if (folder.empty()) continue;
    const std::wstring inLoaderFolder = folder + L"\\shcore.dll";
    EXPECT_EQ(DecideImageView(settings, inLoaderFolder.c_str(), fake.bytes), ImageRefusal::none)
        << Utf8(inLoaderFolder);
  }
  const std::wstring decided = L"shcore";
  NameKey key;
  key.units = decided.c_str();
  key.length = decided.size();
  for (wchar_t unit : decided) key.hash = NameHashStep(key.hash, static_cast<std::uint32_t>(unit));
  EXPECT_EQ(DecideImageView(settings, plant.c_str(), planted.View(), &key),
            ImageRefusal::plantedSystemDll)
      << "a request an entry point passed is judged too";
  EXPECT_TRUE(NeedsMappedFile(settings, key));
  settings.refusalReportsEnabled = true;
  settings.reportOnlyNames = {L"shcore"};
  ImageReport report;
  EXPECT_EQ(DecideImageView(settings, plant.c_str(), planted.View(), nullptr, &report),
            ImageRefusal::plantedSystemDll)
      << "report-only lists do not apply";
  EXPECT_TRUE(report.refusalReported);
  EXPECT_FALSE(report.reportOnly);
  settings.systemDllProtectEnabled = false;
  EXPECT_EQ(DecideImageView(settings, plant.c_str(), planted.View()), ImageRefusal::none)
      << "disablesystemdllprotect";
  EXPECT_EQ(DecideImageView(settings, nullptr, planted.View()), ImageRefusal::none)
      << "disablesystemdllprotect, by the export name";
}

// The loader's folders are asked for by the first judgment that needs them.
// Threads making that first judgment at once all judge by them: one asks,
// the others wait for its answer rather than judge without it (which would
// refuse the built-in in the loader's folder, a fake image here that no
// system directory holds). Each case runs in a process of its own, so this
// one's judgments are the process's first.
struct FirstJudgment {
  static constexpr int kThreads = 8;
  ProtectionSettings settings{ProtectionSettings::NoSources{}};
  std::wstring file;
  Image image = SoundImage(false);
  std::atomic<int> ready{0};
  std::atomic<int> refused{0};
};

DWORD WINAPI JudgeAtOnce(LPVOID context) {
  auto& first = *static_cast<FirstJudgment*>(context);
  first.ready.fetch_add(1);
  while (first.ready.load() < FirstJudgment::kThreads) YieldProcessor();
  if (DecideImageView(first.settings, first.file.c_str(), first.image.bytes) != ImageRefusal::none) {
    first.refused.fetch_add(1);
  }
  return 0;
}

TEST(PlantedSystemDll, ThreadsJudgingFirstAtOnceAllFindTheLoadersFolder) {
  FirstJudgment first;
  first.settings.runtimeProtectEnabled = true;
  first.settings.systemDllNames = {L"shcore"};
  const std::wstring folder = LoaderFolder(L"ntdll.dll");
  if (folder.empty()) GTEST_SKIP() << "ntdll's mapped file has no name here";
  first.file = folder + L"\\shcore.dll";
  SetExportName(first.image, "shcore.dll");
  PrepareSystemCopyCheck();
  HANDLE threads[FirstJudgment::kThreads];
  for (HANDLE& thread : threads) {
    thread = CreateThread(nullptr, 0, JudgeAtOnce, &first, 0, nullptr);
    ASSERT_NE(thread, nullptr);
  }
  WaitForMultipleObjects(FirstJudgment::kThreads, threads, TRUE, INFINITE);
  for (HANDLE thread : threads) CloseHandle(thread);
  EXPECT_EQ(first.refused.load(), 0) << Utf8(first.file);
}

}  // namespace
