// A protected system DLL planted beside a DLL that imports it, in a real
// host with the real qorn.dll: the loader finds the plant by its own search
// (an import, LdrLoadDll), where no entry point redirects it, and the
// image-mapping step refuses it. The system's own copies (Wine's built-in
// DLLs under Wine) load as before.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "load_filter_host_fixture.h"
#include "support/registry_fixture.h"

namespace {

const std::string kImportRefused = "null 126";  // the loader reports a failed import as missing
const std::string kRefusedAtMapping = "null 1260";
const std::string kLdrRefusedAtMapping = "status c0000361 1260";
const std::string kNeverRan = "";  // QORN_PLANT_RAN unset: the plant's DllMain never ran

struct Step {
  const char* why;
  std::string action;    // one host action
  std::string expected;  // its line after "<verb>: ", folded; a trailing "*" matches any rest
};

bool Matches(const std::string& line, const std::string& expected) {
  if (!expected.empty() && expected.back() == '*') {
    return line.rfind(expected.substr(0, expected.size() - 1), 0) == 0;
  }
  return line == expected;
}

class PlantedSystemDll : public LoadFilterHost {
 protected:
  void SetUp() override {
    LoadFilterHost::SetUp();
    // Each importer beside its plant, in a folder of its own, and once more
    // in a folder without one.
    PlaceDll(L"plant\\usesshcore.dll", L"usesshcore.dll");
    PlaceDll(L"plant\\shcore.dll", L"planted_shcore.dll");
    PlaceDll(L"plant\\useswinhttp.dll", L"useswinhttp.dll");
    PlaceDll(L"plant\\winhttp.dll", L"planted_winhttp.dll");
    PlaceDll(L"clean\\usesshcore.dll", L"usesshcore.dll");
    PlaceDll(L"clean\\useswinhttp.dll", L"useswinhttp.dll");
  }

  std::string At(const std::wstring& name) const { return DirA() + "\\" + Utf8(name); }
  std::string Ok(const std::wstring& name) const { return "ok " + Lower(At(name)); }
  std::string System(const std::string& file) const {
    return "ok " + Lower(SystemDirectoryA()) + "\\" + file;
  }

  // Runs the steps in one host, in order, and checks each line.
  HostResult Check(const std::vector<Step>& steps) {
    std::string actions;
    for (const Step& s : steps) actions += (actions.empty() ? "" : "|") + s.action;
    const HostResult run = Run(actions);
    std::vector<std::string> lines;
    for (const std::string& line : run.Lines("")) {
      const std::size_t colon = line.find(": ");
      if (colon == std::string::npos || line.rfind("loadqorn: ", 0) == 0) continue;
      lines.push_back(Folded(Lower(line.substr(colon + 2))));
    }
    EXPECT_EQ(lines.size(), steps.size()) << run.output;
    for (std::size_t i = 0; i < steps.size() && i < lines.size(); ++i) {
      EXPECT_TRUE(Matches(lines[i], steps[i].expected))
          << steps[i].why << " (" << steps[i].action << "): " << lines[i];
    }
    return run;
  }
};

// LOAD_WITH_ALTERED_SEARCH_PATH makes the loader look for the imports beside
// the importer first, through kernel32's LoadLibraryExW and Kernelbase's
// LoadLibraryExA alike.
TEST_F(PlantedSystemDll, APlantBesideItsImporterIsRefused) {
  std::vector<Step> steps;
  for (const char* entry : {"k32exw", "kbexa", "k32exa", "kbexw"}) {
    const std::string e = entry;
    steps.push_back({"shcore planted beside its importer",
                     "call," + e + "," + At(L"plant\\usesshcore.dll") + ",8", kImportRefused});
    steps.push_back({"winhttp planted beside its importer",
                     "call," + e + "," + At(L"plant\\useswinhttp.dll") + ",8", kImportRefused});
  }
  steps.push_back({"the plant's DllMain never ran", "getenv,QORN_PLANT_RAN", kNeverRan});
  steps.push_back({"no shcore.dll is loaded", "modpath,shcore.dll", "none"});
  steps.push_back({"the importer is not left loaded", "loaded,usesshcore.dll", "no"});
  Check(steps);
}

TEST_F(PlantedSystemDll, LdrLoadDllOfAPlantByFullPathIsRefused) {
  Check({
      {"winhttp by full path", "ldr," + At(L"plant\\winhttp.dll"), kLdrRefusedAtMapping},
      {"shcore by full path", "ldr," + At(L"plant\\shcore.dll"), kLdrRefusedAtMapping},
      {"the plant's DllMain never ran", "getenv,QORN_PLANT_RAN", kNeverRan},
      {"no winhttp.dll is loaded", "modpath,winhttp.dll", "none"},
      // LdrLoadDll's own search does not look beside the importer.
      {"an importer beside its plant", "ldr," + At(L"plant\\useswinhttp.dll"),
       Ok(L"plant\\useswinhttp.dll")},
      {"binds to the system's winhttp", "modpath,winhttp.dll",
       Lower(SystemDirectoryA()) + "\\winhttp.dll"},
  });
}

// A path that begins with the system directory's text is not redirected (it
// already names the system directory, as far as its text tells), so an
// entry point passes it on; the file it reaches is what the step judges.
TEST_F(PlantedSystemDll, APathThatOnlyBeginsWithTheSystemDirectoryIsJudgedByItsFile) {
  const std::string climb = SystemDirectoryA() + "\\..\\..\\" + At(L"plant\\shcore.dll").substr(3);
  std::vector<Step> steps;
  for (const char* entry : kEntryPoints) {
    steps.push_back({"through the system directory's name to the plant",
                     "call," + std::string(entry) + "," + climb, kRefusedAtMapping});
  }
  steps.push_back({"the plant's DllMain never ran", "getenv,QORN_PLANT_RAN", kNeverRan});
  Check(steps);
}

// The system's copies, Wine's built-in DLLs under Wine (mapped from Wine's
// own library folder, with a placeholder in the system directory), load by
// name, by full path and as imports of an ordinary DLL.
TEST_F(PlantedSystemDll, TheSystemsOwnCopiesLoadAsBefore) {
  const std::string sys = SystemDirectoryA();
  std::vector<Step> steps;
  for (const char* entry : kEntryPoints) {
    const std::string e = entry;
    steps.push_back({"shcore by name", "call," + e + ",shcore.dll", System("shcore.dll")});
    steps.push_back({"freed", "free", "ok"});
    steps.push_back({"winhttp by full path", "call," + e + "," + sys + "\\winhttp.dll",
                     System("winhttp.dll")});
    steps.push_back({"freed", "free", "ok"});
    steps.push_back({"an importer of shcore", "call," + e + "," + At(L"clean\\usesshcore.dll") + ",8",
                     Ok(L"clean\\usesshcore.dll")});
    steps.push_back({"its shcore is the system's", "modpath,shcore.dll", Lower(sys) + "\\shcore.dll"});
    steps.push_back({"freed", "free", "ok"});
    steps.push_back({"an importer of winhttp", "call," + e + "," + At(L"clean\\useswinhttp.dll"),
                     Ok(L"clean\\useswinhttp.dll")});
    steps.push_back({"freed", "free", "ok"});
  }
  steps.push_back({"winhttp through LdrLoadDll by name", "ldr,winhttp.dll",
                   System("winhttp.dll")});
  steps.push_back({"shcore through LdrLoadDll by full path", "ldr," + sys + "\\shcore.dll",
                   System("shcore.dll")});
  Check(steps);
}

// With the image step off, the plant loads and runs: the step is what
// refuses it.
TEST_F(PlantedSystemDll, WithTheImageStepOffThePlantLoads) {
  ASSERT_TRUE(reg::SetString(reg::kCommon, L"disableimagefilter", L"1"));
  Check({
      {"the importer loads", "call,k32exw," + At(L"plant\\usesshcore.dll") + ",8",
       Ok(L"plant\\usesshcore.dll")},
      {"with the plant as its shcore", "modpath,shcore.dll", Lower(At(L"plant\\shcore.dll"))},
      {"whose DllMain ran", "getenv,QORN_PLANT_RAN", Lower(At(L"plant\\shcore.dll"))},
  });
}

// A plant at a path longer than most: the step reads the mapped file's name
// at the length the system gives it (1,060 units here; 32,767 at most).
TEST_F(PlantedSystemDll, APlantAtALongPathIsRefused) {
  std::wstring folder = L"\\\\?\\" + dir();
  std::vector<std::wstring> levels;
  while (folder.size() < 1030) {
    folder += L"\\" + std::wstring(200, L'p');
    levels.push_back(folder);
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr)) << GetLastError();
  }
  const std::wstring plant = folder + L"\\winhttp.dll";
  const std::wstring importer = folder + L"\\useswinhttp.dll";
  ASSERT_TRUE(CopyFileTo(BinFile(L"planted_winhttp.dll"), plant));
  ASSERT_TRUE(CopyFileTo(BinFile(L"useswinhttp.dll"), importer));
  ASSERT_GT(plant.size(), 1060u - 4);
  Check({
      {"winhttp by its full path", "ldr," + Utf8(plant), kLdrRefusedAtMapping},
      {"winhttp planted beside its importer", "call,k32exw," + Utf8(importer) + ",8",
       kImportRefused},
      {"the plant's DllMain never ran", "getenv,QORN_PLANT_RAN", kNeverRan},
      {"no winhttp.dll is loaded", "modpath,winhttp.dll", "none"},
  });
  // Too long for the temporary folder's own removal.
  DeleteFileW(plant.c_str());
  DeleteFileW(importer.c_str());
  for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
    RemoveDirectoryW(level->c_str());
  }
}

// A section made of a plant, whose path is given to another file (or to
// none) before the view is mapped: the view is of the plant, and is judged
// as such, whatever its path names by then. The system's own copy and an
// ordinary DLL map as before.
TEST_F(PlantedSystemDll, APlantMovedBeforeItsViewIsMappedIsRefused) {
  for (const wchar_t* folder : {L"stays", L"moved", L"replaced"}) {
    PlaceDll(std::wstring(folder) + L"\\winhttp.dll", L"planted_winhttp.dll");
  }
  PlaceDll(L"ordinary\\plain.dll");
  const std::string sys = SystemDirectoryA();
  Check({
      {"a plant mapped where it lies", "mapimage," + At(L"stays\\winhttp.dll"), kRefusedAtMapping},
      {"a plant moved away before its view is mapped",
       "mapimage," + At(L"moved\\winhttp.dll") + "," + At(L"moved\\elsewhere.dll"),
       kRefusedAtMapping},
      {"a plant whose path names the system's copy before its view is mapped",
       "mapimage," + At(L"replaced\\winhttp.dll") + "," + At(L"replaced\\elsewhere.dll") + "," +
           sys + "\\winhttp.dll",
       kRefusedAtMapping},
      {"the plant's DllMain never ran", "getenv,QORN_PLANT_RAN", kNeverRan},
      {"the system's copy", "mapimage," + sys + "\\winhttp.dll", "ok*"},
      {"an ordinary DLL moved before its view is mapped",
       "mapimage," + At(L"ordinary\\plain.dll") + "," + At(L"ordinary\\other.dll"), "ok*"},
  });
}

TEST_F(PlantedSystemDll, AReportNamesThePlantedFile) {
  CollectDebugStrings();
  ASSERT_TRUE(reg::SetString(reg::kCommon, L"reportrefusals", L"1"));
  // Report-only lists do not apply: no list refuses a plant.
  ASSERT_TRUE(reg::SetString(reg::kPlugins + L"\\qorn", L"ExtensionReport", L"shcore;winhttp"));
  const HostResult run = Check({
      {"shcore beside its importer", "call,k32exw," + At(L"plant\\usesshcore.dll") + ",8",
       kImportRefused},
      {"again", "call,kbexa," + At(L"plant\\usesshcore.dll") + ",8", kImportRefused},
      {"winhttp through LdrLoadDll", "ldr," + At(L"plant\\winhttp.dll"), kLdrRefusedAtMapping},
  });
  std::vector<std::string> reports;
  for (const std::string& text : run.debugStrings) {
    if (text.rfind("qorn: ", 0) == 0) reports.push_back(Lower(text));
  }
  const std::string why = " (protected system dll outside the system directory) in lfhost.exe\r\n";
  EXPECT_EQ(reports, (std::vector<std::string>{
                         "qorn: refused " + Lower(At(L"plant\\shcore.dll")) + why,
                         "qorn: refused " + Lower(At(L"plant\\shcore.dll")) + why,
                         "qorn: refused " + Lower(At(L"plant\\winhttp.dll")) + why,
                     }));
}

TEST_F(PlantedSystemDll, SilentWithoutTheReportSwitch) {
  CollectDebugStrings();
  const HostResult run = Check({
      {"shcore beside its importer", "call,k32exw," + At(L"plant\\usesshcore.dll") + ",8",
       kImportRefused},
  });
  for (const std::string& text : run.debugStrings) {
    EXPECT_NE(text.rfind("qorn: ", 0), 0u) << text;
  }
}

}  // namespace
