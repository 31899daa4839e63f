// qorn-config explain: the load filter's answer for one requested name, asked
// of the module's own decision operations in the order the loader
// replacements ask them; the report only supplies the reasons.
#include <windows.h>

#include <string>
#include <vector>

#include "config_text.h"
#include "common/console_text.h"
#include "loadfilter/base_name.h"
#include "loadfilter/file_version.h"
#include "loadfilter/load_decision.h"
#include "loadfilter/version_text.h"
#include "role_configuration.h"

namespace {

// An empty version text is worded as a missing version, so the report lines that use this stay
// readable sentences in both cases.
std::wstring VersionShown(const std::wstring& version) {
  return version.empty() ? std::wstring(L"no version can be read") : L"version " + version;
}

// Either kind of slash counts: sub/x.dll and C:\a\x.dll have a folder, x.dll has none.
bool HasFolder(const std::wstring& name) {
  return name.find_first_of(L"\\/") != std::wstring::npos;
}

// The patterns whose name part is the base name, each with the version read
// from the requested file, as the module reads it.
struct PatternCheck {
  std::wstring entry;
  std::wstring origins;
  bool matches = false;
  std::wstring version;
};

// Goes through the version pattern entries, already merged by name in ReportedNames, and keeps
// those whose name part equals the base name exactly. An entry whose version differs is still
// returned, with matches false, so that Explain can say what was found instead.
std::vector<PatternCheck> CheckPatterns(const RoleConfiguration& config, const std::wstring& name,
                                        const std::wstring& baseName) {
  std::vector<PatternCheck> checks;
  for (const ReportedName& entry : ReportedNames(config.report, true)) {
    VersionPattern pattern;
    if (!SplitVersionPattern(entry.name, pattern) || pattern.namePart != baseName) continue;
    PatternCheck check;
    check.entry = entry.name;
    check.origins = OriginsText(entry, config.report);
    check.version = GetFileVersionText(name.c_str());
    // The two texts must be equal as a whole: a pattern for 1.2 does not match a file whose
    // version reads 1.2.0.0.
    check.matches = pattern.versionPart == check.version;
    checks.push_back(std::move(check));
  }
  return checks;
}

}  // namespace

// Settles the verdict in one chain (protection switch, then blocked, then redirected), collects
// the reasons in `why`, and prints everything in one go at the end. A refusal is an answer and not
// a failure, so the exit code is 0 for each verdict.
int Explain(const std::wstring& name, bool commonProcess) {
  const RoleConfiguration config(commonProcess);
  const ProtectionSettings& s = config.settings;
  const wchar_t* request = name.c_str();
  const std::wstring baseName = DllBaseName(request);
  std::wstring verdict;
  std::vector<std::wstring> why;
  bool versionRead = false;

  // With protection off the block list is not asked at all, so even a blocked name gets "passed
  // on". The notes about near misses further down are still added.
  if (!s.IsRuntimeProtectEnabled()) {
    verdict = L"passed on";
    why.push_back(L"runtime protection is off (disableruntimeprotect = \"1\"): no loader entry "
                  L"point is diverted in such a process");
  } else if (s.IsBlockedDll(request)) {
    verdict = L"refused";
    // IsBlockedDll answers only yes or no, so the entry behind the refusal is looked up again in
    // the report.
    for (const ReportedName& entry : ReportedNames(config.report, false)) {
      if (entry.name == baseName) {
        why.push_back(Shown(baseName) + L" is a blocked name, from: " +
                      OriginsText(entry, config.report));
      }
    }
    // Patterns are consulted only when no plain name explains the refusal, which spares this
    // lookup from reading the file's version.
    if (why.empty()) {
      for (const PatternCheck& check : CheckPatterns(config, name, baseName)) {
        // Set even for a pattern that does not match, because CheckPatterns has read the version
        // for each check it returns.
        versionRead = true;
        if (!check.matches) continue;
        why.push_back(L"the version pattern " + Shown(check.entry) + L" matches: " +
                      VersionShown(check.version) + L", from: " + check.origins);
      }
    }
    // Keeps a refusal from being printed without a reason when neither kind of entry accounts for
    // it.
    if (why.empty()) why.push_back(L"refused by the module, for no entry this tool can name");
  } else {
    std::wstring path;
    const bool isProtected = s.IsProtectedSystemDll(request);
    // The path starts empty, and an empty path afterwards means there is no redirection. The
    // branches below then work out which condition prevented it.
    if (isProtected) s.BuildSystemDllPath(request, path);
    if (!path.empty()) {
      verdict = L"redirected " + path;
      why.push_back(Shown(baseName) +
                    L" is a protected system DLL: the system directory's copy is loaded, with "
                    L"the file name as requested and the caller's flags");
    } else {
      verdict = L"passed on";
      if (isProtected) {
        // Must come before the prefix test: every string starts with an empty one, so an unknown
        // directory would otherwise be reported as a request already inside it.
        if (s.systemDirectory.empty()) {
          why.push_back(Shown(baseName) +
                        L" is a protected system DLL, but the system directory is unknown");
        } else if (name.starts_with(s.systemDirectory)) {
          why.push_back(Shown(baseName) + L" is a protected system DLL already requested "
                                          L"inside the system directory " +
                        s.systemDirectory);
        } else {
          why.push_back(Shown(baseName) + L" is a protected system DLL, but the path in the "
                                          L"system directory would be longer than 259 "
                                          L"characters");
        }
      } else if (s.systemDllNames.count(baseName) && !s.systemDllProtectEnabled) {
        why.push_back(Shown(baseName) + L" is a protected system DLL, but system DLL "
                                        L"protection is off (disablesystemdllprotect = \"1\")");
      } else {
        why.push_back(Shown(baseName) + L" is neither blocked nor a protected system DLL");
      }
    }
    // The request was not refused, so each pattern for this base name is shown with the version
    // actually found.
    for (const PatternCheck& check : CheckPatterns(config, name, baseName)) {
      versionRead = true;
      why.push_back(L"the version pattern " + Shown(check.entry) + L" (" + check.origins +
                    L") names it, but the file has " + VersionShown(check.version));
    }
  }

  for (bool patterns : {false, true}) {
    for (const ReportedName& entry : ReportedNames(config.report, patterns)) {
      std::wstring_view namePart = entry.name;
      if (patterns) namePart = namePart.substr(0, namePart.find(L'*'));
      if (!LooksMeantFor(namePart, baseName)) continue;
      std::wstring note = L"note: the entry " + Shown(entry.name) + L" (" +
                          OriginsText(entry, config.report) +
                          L") looks meant for it but does not match";
      // A fixed version text goes to PatternTraps, so the entry's own version part plays no role
      // in this note.
      for (const std::wstring& trap : patterns ? PatternTraps(namePart, L"0.0.0.0")
                                               : NameTraps(entry.name)) {
        note += L"; it " + trap;
      }
      why.push_back(note);
    }
  }
  if (s.IsRuntimeProtectEnabled()) {
    const NameKey key = KeyOfBaseName(baseName);
    const std::wstring reportOnlyList =
        L"report-only list, value \"" + config.report.reportOnlyValue + L"\"";
    if (verdict == L"refused") {
      // When the switch is on and the name is also listed, the switch is the one given as the
      // source of the report.
      if (IsRefusalReported(s, key)) {
        why.push_back(L"the refusal is reported on the debugger channel (" +
                      (s.refusalReportsEnabled ? std::wstring(L"reportrefusals = \"1\"")
                                               : Shown(baseName) + L" is on the " + reportOnlyList) +
                      L")");
      }
    } else if (IsReportOnlyKey(s, key)) {
      why.push_back(L"would be reported, not refused (" + reportOnlyList + L")");
    }
  }
  // Needed only when a version was read and the name has no folder; with a folder in the request,
  // no search for a bare name is involved.
  if (versionRead && !HasFolder(name)) {
    why.push_back(L"note: the version was read from the file that a search for the bare name "
                  L"finds from this tool; a host process searches from its own folder");
  }
  if (baseName == L"rasadhlp" && verdict == L"passed on" && s.IsRuntimeProtectEnabled()) {
    why.push_back(std::wstring(L"note: LoadLibraryExW may still load the system directory's "
                               L"rasadhlp.dll in the word processor on Windows 7 (the rasadhlp "
                               L"fixer, ") +
                  (s.rasadhlpFixerEnabled ? L"on" : L"off here") +
                  L"); that depends on the process and is not judged here");
  }

  std::wstring text = L"request: " + name + L"\n";
  text += L"role: " + RoleText(commonProcess) + L"\n";
  text += L"base name: " + Shown(baseName) + L"\n";
  text += L"verdict: " + verdict + L"\n";
  for (const std::wstring& line : why) {
    // The prefix decides the label: a line starting with exactly "note: " is printed as it is, any
    // other gets "why: ".
    text += (line.starts_with(L"note: ") ? L"" : L"why: ") + line + L"\n";
  }
  // These lines come from a separate step and are added without a label; they do not change the
  // verdict above.
  for (const std::wstring& line : ExplainImageMapping(name, s)) text += line + L"\n";
  Out(text);
  return 0;
}
