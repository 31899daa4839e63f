// The demo: a realistic deployment of the suite in this Wine prefix, the word
// processor started twice with qorn.dll bound to it, the 64-bit crash-dump
// tool started with the 64-bit qorn.dll, and a transcript of what the module
// did, step by step. Exits 0 when every step behaved as expected,
// 1 naming the steps that did not. "--cleanup" removes the deployment and the
// suite's registry tree at the end (for the test that runs the demo).
//
// "--arm64" (the ARM64 build, in an arm64 prefix) runs the ARM64 steps
// instead: the same deployment, then the ARM64 word processor with the ARM64
// qorn.dll. With "--diversions-pending" as well, what needs the loader's
// entry points or the exception filter diverted is shown and not judged:
// until the interception library can patch AArch64 code, the module there
// loads with nothing diverted and fails open.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/host_process.h"
#include "support/temp_dir.h"

namespace {

// The demo owns this whole folder: WipeDeployment removes it before each deployment and again with
// "--cleanup", so nothing worth keeping may be put below it.
const std::wstring kRoot = L"C:\\Tolvane";
const std::wstring kSuite = kRoot + L"\\tolvane6";
// The suite's 64-bit programs, each with the 64-bit qorn.dll beside it.
const std::wstring kSuite64 = kSuite + L"\\x64";
const std::wstring kConfig = kRoot + L"\\config";
const std::wstring kPlugins = kRoot + L"\\plugins";
const std::wstring kForeign = kRoot + L"\\foreign";
// Lies below kRoot so that the wipe clears it: steps 10 and 14 compare the whole file with a
// single line, and text left from an earlier demo would fail them.
const std::wstring kTermLog = kRoot + L"\\term.log";

// Deleted with everything below it by WipeDeployment, so each HKCU key the demo writes has to stay
// under this root.
const wchar_t kRegistryRoot[] = L"Software\\Dravelin";
const wchar_t kCommonKey[] = L"Software\\Dravelin\\Tolvane\\6.0\\Common";
const wchar_t kPluginsKey[] = L"Software\\Dravelin\\Tolvane\\6.0\\plugins";
const wchar_t kListKey[] = L"Software\\Dravelin\\Tolvane\\6.0\\plugins\\qorn";
const wchar_t kTamskKey[] = L"SOFTWARE\\Dravelin\\Tolvane\\6.0\\plugins\\tamsk";
// The demo only reads here. The wipe also clears this key, which is why the first start can expect
// no crash flag and the second start can expect one.
const wchar_t kVolatileKey[] = L"SOFTWARE\\Dravelin\\Tolvane\\6.0\\plugins\\tamsk_volatile";
const wchar_t kWerResultKey[] = L"Software\\Dravelin\\Tolvane\\6.0\\Common\\zendrup\\reginfo";
// Where the suite's (32-bit) installer records the install location.
const wchar_t kMachineRoot[] = L"SOFTWARE\\Dravelin";
const wchar_t kMachineCommonKey[] = L"SOFTWARE\\Dravelin\\Tolvane\\6.0\\Common";

const char kIniText[] =
    "; qorn.ini of the demo deployment\r\n"
    "; common processes:\r\n"
    "OldToolbar\r\n"
    "skinlib*1.2.3.4\r\n"
    ";extension\r\n"
    "; extension processes:\r\n"
    "spellhelper\r\n";

// ---- transcript -----------------------------------------------------------

std::vector<std::string> failedSteps;
std::string currentStep;
// Verdict of the open step. Expect only ever clears it and BeginStep alone sets it again, so one
// failed observation fails the step whatever follows.
bool stepOk = true;

// Steps do not nest: a second BeginStep before EndStep would reset the verdict and lose a failure
// of the first one.
void BeginStep(const std::string& title) {
  currentStep = title;
  stepOk = true;
  std::printf("\n== %s\n", title.c_str());
}

// Records a failed step by its title, for the summary and the exit code in main. The flush gets a
// finished step out even when stdout is a file or a pipe and a later step hangs.
void EndStep() {
  std::printf("   -> %s\n", stepOk ? "as expected" : "NOT AS EXPECTED");
  if (!stepOk) failedSteps.push_back(currentStep);
  std::fflush(stdout);
}

void Say(const std::string& text) { std::printf("   %s\n", text.c_str()); }

// One observation: what was seen, and whether it is what the step expects.
void Expect(const std::string& what, const std::string& seen, bool ok) {
  std::printf("   %s %s: %s\n", ok ? "[ok]" : "[!!]", what.c_str(), seen.c_str());
  // A failed observation does not end the step; the remaining ones are still made and printed.
  if (!ok) stepOk = false;
}

// An observation that is shown but not judged, with why.
void Show(const std::string& what, const std::string& seen) {
  // Leaves stepOk alone, so nothing shown this way can change the exit code.
  std::printf("   [--] %s: %s\n", what.c_str(), seen.c_str());
}

// Prints each line of the text behind the margin. A final line end adds no empty line, but empty
// lines inside are kept: "a\n\nb\n" gives three lines, the second one blank. Empty text prints
// nothing.
void Indented(const std::string& text, const char* margin = "     | ") {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // Needed for a last line without a line end: with end left at npos, end + 1 would wrap to 0
    // and the loop would start over without end.
    if (end == std::string::npos) end = text.size();
    std::printf("%s%s\n", margin, text.substr(start, end - start).c_str());
    start = end + 1;
  }
}

// Debugger text as sent, with the line end made visible.
std::string Visible(const std::string& text) {
  // Only CR and LF are replaced, so "ok \r\n" is printed with its trailing space and four visible
  // characters after it. The checks compare the raw text, never this form.
  std::string out;
  for (char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool SameTextNoCase(const std::string& a, const std::string& b) {
  // The lengths of -1 compare both strings up to their terminating nulls. A failed call returns 0,
  // which is not CSTR_EQUAL, so an error counts as different text.
  return CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, a.c_str(), -1, b.c_str(), -1) ==
         CSTR_EQUAL;
}

// ---- deployment -----------------------------------------------------------

bool SetString(const wchar_t* key, const wchar_t* name, const std::wstring& value) {
  // RegSetKeyValueW creates the key when it is not there, so no caller has to. The size is in
  // bytes and includes the terminating null: "Personal" has 8 characters and is stored as (8 + 1)
  // * 2 = 18 bytes.
  return RegSetKeyValueW(HKEY_CURRENT_USER, key, name, REG_SZ, value.c_str(),
                         static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) ==
         ERROR_SUCCESS;
}

bool SetDword(const wchar_t* key, const wchar_t* name, DWORD value) {
  return RegSetKeyValueW(HKEY_CURRENT_USER, key, name, REG_DWORD, &value, sizeof value) ==
         ERROR_SUCCESS;
}

// Gives a value as type and content in one string, such as REG_DWORD 1 or REG_SZ "0". Callers
// compare that string exactly, so the format is part of their checks.
std::string GetValueText(const wchar_t* key, const wchar_t* name) {
  BYTE data[512] = {};
  DWORD type = 0;
  // Two bytes are held back from the zeroed buffer, which leaves 510 for the data. A longer value
  // makes the call fail and is then reported as "absent", like a missing one.
  DWORD size = sizeof data - sizeof(wchar_t);
  // RRF_NOEXPAND keeps an expandable string under its own type, so it comes out as "type 2" and
  // cannot pass for a REG_SZ.
  if (RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_ANY | RRF_NOEXPAND, &type, data, &size) !=
      ERROR_SUCCESS) {
    return "absent";
  }
  if (type == REG_DWORD) return "REG_DWORD " + std::to_string(*reinterpret_cast<DWORD*>(data));
  if (type == REG_SZ) return "REG_SZ \"" + Utf8(reinterpret_cast<wchar_t*>(data)) + "\"";
  return "type " + std::to_string(type);
}

// HKLM in the 32-bit view, as the suite's 32-bit installer writes it.
bool SetMachineString(const wchar_t* key, const wchar_t* name, const std::wstring& value) {
  // RegSetKeyValueW has no way to choose a registry view, so the key is opened by hand. Without
  // KEY_WOW64_32KEY a 64-bit build of the demo would write to the 64-bit view instead.
  HKEY handle = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &handle, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  const LONG status = RegSetValueExW(handle, name, 0, REG_SZ,
                                     reinterpret_cast<const BYTE*>(value.c_str()),
                                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(handle);
  return status == ERROR_SUCCESS;
}

// Return values are ignored because on a first run there is nothing to delete. Deploy depends on
// this to start clean: a crash flag left by an earlier demo would make the plug-in host stop in
// step 2, as step 11 shows.
void WipeDeployment() {
  RegDeleteTreeW(HKEY_CURRENT_USER, kRegistryRoot);
  RegDeleteKeyW(HKEY_CURRENT_USER, kRegistryRoot);
  HKEY machine = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kMachineRoot, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY,
                    &machine) == ERROR_SUCCESS) {
    // With a null subkey only the contents of the opened key go and the key itself stays.
    // RegDeleteKeyExW removes it below, and has to name the same 32-bit view.
    RegDeleteTreeW(machine, nullptr);
    RegCloseKey(machine);
  }
  RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kMachineRoot, KEY_WOW64_32KEY, 0);
  RemoveTree(kRoot);
}

// The 64-bit build's programs: this build's own when it is the 64-bit one,
// otherwise those of the 64-bit build beside it (build\x64\bin).
std::wstring Bin64Dir() {
  if (sizeof(void*) == 8) return BinDir();
  // The ".." replaces the last folder of BinDir: C:\src\build\bin leads to C:\src\build\x64\bin.
  const std::wstring relative = BinDir() + L"\\..\\x64\\bin";
  wchar_t full[MAX_PATH] = {};
  const DWORD units = GetFullPathNameW(relative.c_str(), MAX_PATH, full, nullptr);
  // GetFullPathNameW returns 0 on failure and the size it needs when the buffer is too small. In
  // both cases the unresolved path is used, which names the same folder.
  return units > 0 && units < MAX_PATH ? std::wstring(full) : relative;
}

bool Place64(const std::wstring& buildFile, const std::wstring& target) {
  // The folder is what stands before the last backslash, so target has to be a path with at least
  // one. The result is not looked at here; the copy decides what is returned.
  MakeDirectories(target.substr(0, target.rfind(L'\\')));
  return CopyFileTo(Bin64Dir() + L"\\" + buildFile, target);
}

bool Place(const std::wstring& buildFile, const std::wstring& target) {
  // Same rule for target as in Place64; only the source differs, being this build's own output
  // folder.
  MakeDirectories(target.substr(0, target.rfind(L'\\')));
  return CopyFileTo(BinFile(buildFile), target);
}

// A tool of the build, run as a deployer would run it; its output shown.
HostResult RunTool(const std::wstring& exe, const std::wstring& arguments, bool show = true) {
  HostOptions options;
  // The tools are judged by exit code and printed output alone, so their debugger text is not
  // gathered.
  options.collectDebugStrings = false;
  const std::wstring path = BinFile(exe);
  const HostResult run = RunHost(path, Quoted(path) + L" " + arguments, options);
  // Cuts the last four characters, so qorn-plugins.exe is shown as qorn-plugins. Callers must pass
  // the name with its extension.
  std::printf("   > %s %s\n", Utf8(exe.substr(0, exe.size() - 4)).c_str(), Utf8(arguments).c_str());
  if (show) Indented(run.output);
  return run;
}

std::wstring Dovra() { return kSuite + L"\\dovra.exe"; }

HostResult StartWordProcessor(const std::wstring& actions) {
  HostOptions options = WithActions(actions);
  // Steps 10 and 14 read this file after the process has ended, for what spellcheck's onTamskTerm
  // wrote.
  options.environment.emplace_back(L"QORN_PLUGIN_LOG", kTermLog);
  const std::wstring commandLine = Quoted(Dovra()) + L" /sorvane ";
  std::printf("   > %s\n", Utf8(commandLine).c_str());
  return RunHost(Dovra(), commandLine, options);
}

std::vector<std::string> TamskMessages(const HostResult& run) {
  std::vector<std::string> messages;
  for (const std::string& text : run.debugStrings) {
    // rfind with position 0 can only match at the start, which makes it a prefix test. The order
    // of arrival is kept, and callers use front() to check which message came first.
    if (text.rfind("Tamsk", 0) == 0) messages.push_back(text);
  }
  return messages;
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  for (const std::string& entry : list) {
    // The whole entry has to match, including a trailing space and the line end, so callers spell
    // out the complete message.
    if (entry == item) return true;
  }
  return false;
}

// The plug-in host's messages of a start, shown, and what the deployment
// makes them say: no crash flag, spellcheck loaded, the altered cloudsync
// refused.
void ExpectPluginHostMessages(const HostResult& run) {
  const std::vector<std::string> messages = TamskMessages(run);
  for (const std::string& m : messages) Indented(Visible(m), "     debugger: ");
  // The folder comes from kPlugins, the same constant used to register the plug-ins, so the
  // expected text follows if the deployment moves.
  const std::string spell = "Tamsk load " + Utf8(kPlugins) + "\\spellcheck.dll ok \r\n";
  const std::string cloud = "Tamsk checksum error " + Utf8(kPlugins) + "\\cloudsync.dll \r\n";
  // The position counts here: the message about the missing crash flag has to be the first one.
  // The two plug-in messages may stand anywhere after it.
  Expect("no crash flag found", "\"Tamsk not exist crash flag \"",
         !messages.empty() && messages.front() == "Tamsk not exist crash flag \r\n");
  Expect("spellcheck.dll verified and loaded", Visible(spell), Contains(messages, spell));
  Expect("altered cloudsync.dll refused", Visible(cloud), Contains(messages, cloud));
}

std::string ReadText(const std::wstring& path) {
  std::string text;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  // A file that cannot be opened reads like an empty one. Callers that compare with an expected
  // text fail either way, and need no check of their own.
  if (file == INVALID_HANDLE_VALUE) return text;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
  // The bytes arrive untranslated, line ends included, which lets Deploy use this function on a
  // DLL as well as on the log.
  CloseHandle(file);
  return text;
}

// FileVersion of the file's version resource, or empty.
std::string FileVersion(const std::wstring& path) {
  DWORD ignored = 0;
  // The size is 0 for a file without a version resource; the empty vector then ends the function
  // before any query.
  std::vector<unsigned char> data(GetFileVersionInfoSizeW(path.c_str(), &ignored));
  if (data.empty() || !GetFileVersionInfoW(path.c_str(), 0, static_cast<DWORD>(data.size()), data.data()))
    return std::string();
  void* text = nullptr;
  UINT length = 0;
  // Only the string table 040904b0 is looked up, so a file that has its version under another
  // table gives an empty string.
  if (!VerQueryValueW(data.data(), L"\\StringFileInfo\\040904b0\\FileVersion", &text, &length) ||
      length == 0)
    return std::string();
  // text points into data, so it has to be converted before data is destroyed on return.
  return Utf8(static_cast<const wchar_t*>(text));
}

std::string SystemFile(const std::string& name) {
  wchar_t dir[MAX_PATH] = {};
  // A 32-bit process is told the System32 path too, so the name built here also fits what the
  // 64-bit tool of step 12 reports.
  GetSystemDirectoryW(dir, MAX_PATH);
  return Utf8(dir) + "\\" + name;
}

// Builds everything the later steps look at, in an order that matters: wipe, files, registry,
// registration of the plug-ins, and only then the change to cloudsync.dll. with64 is false for the
// ARM64 steps, which never start zendrup64.exe.
void Deploy(const std::string& title = "1. Deployment: suite folder, INI file, registry, plug-ins",
            bool with64 = true) {
  BeginStep(title);
  WipeDeployment();
  bool placed = !PlaceHost(kSuite, L"dovra.exe", L"qorn_demo_host.exe").empty();
  // The call stands left of "&& placed" so that it runs even after an earlier failure; the other
  // way round, one failed copy would skip all that follow. The file is empty, and the x64 folder
  // gets none, which step 12 counts on.
  placed = WriteFileBytes(kSuite + L"\\lorvin.dll", "") && placed;
  placed = MakeDirectories(kConfig) && WriteFileBytes(kConfig + L"\\qorn.ini", kIniText) && placed;
  placed = Place(L"pluginhost_term_plugin.dll", kPlugins + L"\\spellcheck.dll") && placed;
  placed = Place(L"pluginhost_plain_plugin.dll", kPlugins + L"\\cloudsync.dll") && placed;
  // One DLL under five names: what differs between their loads in steps 4, 5 and 7 therefore comes
  // from the name and not from the content.
  for (const wchar_t* name :
       {L"menushell.dll", L"BadHook.dll", L"OldToolbar.DLL", L"shcore.dll", L"TrialHook.dll"}) {
    placed = Place(L"lf_no_version.dll", kForeign + L"\\" + name) && placed;
  }
  // Both copies are called skinlib.dll, so the name part of the pattern fits each and the file
  // version has to make the difference in step 6.
  placed = Place(L"lf_version_1234.dll", kForeign + L"\\v1234\\skinlib.dll") && placed;
  placed = Place(L"lf_version_1235.dll", kForeign + L"\\v1235\\skinlib.dll") && placed;
  Say("suite folder " + Utf8(kSuite) + ": dovra.exe (imports _force_link_qorn), qorn.dll, lorvin.dll");
  if (with64) {
    // Judged apart from the other files, because a 64-bit build that was not made is a likely
    // cause and the message can then say so.
    const bool placed64 = Place64(L"qorn_demo_host.exe", kSuite64 + L"\\zendrup64.exe") &&
                          Place64(L"qorn.dll", kSuite64 + L"\\qorn.dll");
    Say("64-bit programs in " + Utf8(kSuite64) + ": zendrup64.exe (the crash-dump tool's 64-bit");
    Say("  build, imports _force_link_qorn) and the 64-bit qorn.dll, from " + Utf8(Bin64Dir()));
    Expect("64-bit files placed", placed64 ? "yes" : "no (is the 64-bit build there?)", placed64);
  }
  Say("foreign DLLs in " + Utf8(kForeign) + ": menushell, BadHook, OldToolbar, shcore, TrialHook,");
  Say("  skinlib.dll with file version 1.2.3.4 (v1234) and 1.2.3.5 (v1235)");
  Expect("files placed", placed ? "yes" : "no", placed);

  Say(Utf8(kConfig) + "\\qorn.ini:");
  Indented(kIniText);
  bool written = SetString(kPluginsKey, L"qornpath", kConfig);
  // The two semicolons leave empty entries at the end of the list; steps 4 and 12 expect BadHook
  // to be refused all the same.
  written = SetString(kListKey, L"Common", L"BadHook;;") && written;
  written = SetString(kListKey, L"Extension", L"cloudhelper") && written;
  // A name the administrator means to block: first on the report-only list,
  // to see which processes would lose it.
  written = SetString(kListKey, L"CommonReport", L"TrialHook") && written;
  written = SetDword(kTamskKey, L"enabletamsk", 1) && written;
  written = SetDword(kCommonKey, L"DefaultLanguage", 2052) && written;
  written = SetString(kCommonKey, L"category", L"Personal") && written;
  Say("HKCU\\...\\plugins: qornpath = " + Utf8(kConfig));
  Say("HKCU\\...\\plugins\\qorn: Common = \"BadHook;;\", Extension = \"cloudhelper\", "
      "CommonReport = \"TrialHook\"");
  Say("HKCU\\...\\plugins\\tamsk: enabletamsk = 1;  ...\\Common: DefaultLanguage = 2052, "
      "category = \"Personal\"");
  // Step 12 depends on this value: zendrup64.exe has no lorvin.dll beside it, and its
  // werhandler.dll path is expected in the suite folder.
  written = SetMachineString(kMachineCommonKey, L"InstallRoot", kRoot) && written;
  Say("HKLM\\SOFTWARE\\...\\Common, 32-bit view (as the 32-bit installer writes it): "
      "InstallRoot = " + Utf8(kRoot));
  Expect("registry written", written ? "yes" : "no", written);

  // Both files are registered while still unaltered, so that the state recorded for cloudsync.dll
  // no longer fits once it is changed below.
  const HostResult add1 = RunTool(L"qorn-plugins.exe", L"add spellcheck " + kPlugins + L"\\spellcheck.dll");
  const HostResult add2 = RunTool(L"qorn-plugins.exe", L"add cloudsync " + kPlugins + L"\\cloudsync.dll");
  Expect("both plug-ins registered", "exit " + std::to_string(add1.exitCode) + ", " +
         std::to_string(add2.exitCode), add1.exitCode == 0 && add2.exitCode == 0);
  std::string altered = ReadText(kPlugins + L"\\cloudsync.dll");
  // Has to follow the registration. If the file were altered first, the altered content would be
  // what is registered, and neither the mismatch in the list nor the refusal in step 3 would
  // appear.
  altered += "tampered";
  const bool tampered = WriteFileBytes(kPlugins + L"\\cloudsync.dll", altered);
  Say("cloudsync.dll altered on disk after its registration (8 bytes appended)");
  const HostResult list = RunTool(L"qorn-plugins.exe", L"list");
  const bool listed = list.output.find("spellcheck\t") != std::string::npos &&
                      list.output.find("\tok\n") != std::string::npos &&
                      list.output.find("\tmismatch\n") != std::string::npos;
  Expect("list shows spellcheck ok, cloudsync mismatch", listed && tampered ? "yes" : "no",
         listed && tampered);
  const HostResult show = RunTool(L"qorn-config.exe", L"show --role common");
  Expect("qorn-config show", "exit " + std::to_string(show.exitCode), show.exitCode == 0);

  // One version for the module and the tools, as their version resources
  // and --version give it.
  const std::string module = FileVersion(kSuite + L"\\qorn.dll");
  Say("qorn.dll deployed: file version " + module);
  // An empty version fails the check from the start; otherwise two tools could agree with nothing.
  bool same = !module.empty();
  for (const wchar_t* tool : {L"qorn-config.exe", L"qorn-plugins.exe"}) {
    const HostResult version = RunTool(tool, L"--version");
    same = same && version.exitCode == 0 && version.output.find(" " + module + " (") != std::string::npos;
  }
  Expect("module and tools of one version", same ? module : "no", same);
  EndStep();
}

// ---- the first start ------------------------------------------------------

void Explain(const std::wstring& name) {
  // Runs the tool without showing its full output and prints only the verdict and the reason.
  // Nothing is judged here; the text lets a reader compare the tool's answer with what the load
  // did.
  const HostResult run = RunTool(L"qorn-config.exe", L"explain " + Quoted(name) + L" --role common", false);
  for (const char* prefix : {"verdict: ", "why: "}) {
    // Lines returns what follows the prefix, so the prefix is put back for the transcript.
    for (const std::string& line : run.Lines(prefix)) Indented(std::string(prefix) + line);
  }
}

// One run of the host supplies the observations for steps 2 to 10; the steps after the second only
// read its output, the registry and the log. Needs a fresh Deploy before it.
void FirstStart() {
  const std::wstring f = kForeign + L"\\";
  const std::wstring actions =
      L"loadw," + f + L"menushell.dll|loadw," + f + L"BadHook.dll|loada," + f +
      L"OldToolbar.DLL|loadw," + f + L"shcore.dll|loadw," + f + L"v1234\\skinlib.dll|loadw," + f +
      L"v1235\\skinlib.dll|loadw," + f + L"TrialHook.dll|setfilter,A|lock|setfilter,B|suspend|setfilter,A|lock|countwer|"
      L"register|werregister," + f + L"otherwer.dll|wercount|term,7";

  BeginStep("2. First start of the word processor, plug-in host mode");
  const HostResult run = StartWordProcessor(actions);
  Expect("started and ended", "exit " + std::to_string(run.exitCode), run.started && run.exitCode == 0);
  EndStep();

  BeginStep("3. Plug-in host: its messages on the debugger channel");
  ExpectPluginHostMessages(run);
  // Read after the process has ended, so this shows that a normal exit does not clear the flag.
  // Step 11 needs it to be still there.
  Expect("crash flag left for the next start", GetValueText(kVolatileKey, L"crashflag"),
         GetValueText(kVolatileKey, L"crashflag") == "REG_DWORD 1");
  EndStep();

  const std::vector<std::string> loadw = run.Lines("loadw: ");
  const std::vector<std::string> loada = run.Lines("loada: ");
  auto at = [](const std::vector<std::string>& lines, size_t i) {
    // A host that ended early prints fewer lines. The placeholder then fails the comparison, where
    // a plain index would read past the end of the vector.
    return i < lines.size() ? lines[i] : std::string("<missing>");
  };

  BeginStep("4. Blocked DLLs are refused, whatever their folder and case");
  Expect("LoadLibraryW menushell.dll (built-in name)", at(loadw, 0), at(loadw, 0).rfind("null", 0) == 0);
  Expect("LoadLibraryW BadHook.dll (registry list \"Common\")", at(loadw, 1),
         at(loadw, 1).rfind("null", 0) == 0);
  Expect("LoadLibraryA OldToolbar.DLL (INI file)", at(loada, 0), at(loada, 0).rfind("null", 0) == 0);
  Explain(f + L"BadHook.dll");
  EndStep();

  BeginStep("5. A protected system DLL asked for from another folder");
  const std::string shcore = SystemFile("shcore.dll");
  // The load succeeds, but the host prints the path of the module it really got, and that has to
  // be the system directory's copy and not the one asked for.
  Expect("LoadLibraryW " + Utf8(f) + "shcore.dll", at(loadw, 2),
         SameTextNoCase(at(loadw, 2), "ok " + shcore));
  Explain(f + L"shcore.dll");
  EndStep();

  BeginStep("6. The pattern skinlib*1.2.3.4 refuses one version and passes another");
  Expect("skinlib.dll of version 1.2.3.4", at(loadw, 3), at(loadw, 3).rfind("null", 0) == 0);
  const std::string v1235 = Utf8(f) + "v1235\\skinlib.dll";
  Expect("skinlib.dll of version 1.2.3.5", at(loadw, 4), SameTextNoCase(at(loadw, 4), "ok " + v1235));
  Explain(f + L"v1234\\skinlib.dll");
  EndStep();

  BeginStep("7. A report-only name loads, and its report is on the debugger channel");
  const std::string trial = Utf8(f) + "TrialHook.dll";
  Expect("LoadLibraryW TrialHook.dll (report-only list \"CommonReport\")", at(loadw, 5),
         SameTextNoCase(at(loadw, 5), "ok " + trial));
  const std::string report = "qorn: would refuse " + trial + " (report only) in dovra.exe\r\n";
  std::vector<std::string> reports;
  for (const std::string& text : run.debugStrings) {
    // Every message of the module is gathered, not just the expected one, because the step also
    // has to show that the refusals above sent none.
    if (text.rfind("qorn: ", 0) == 0) reports.push_back(text);
  }
  for (const std::string& m : reports) Indented(Visible(m), "     debugger: ");
  Expect("its one report, and none for the refusals (\"reportrefusals\" is not set)",
         reports.empty() ? "<no report>" : Visible(reports.front()),
         reports.size() == 1 && reports.front() == report);
  Explain(f + L"TrialHook.dll");
  EndStep();

  BeginStep("8. The exception filter locked; a replacement filter swallowed");
  const std::vector<std::string> set = run.Lines("setfilter: ");
  Say("the suite sets filter A, then locks it with _qorn_RuntimeProtect");
  Expect("lock", run.Line("lock: "), run.Line("lock: ") == "done");
  Expect("foreign code sets filter B: the previous filter it is told", at(set, 1), at(set, 1) == "null");
  Expect("_qorn_SuspendRuntimeProtect: the lock was on", run.Line("suspend: "),
         run.Line("suspend: ") == "1");
  Expect("setting A again reports the filter that was in force", at(set, 2), at(set, 2) == "A");
  EndStep();

  BeginStep("9. WER registration and its \"WerRet\"");
  const std::string handler = Utf8(kSuite) + "\\werhandler.dll";
  Expect("_qorn_RegisterWERHandler", run.Line("register: "), run.Line("register: ") == "done");
  const std::string werRet = GetValueText(kWerResultKey, L"WerRet");
  Expect("HKCU\\...\\Common\\zendrup\\reginfo WerRet", werRet, werRet == "REG_SZ \"0\"");
  Expect("foreign WerRegisterRuntimeExceptionModule answered", run.Line("werregister: "),
         run.Line("werregister: ") == "0x00000000");
  // The host counts from "countwer" on, which stands before "register" in the actions. A count of
  // 1 with the module's own handler means the foreign call got its success code without being
  // passed on; otherwise the count would be 2 and the path otherwer.dll.
  Expect("registrations that reached the system", run.Line("wercount: "),
         run.Line("wercount: ") == "1 [" + handler + "]");
  EndStep();

  BeginStep("10. onTamskTerm reaches the loaded plug-in");
  Expect("onTamskTerm(7)", run.Line("term: "), run.Line("term: ") == "called");
  const std::string log = ReadText(kTermLog);
  // The 7 is the argument of the "term,7" action. Comparing the whole file also rules out a second
  // call.
  Expect("spellcheck's onTamskTerm wrote", Visible(log), log == "spellcheck:7\n");
  EndStep();
}

// Has to run after FirstStart with no Deploy in between, since the wipe would remove the crash
// flag this step is about.
void SecondStart() {
  BeginStep("11. Second start: the crash flag of the first start is still set");
  Say("nothing removed \"crashflag\" (only a restart or another component of the suite does)");
  const HostResult run = StartWordProcessor(L"loadw," + kForeign + L"\\menushell.dll");
  const std::vector<std::string> messages = TamskMessages(run);
  for (const std::string& m : messages) Indented(Visible(m), "     debugger: ");
  // Exactly one message is allowed: anything after it would mean that the plug-in host went on to
  // the plug-ins in spite of the flag.
  Expect("plug-in host stops", messages.empty() ? "<no message>" : Visible(messages.front()),
         messages.size() == 1 && messages.front() == "Tamsk exist crash flag \r\n");
  // The demo never writes this value and the wipe removes an old one, so finding it shows that one
  // of the starts set it.
  Expect("enablefailflag", GetValueText(kTamskKey, L"enablefailflag"),
         GetValueText(kTamskKey, L"enablefailflag") == "REG_DWORD 1");
  Expect("the filter still works", run.Line("loadw: "), run.Line("loadw: ").rfind("null", 0) == 0);
  EndStep();
}

void CrashDumpTool64() {
  BeginStep("12. The 64-bit crash-dump tool zendrup64.exe with the 64-bit qorn.dll");
  const std::wstring exe = kSuite64 + L"\\zendrup64.exe";
  const std::wstring f = kForeign + L"\\";
  // Here shcore.dll is the third loadw and so has index 2, and the single loada can be read with
  // Line.
  const std::wstring actions = L"bits|loadw," + f + L"menushell.dll|loadw," + f +
                               L"BadHook.dll|loada," + f + L"OldToolbar.DLL|loadw," + f +
                               L"shcore.dll|setfilter,A|lock|setfilter,B|countwer|register|wercount";
  Say("a common process: its command line ends with the quoted zendrup64.exe");
  Say("no lorvin.dll beside it: the suite folder comes from HKLM InstallRoot, 32-bit view");
  std::printf("   > %s\n", Utf8(Quoted(exe)).c_str());
  // Started directly and not through StartWordProcessor: the command line is the quoted program
  // alone, without an argument, and no plug-in log is passed.
  const HostResult run = RunHost(exe, Quoted(exe), WithActions(actions));
  Expect("started and ended", "exit " + std::to_string(run.exitCode), run.started && run.exitCode == 0);
  const std::string bits = run.Line("bits: ");
  // The host prints its pointer width, 8 * 8 = 64, and the path of the loaded module, so a
  // qorn.dll taken from any other folder fails as well.
  Expect("a 64-bit process with the 64-bit qorn.dll", bits,
         SameTextNoCase(bits, "64 " + Utf8(kSuite64) + "\\qorn.dll"));
  const std::vector<std::string> loadw = run.Lines("loadw: ");
  auto at = [](const std::vector<std::string>& lines, size_t i) {
    return i < lines.size() ? lines[i] : std::string("<missing>");
  };
  Expect("LoadLibraryW menushell.dll (built-in name)", at(loadw, 0), at(loadw, 0).rfind("null", 0) == 0);
  Expect("LoadLibraryW BadHook.dll (registry list \"Common\")", at(loadw, 1),
         at(loadw, 1).rfind("null", 0) == 0);
  Expect("LoadLibraryA OldToolbar.DLL (INI file)", run.Line("loada: "),
         run.Line("loada: ").rfind("null", 0) == 0);
  Expect("LoadLibraryW shcore.dll: the system directory's (64-bit) copy", at(loadw, 2),
         SameTextNoCase(at(loadw, 2), "ok " + SystemFile("shcore.dll")));
  const std::vector<std::string> set = run.Lines("setfilter: ");
  Expect("filter locked; foreign code setting B is told", at(set, 1), at(set, 1) == "null");
  // The path is in the suite folder and not in x64 beside the tool, so this also checks that the
  // module found the suite through InstallRoot.
  const std::string handler = Utf8(kSuite) + "\\werhandler.dll";
  Expect("_qorn_RegisterWERHandler registers the same werhandler.dll", run.Line("wercount: "),
         SameTextNoCase(run.Line("wercount: "), "1 [" + handler + "]"));
  EndStep();
}

// ---- Windows on ARM64 -----------------------------------------------------

// The suite's ARM64 word processor: the ARM64 build of the host as dovra.exe,
// the ARM64 qorn.dll beside it, in an ARM64 process. What the module does
// there without diversions is judged; the rest is judged only once the
// loader's entry points can be diverted on ARM64.
void WordProcessorOnArm64(bool diversionsPending) {
  const std::wstring f = kForeign + L"\\";
  // Only one skinlib.dll is loaded here, so TrialHook has index 4 and not 5 as in the first start.
  const std::wstring actions =
      L"machine|bits|loadw," + f + L"menushell.dll|loadw," + f + L"BadHook.dll|loada," + f +
      L"OldToolbar.DLL|loadw," + f + L"shcore.dll|loadw," + f + L"v1234\\skinlib.dll|loadw," + f +
      L"TrialHook.dll|setfilter,A|lock|setfilter,B|register|term,7";
  BeginStep("14. The ARM64 word processor with the ARM64 qorn.dll, plug-in host mode");
  const HostResult run = StartWordProcessor(actions);
  Expect("started and ended", "exit " + std::to_string(run.exitCode), run.started && run.exitCode == 0);
  Expect("an ARM64 program with the ARM64 qorn.dll", run.Line("machine: "),
         run.Line("machine: ") == "ARM64, qorn.dll ARM64");
  const std::string bits = run.Line("bits: ");
  Expect("the qorn.dll of the suite folder, attached before main", bits,
         SameTextNoCase(bits, "64 " + Utf8(kSuite) + "\\qorn.dll"));

  // From here to the WerRet check the results are judged with or without pending diversions.
  Say("the plug-in host, on the debugger channel:");
  ExpectPluginHostMessages(run);
  Expect("onTamskTerm(7) reaches spellcheck", Visible(ReadText(kTermLog)),
         run.Line("term: ") == "called" && ReadText(kTermLog) == "spellcheck:7\n");
  const std::string werRet = GetValueText(kWerResultKey, L"WerRet");
  Expect("_qorn_RegisterWERHandler, and its WerRet", run.Line("register: ") + ", " + werRet,
         run.Line("register: ") == "done" && werRet == "REG_SZ \"0\"");

  const std::vector<std::string> loadw = run.Lines("loadw: ");
  auto at = [](const std::vector<std::string>& lines, size_t i) {
    return i < lines.size() ? lines[i] : std::string("<missing>");
  };
  const std::string trial = Utf8(f) + "TrialHook.dll";
  const std::string report = "qorn: would refuse " + trial + " (report only) in dovra.exe\r\n";
  // Looks only for the presence of the report, while step 7 also demands that it is the only one.
  const bool reported = Contains(run.debugStrings, report);
  const std::vector<std::string> set = run.Lines("setfilter: ");
  // One check held back with its result already worked out, so that the same list can be either
  // judged or merely shown.
  struct Row {
    std::string what, seen;
    bool ok;
  };
  const Row rows[] = {
      {"LoadLibraryW menushell.dll (built-in name)", at(loadw, 0), at(loadw, 0).rfind("null", 0) == 0},
      {"LoadLibraryW BadHook.dll (registry list \"Common\")", at(loadw, 1), at(loadw, 1).rfind("null", 0) == 0},
      {"LoadLibraryA OldToolbar.DLL (INI file)", run.Line("loada: "), run.Line("loada: ").rfind("null", 0) == 0},
      {"LoadLibraryW shcore.dll from another folder: the system directory's copy", at(loadw, 2),
       SameTextNoCase(at(loadw, 2), "ok " + SystemFile("shcore.dll"))},
      {"skinlib.dll of version 1.2.3.4 (pattern skinlib*1.2.3.4)", at(loadw, 3), at(loadw, 3).rfind("null", 0) == 0},
      {"TrialHook.dll loads and is reported (report-only list)", at(loadw, 4) + (reported ? ", reported" : ", no report"),
       SameTextNoCase(at(loadw, 4), "ok " + trial) && reported},
      {"filter locked; foreign code setting B is told", at(set, 1), at(set, 1) == "null"},
  };
  if (diversionsPending) {
    Say("the load filter and the filter lock need the loader's entry points and");
    Say("SetUnhandledExceptionFilter diverted; on ARM64 the interception library refuses");
    Say("every attach until its AArch64 planner comes in, so the module fails open: what");
    Say("these loads give is shown, not judged:");
  }
  for (const Row& row : rows) {
    if (diversionsPending) {
      // The row's ok is dropped here, so a load that went through unfiltered does not fail the
      // step.
      Show(row.what, row.seen);
    } else {
      Expect(row.what, row.seen, row.ok);
    }
  }
  EndStep();
}

}  // namespace

int main(int argc, char** argv) {
  bool cleanup = false, arm64 = false, diversionsPending = false;
  // The options may come in any order, and an unknown one is ignored without a message.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    cleanup = cleanup || arg == "--cleanup";
    arm64 = arm64 || arg == "--arm64";
    diversionsPending = diversionsPending || arg == "--diversions-pending";
  }
  if (arm64) {
    std::printf("\nqorn demo, ARM64: the word processor's ARM64 build with the ARM64 qorn.dll,\n"
                "in an arm64 prefix of Wine for arm64 under qemu\n");
    Deploy("13. Windows on ARM64: the same deployment in an arm64 prefix", false);
    WordProcessorOnArm64(diversionsPending);
  } else {
    std::printf("qorn demo: the word processor of the suite with qorn.dll, in this Wine prefix\n");
    // The four calls build on each other and must keep this order. A failed step does not stop the
    // rest, so a broken deployment shows up again in the steps after it.
    Deploy();
    FirstStart();
    SecondStart();
    CrashDumpTool64();
  }
  // Comes before the summary and does not depend on it, so a failed run is cleaned up too.
  if (cleanup) WipeDeployment();
  std::printf("\n");
  if (failedSteps.empty()) {
    std::printf("demo: every step behaved as expected\n");
    return 0;
  }
  for (const std::string& step : failedSteps) std::printf("demo: FAILED step %s\n", step.c_str());
  return 1;
}
