// A blocked DLL refused where the loader maps it: as another DLL's import,
// through ntdll's LdrLoadDll, as a renamed copy or a hard link, in a real
// host with the real qorn.dll. Data mappings are left alone.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "load_filter_host_fixture.h"
#include "support/registry_fixture.h"

namespace {

// The loader hands the mapping's refusal back to the caller: LoadLibrary*
// set ERROR_ACCESS_DISABLED_BY_POLICY, LdrLoadDll returns the status itself.
const std::string kRefusedAtMapping = "null 1260";
const std::string kLdrRefusedAtMapping = "status c0000361 1260";
// An importer whose import was refused: the loader reports the import as
// not found (STATUS_DLL_NOT_FOUND, ERROR_MOD_NOT_FOUND).
const std::string kImportRefused = "null 126";
const std::string kLdrImportRefused = "status c0000135 126";
// Refused by an entry point before anything is mapped; its own last error is
// not this step's concern.
const std::string kRefusedByEntry = "null *";

bool Matches(const std::string& line, const std::string& expected) {
  if (!expected.empty() && expected.back() == '*') {
    return line.rfind(expected.substr(0, expected.size() - 1), 0) == 0;
  }
  return line == expected;
}

struct Step {
  const char* why;
  std::string action;    // one host action
  std::string expected;  // its line after "<verb>: ", folded; a trailing "*" matches any rest
};

class ImageMapping : public LoadFilterHost {
 protected:
  void SetUp() override {
    LoadFilterHost::SetUp();
    // Exporters and importers beside the host, where the loader looks for
    // an import first.
    for (const wchar_t* dll : {L"menushell.dll", L"plainexp.dll", L"verdep.dll",
                               L"imports_menushell.dll", L"imports_plainexp.dll",
                               L"imports_verdep.dll"}) {
      PlaceDll(dll, dll);
    }
    PlaceDll(L"lf_no_version.dll");
  }

  std::string At(const std::wstring& name) const { return DirA() + "\\" + Utf8(name); }
  std::string Ok(const std::wstring& name) const { return "ok " + Lower(At(name)); }

  // Runs the steps in one host, in order, and checks each line.
  void Check(const std::vector<Step>& steps, const std::wstring& exeName = L"lfhost.exe") {
    std::string actions;
    for (const Step& s : steps) actions += (actions.empty() ? "" : "|") + s.action;
    const HostResult run = Run(actions, exeName);
    std::vector<std::string> lines;
    for (const std::string& line : run.Lines("")) {
      const std::size_t colon = line.find(": ");
      if (colon == std::string::npos) continue;
      const std::string verb = line.substr(0, colon);
      if (verb == "call" || verb == "free" || verb == "ldr" || verb == "mapdata" ||
          verb == "loaded" || verb == "removefilter") {
        lines.push_back(Folded(line.substr(colon + 2)));
      }
    }
    ASSERT_EQ(lines.size(), steps.size()) << run.output;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      EXPECT_TRUE(Matches(lines[i], steps[i].expected))
          << steps[i].why << " (" << steps[i].action << "): " << lines[i];
    }
  }
};

TEST_F(ImageMapping, AnImportOfABlockedDllFailsItsImporterThroughEveryEntryPoint) {
  std::vector<Step> steps;
  for (const char* entry : kEntryPoints) {
    const std::string e = entry;
    steps.push_back({"importer of a blocked DLL", "call," + e + "," + At(L"imports_menushell.dll"),
                     kImportRefused});
    steps.push_back({"importer of an ordinary DLL", "call," + e + "," + At(L"imports_plainexp.dll"),
                     Ok(L"imports_plainexp.dll")});
    steps.push_back({"freed", "free", "ok"});
  }
  steps.push_back({"the importer is not left loaded", "loaded,imports_menushell.dll", "no"});
  steps.push_back({"nothing of the blocked DLL stays", "loaded,menushell.dll", "no"});
  steps.push_back({"the ordinary import was loaded and freed with its importer",
                   "loaded,plainexp.dll", "no"});
  Check(steps);
}

// The importer in a folder of its own, loaded so that the loader looks for
// its imports there.
TEST_F(ImageMapping, AnImportFoundBesideItsImporterIsRefused) {
  PlaceDll(L"plug\\imports_menushell.dll", L"imports_menushell.dll");
  PlaceDll(L"plug\\menushell.dll", L"menushell.dll");
  PlaceDll(L"plug\\imports_plainexp.dll", L"imports_plainexp.dll");
  PlaceDll(L"plug\\plainexp.dll", L"plainexp.dll");
  std::vector<Step> steps;
  for (const char* entry : {"k32exw", "k32exa", "kbexw", "kbexa"}) {
    const std::string e = entry;
    steps.push_back({"LOAD_WITH_ALTERED_SEARCH_PATH, blocked import",
                     "call," + e + "," + At(L"plug\\imports_menushell.dll") + ",8", kImportRefused});
    steps.push_back({"LOAD_WITH_ALTERED_SEARCH_PATH, ordinary import",
                     "call," + e + "," + At(L"plug\\imports_plainexp.dll") + ",8",
                     Ok(L"plug\\imports_plainexp.dll")});
    steps.push_back({"freed", "free", "ok"});
  }
  Check(steps);
}

struct ListCase {
  const char* why;
  std::string ini;       // qorn.ini, empty for none
  std::wstring listed;   // the "Extension" registry list, empty for none
  std::wstring importer;
  bool refused;
};

// The lists and patterns of the process's role decide an import as they
// decide a request; a pattern's version is the mapped image's own.
TEST_F(ImageMapping, BlockedNamesAndVersionPatternsReachedThroughImports) {
  const ListCase cases[] = {
      {"registry list name", "", L"plainexp", L"imports_plainexp.dll", true},
      {"INI name, any letter case", ";extension\nPlainExp\n", L"", L"imports_plainexp.dll", true},
      {"INI name of the other role", "plainexp\n;extension\n", L"", L"imports_plainexp.dll", false},
      {"pattern with the image's version", ";extension\nverdep*1.2.3.4\n", L"",
       L"imports_verdep.dll", true},
      {"pattern with another version", ";extension\nverdep*1.2.3.5\n", L"",
       L"imports_verdep.dll", false},
      {"empty version part, image without version", ";extension\nplainexp*\n", L"",
       L"imports_plainexp.dll", true},
      {"empty version part, image with version", ";extension\nverdep*\n", L"",
       L"imports_verdep.dll", false},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.why);
    reg::DeleteTree(reg::kPlugins);
    if (!c.ini.empty()) WriteIni(c.ini);
    if (!c.listed.empty()) {
      ASSERT_TRUE(reg::SetString(reg::kPlugins + L"\\qorn", L"Extension", c.listed));
    }
    Check({{c.why, "call,k32w," + At(c.importer), c.refused ? kImportRefused : Ok(c.importer)},
           {"the built-in name is still refused", "call,kbexw," + At(L"imports_menushell.dll"),
            kImportRefused}});
  }
}

TEST_F(ImageMapping, LdrLoadDllIsDecidedWhereTheImageIsMapped) {
  ASSERT_TRUE(reg::SetString(reg::kPlugins + L"\\qorn", L"Extension", L"plainexp"));
  Check({
      {"built-in name, full path", "ldr," + At(L"menushell.dll"), kLdrRefusedAtMapping},
      {"built-in name, found by the loader's search", "ldr,menushell.dll", kLdrRefusedAtMapping},
      {"registry list name", "ldr," + At(L"plainexp.dll"), kLdrRefusedAtMapping},
      {"an ordinary DLL loads", "ldr," + At(L"lf_no_version.dll"), Ok(L"lf_no_version.dll")},
      {"an importer of a blocked DLL", "ldr," + At(L"imports_menushell.dll"), kLdrImportRefused},
      {"nothing of it stays", "loaded,menushell.dll", "no"},
  });
}

TEST_F(ImageMapping, ARenamedCopyAndAHardLinkAreRefusedByTheirExportName) {
  PlaceDll(L"harmless.dll", L"menushell.dll");
  ASSERT_TRUE(CreateHardLinkW((dir() + L"\\linked.dll").c_str(),
                              (dir() + L"\\menushell.dll").c_str(), nullptr));
  PlaceDll(L"other.dll");
  std::vector<Step> steps;
  for (const char* entry : kEntryPoints) {
    const std::string e = entry;
    steps.push_back({"renamed copy", "call," + e + "," + At(L"harmless.dll"), kRefusedAtMapping});
    steps.push_back({"hard link", "call," + e + "," + At(L"linked.dll"), kRefusedAtMapping});
    steps.push_back({"an ordinary DLL under another name", "call," + e + "," + At(L"other.dll"),
                     Ok(L"other.dll")});
    steps.push_back({"freed", "free", "ok"});
  }
  steps.push_back({"renamed copy through LdrLoadDll", "ldr," + At(L"harmless.dll"),
                   kLdrRefusedAtMapping});
  steps.push_back({"nothing of it stays", "loaded,harmless.dll", "no"});
  Check(steps);
}

TEST_F(ImageMapping, DataMappingsAreLeftAlone) {
  PlaceDll(L"harmless.dll", L"menushell.dll");
  Check({
      {"MapViewOfFile of a blocked DLL", "mapdata," + At(L"menushell.dll"), "ok"},
      {"MapViewOfFile of a renamed copy", "mapdata," + At(L"harmless.dll"), "ok"},
      {"LOAD_LIBRARY_AS_DATAFILE of an ordinary DLL", "call,k32exw," + At(L"lf_no_version.dll") + ",2",
       "ok *"},
      {"LOAD_LIBRARY_AS_DATAFILE of a renamed copy", "call,kbexw," + At(L"harmless.dll") + ",2",
       "ok *"},
      {"freed", "free", "ok"},
      {"LOAD_LIBRARY_AS_IMAGE_RESOURCE maps an image", "call,k32exw," + At(L"harmless.dll") + ",20",
       kRefusedAtMapping},
      {"LOAD_LIBRARY_AS_IMAGE_RESOURCE of an ordinary DLL", "call,k32exw," + At(L"lf_no_version.dll") + ",20",
       "ok *"},
  });
}

struct SwitchCase {
  const char* why;
  const wchar_t* value;
  std::string blockedByName;  // what a request naming menushell.dll gets
};

TEST_F(ImageMapping, SwitchesLeaveTheMappingUndecided) {
  PlaceDll(L"harmless.dll", L"menushell.dll");
  const SwitchCase cases[] = {
      {"image filter off alone: the entry points still refuse", L"disableimagefilter",
       kRefusedByEntry},
      {"runtime protection off: nothing is diverted", L"disableruntimeprotect",
       Ok(L"menushell.dll")},
  };
  for (const SwitchCase& c : cases) {
    SCOPED_TRACE(c.why);
    reg::DeleteTree(reg::kCommon);
    ASSERT_TRUE(reg::SetString(reg::kCommon, c.value, L"1"));
    Check({
        {"importer of a blocked DLL", "call,k32w," + At(L"imports_menushell.dll"),
         Ok(L"imports_menushell.dll")},
        {"renamed copy", "call,k32w," + At(L"harmless.dll"), Ok(L"harmless.dll")},
        {"freed", "free", "ok"},
        {"request for the blocked name", "call,k32w," + At(L"menushell.dll"), c.blockedByName},
    });
  }
}

TEST_F(ImageMapping, TheRemovalExportRemovesTheStep) {
  PlaceDll(L"harmless.dll", L"menushell.dll");
  Check({
      {"before: importer refused", "call,k32w," + At(L"imports_menushell.dll"), kImportRefused},
      {"before: LdrLoadDll refused", "ldr," + At(L"harmless.dll"), kLdrRefusedAtMapping},
      {"removed", "removefilter", "done"},
      {"after: importer loads", "call,k32w," + At(L"imports_menushell.dll"),
       Ok(L"imports_menushell.dll")},
      {"after: LdrLoadDll loads", "ldr," + At(L"harmless.dll"), Ok(L"harmless.dll")},
  });
}

// pelno.exe is a common process, lfhost.exe an extension process: each
// refuses imports by its own lists only.
TEST_F(ImageMapping, EachRoleRefusesImportsByItsOwnLists) {
  ASSERT_TRUE(reg::SetString(reg::kPlugins + L"\\qorn", L"Common", L"plainexp"));
  ASSERT_TRUE(reg::SetString(reg::kPlugins + L"\\qorn", L"Extension", L"verdep"));
  const struct {
    const wchar_t* exe;
    bool common;
  } roles[] = {{L"pelno.exe", true}, {L"lfhost.exe", false}};
  for (const auto& role : roles) {
    SCOPED_TRACE(Utf8(role.exe));
    Check({
        {"Common list", "call,k32w," + At(L"imports_plainexp.dll"),
         role.common ? kImportRefused : Ok(L"imports_plainexp.dll")},
        {"Extension list", "call,k32w," + At(L"imports_verdep.dll"),
         role.common ? Ok(L"imports_verdep.dll") : kImportRefused},
        {"built-in name", "call,k32w," + At(L"imports_menushell.dll"), kImportRefused},
    }, role.exe);
  }
}

}  // namespace

namespace {

class ImageMappingReports : public ImageMapping {
 protected:
  void SetUp() override {
    ImageMapping::SetUp();
    CollectDebugStrings();
  }
  // The module's reports, folded, in the order sent.
  std::vector<std::string> Reports(const std::string& actions) {
    const HostResult run = Run(actions);
    std::vector<std::string> reports;
    for (const std::string& text : run.debugStrings) {
      if (text.rfind("qorn: ", 0) == 0) reports.push_back(Lower(text));
    }
    return reports;
  }
  std::string Refused(const std::wstring& file, const std::string& list) const {
    return "qorn: refused " + Lower(At(file)) + " (" + list + ") in lfhost.exe\r\n";
  }
  std::string WouldRefuse(const std::wstring& file) const {
    return "qorn: would refuse " + Lower(At(file)) + " (report only) in lfhost.exe\r\n";
  }
};

// A load that only this step decides is reported by the mapped file's name,
// once; a request an entry point decided is not reported again here.
TEST_F(ImageMappingReports, RefusalsAndReportOnlyNamesOfLoadsNoEntryPointSaw) {
  ASSERT_TRUE(reg::SetString(reg::kCommon, L"reportrefusals", L"1"));
  ASSERT_TRUE(reg::SetString(reg::kPlugins + L"\\qorn", L"Extension", L"verdep"));
  ASSERT_TRUE(reg::SetString(reg::kPlugins + L"\\qorn", L"ExtensionReport", L"plainexp;harmless"));
  PlaceDll(L"harmless.dll", L"menushell.dll");
  const std::vector<std::string> reports = Reports(
      "call,k32w," + At(L"imports_menushell.dll") + "|call,k32w," + At(L"imports_verdep.dll") +
      "|call,k32w," + At(L"imports_plainexp.dll") + "|call,k32w," + At(L"harmless.dll") +
      "|ldr," + At(L"menushell.dll"));
  EXPECT_EQ(reports, (std::vector<std::string>{
                         Refused(L"menushell.dll", "built-in"),
                         Refused(L"verdep.dll", "registry"),
                         WouldRefuse(L"plainexp.dll"),
                         // The entry point reported the request; this step refused it.
                         WouldRefuse(L"harmless.dll"),
                         Refused(L"harmless.dll", "built-in"),
                         Refused(L"menushell.dll", "built-in"),
                     }));
}

TEST_F(ImageMappingReports, RefusalsAreSilentWithoutTheSwitch) {
  PlaceDll(L"harmless.dll", L"menushell.dll");
  EXPECT_TRUE(Reports("call,k32w," + At(L"imports_menushell.dll") + "|call,k32w," +
                      At(L"harmless.dll") + "|ldr," + At(L"menushell.dll"))
                  .empty());
}

}  // namespace

namespace {

// The step is attached while other threads run the entry it patches:
// views mapped outside the loader, whose lock the module's start-up holds
// (the loader's own mappings wait for it). x86's entry is one five-byte
// instruction, replaced whole by one store, so a thread is either before it
// or past it; x64's begins with two instructions, which the interception
// library patches with the process's other threads held and moved out of
// the replaced bytes. No view of the ordinary DLL fails or crashes the
// host, and the step is in force at once.
TEST_F(ImageMapping, AttachedWhileOtherThreadsMapImages) {
  const HostResult run = Run("spin,8," + At(L"plainexp.dll") + "|sleep,300|loadqorn|sleep,300|call,k32w," +
                             At(L"imports_menushell.dll") + "|stop");
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.exitCode, 0u) << run.output;
  EXPECT_EQ(run.Line("call: "), kImportRefused);
  const std::string stop = run.Line("stop: ");
  EXPECT_EQ(stop.rfind("ok ", 0), 0u) << run.output;
  EXPECT_EQ(stop.substr(stop.rfind(' ') + 1), "0") << "failed views: " << stop;
  EXPECT_GT(std::stol(stop.substr(3)), 100) << "the threads mapped views while the step was attached";
}

}  // namespace
