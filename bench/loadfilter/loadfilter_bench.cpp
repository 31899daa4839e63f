// What the load filter costs a load request, in a process bound to qorn.dll
// at load time as every process of the suite is: the public (diverted) entry
// point against the trampoline through which the filter reaches the entry's
// own code, with the same arguments, in the same process.
//
// The entries of this platform's loader have the hot-patch form: diverted,
// the entry is a short jump back into its padding, where a long jump leads to
// the replacement, and the entry's own code goes on two bytes in. Those two
// bytes in are the trampoline.
//
// The settings are read once per process, so the growth with the number of
// blocked names and of matching patterns is measured in child processes of
// this program, each started with an INI file of its own.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "bench_registry.h"
#include "harness.h"
#include "loadfilter/loader_entries.h"

extern "C" __declspec(dllimport) void __stdcall _force_link_qorn(void);

namespace {

constexpr wchar_t kBlocked[] = L"menushell.dll";  // the built-in blocked name

FARPROC Entry(const wchar_t* module, const char* name) {
  const HMODULE m = GetModuleHandleW(module);
  return m ? GetProcAddress(m, name) : nullptr;
}

// The 64-bit entries open with an eight-byte no-op (lea rsp, [rsp+0]) in
// place of the two-byte one: diverted, its first two bytes are the short
// jump, and the entry's own code goes on eight bytes in.
FARPROC Trampoline(FARPROC entry) {
  const auto* p = reinterpret_cast<const unsigned char*>(entry);
  if (p == nullptr || p[0] != 0xEB || p[1] != 0xF9 || p[-5] != 0xE9) return nullptr;
#ifdef _WIN64
  static const unsigned char kRestOfNop[6] = {0xA4, 0x24, 0x00, 0x00, 0x00, 0x00};
  if (std::memcmp(p + 2, kRestOfNop, sizeof kRestOfNop) != 0) return nullptr;
  return reinterpret_cast<FARPROC>(const_cast<unsigned char*>(p + 8));
#else
  return reinterpret_cast<FARPROC>(const_cast<unsigned char*>(p + 2));
#endif
}

template <class Fn>
Fn As(FARPROC f) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(f));
}

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

volatile HMODULE sink;

// Candidate and baseline must both succeed before they are timed, or the
// figure would compare a failure with a load.
template <class C, class B>
void Measure(const bench::Figure& f, C&& candidate, B&& baseline, int samples = 101) {
  // Short samples, many of them: the pairs then sit close together in time.
  const int inner = std::max(bench::Calibrate(candidate, 5e5), bench::Calibrate(baseline, 5e5));
  bench::Report(f, bench::Compare(candidate, baseline, samples, inner));
}

bench::Figure Overhead(int group, const std::string& name, double target = 1.05) {
  bench::Figure f;
  f.group = group;
  f.name = name;
  f.target = target;
  f.sense = "at_most";
  f.baseline = "the trampoline (real entry), same arguments, same process";
  return f;
}

// Figure 1: an already-loaded DLL by its ordinary name through each of the
// eight entries, against the entry's own trampoline: what that one diversion
// adds. The whole request against the unfiltered load is bench_load_request's.
void FilterOverhead() {
  std::string missing;
  for (const wchar_t* module : {L"kernel32.dll", L"kernelbase.dll"}) {
    const std::string moduleName = module[6] == L'3' ? "kernel32" : "Kernelbase";
    for (const char* function :
         {"LoadLibraryA", "LoadLibraryW", "LoadLibraryExA", "LoadLibraryExW"}) {
      const FARPROC entry = Entry(module, function);
      const FARPROC real = Trampoline(entry);
      if (real == nullptr) {
        missing += (missing.empty() ? "" : ", ") + moduleName + " " + function;
        continue;
      }
      const std::string fn = moduleName + " " + function;
      bench::Figure own = Overhead(1, fn + ", loaded DLL by name: this diversion", 1.01);
      const std::string form = function;
      if (form == "LoadLibraryA") {
        Measure(own, [&] { sink = As<LoadAFn>(entry)(kTargetA); },
                [&] { sink = As<LoadAFn>(real)(kTargetA); });
      } else if (form == "LoadLibraryW") {
        Measure(own, [&] { sink = As<LoadWFn>(entry)(kTarget); },
                [&] { sink = As<LoadWFn>(real)(kTarget); });
      } else if (form == "LoadLibraryExA") {
        Measure(own, [&] { sink = As<LoadExAFn>(entry)(kTargetA, nullptr, 0); },
                [&] { sink = As<LoadExAFn>(real)(kTargetA, nullptr, 0); });
      } else {
        Measure(own, [&] { sink = As<LoadExWFn>(entry)(kTarget, nullptr, 0); },
                [&] { sink = As<LoadExWFn>(real)(kTarget, nullptr, 0); });
      }
    }
  }
  if (!missing.empty()) {
    bench::Note("loadfilter: not diverted in the hot-patch form, no figure of its own: " + missing);
  }
}

// Figure 2: a refused request against a passed-on one, both filtered.
void RefusalCost() {
  const LoadWFn load = As<LoadWFn>(Entry(L"kernel32.dll", "LoadLibraryW"));
  if (load(kBlocked) != nullptr) {
    bench::Note("loadfilter: menushell.dll was not refused; no refusal figure");
    return;
  }
  bench::Figure f;
  f.group = 2;
  f.name = "refused load (blocked name), kernel32 LoadLibraryW";
  f.target = 0.05;
  f.sense = "at_most";
  f.baseline = "filtered pass-through load of a loaded DLL, same entry";
  Measure(f, [&] { sink = load(kBlocked); }, [&] { sink = load(kTarget); });
}

// Figure 3 measures one decision: Kernelbase's LoadLibraryExW, the fullest
// form, against its trampoline, the unfiltered load.
struct OneDecision {
  LoadExWFn filtered = nullptr;
  LoadExWFn unfiltered = nullptr;
  bool ok() const { return filtered && unfiltered; }
};
OneDecision KernelbaseExW() {
  const FARPROC entry = Entry(L"kernelbase.dll", "LoadLibraryExW");
  return {As<LoadExWFn>(entry), As<LoadExWFn>(Trampoline(entry))};
}
bench::Figure Growth(const std::string& name) {
  bench::Figure f = Overhead(3, name, 0);
  f.baseline = "the unfiltered load (its trampoline), same process";
  return f;
}

// Figure 3, path length: the same loaded DLL by full paths of 20 to 259
// units, padded with ".\" (and one "x\..\" for odd lengths) that the loader
// folds away.
void PathLength() {
  const OneDecision load = KernelbaseExW();
  if (!load.ok()) return;
  const std::wstring dir = L"C:\\qb\\";
  const std::wstring file = L"pathtarget.dll";
  CreateDirectoryW(L"C:\\qb", nullptr);
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring source = self;
  source = source.substr(0, source.find_last_of(L'\\') + 1) + kTarget;
  if (!CopyFileW(source.c_str(), (dir + file).c_str(), FALSE)) {
    bench::Note("loadfilter: cannot copy the target DLL to C:\\qb; no path-length figures");
    return;
  }
  for (std::size_t length : {20u, 60u, 140u, 259u}) {
    std::size_t pad = length - (dir.size() + file.size());
    std::wstring path = dir;
    if (pad % 2) {
      path += L"x\\..\\";
      pad -= 5;
    }
    for (std::size_t i = 0; i < pad / 2; ++i) path += L".\\";
    path += file;
    if (load.unfiltered(path.c_str(), nullptr, 0) == nullptr) {
      bench::Note("loadfilter: the loader refused a path of " + std::to_string(path.size()) +
                  " units");
      continue;
    }
    Measure(Growth("Kernelbase LoadLibraryExW, full path of " + std::to_string(path.size()) +
                   " units"),
            [&] { sink = load.filtered(path.c_str(), nullptr, 0); },
            [&] { sink = load.unfiltered(path.c_str(), nullptr, 0); });
  }
}

// In a child: the overhead for the settings this process was started with.
void ChildOverhead(const std::string& what) {
  const OneDecision load = KernelbaseExW();
  if (!load.ok()) return;
  if (load.filtered(kTarget, nullptr, 0) == nullptr) {
    bench::Note("loadfilter: " + what + ": the target was refused");
    return;
  }
  Measure(Growth("Kernelbase LoadLibraryExW, loaded DLL by name, " + what),
          [&] { sink = load.filtered(kTarget, nullptr, 0); },
          [&] { sink = load.unfiltered(kTarget, nullptr, 0); }, 61);
}


// In a child started with "reportrefusals" = "1" and kReportedNames blocked
// names: what a refusal costs that writes its report on the debugger channel
// (no debugger attached), and one whose name has used up its reports, each
// against a filtered pass-through load. A name is reported 16 times, so each
// sample is the 16 reported refusals of a fresh name.
constexpr int kReportedNames = 120;
void ReportCost() {
  const LoadWFn load = As<LoadWFn>(Entry(L"kernel32.dll", "LoadLibraryW"));
  if (load(kTarget) == nullptr || load(L"reported0000.dll") != nullptr) {
    bench::Note("loadfilter: reports: the child's settings did not take; no figures");
    return;
  }
  const auto passOn = [&] { sink = load(kTarget); };
  for (int i = 0; i < 1000; ++i) passOn();
  bench::Samples reported;
  wchar_t name[32];
  for (int n = 1; n < kReportedNames; ++n) {
    std::swprintf(name, 32, L"reported%04d.dll", n);
    const auto refuse = [&] { sink = load(name); };
    reported.candidate.push_back(bench::Sample(refuse, 16));
    reported.baseline.push_back(bench::Sample(passOn, 16));
  }
  bench::Figure f;
  f.group = 2;
  f.name = "refused load, reported on the debugger channel, kernel32 LoadLibraryW";
  f.sense = "at_most";
  f.baseline = "filtered pass-through load of a loaded DLL, same entry, same process";
  bench::Report(f, bench::PairOf(reported.candidate, reported.baseline));
  // reported0000.dll has used up its reports above: counted, not written.
  for (int i = 0; i < 20; ++i) sink = load(L"reported0000.dll");
  bench::Figure quiet = f;
  quiet.name = "refused load, its reports used up (reports on), kernel32 LoadLibraryW";
  Measure(quiet, [&] { sink = load(L"reported0000.dll"); }, passOn);
}

void SetReportSwitch(bool on) {
  HKEY key;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Dravelin\\Tolvane\\6.0\\Common", 0, nullptr,
                      0, KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return;
  }
  if (on) {
    RegSetValueExW(key, L"reportrefusals", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"1"),
                   2 * sizeof(wchar_t));
  } else {
    RegDeleteValueW(key, L"reportrefusals");
  }
  RegCloseKey(key);
}

bool WriteText(const std::wstring& path, const std::string& text) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD n = 0;
  const bool ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) &&
                  n == text.size();
  CloseHandle(file);
  return ok;
}

// Starts this program again with `args`, settings from `iniText`; its
// figures go to the same standard output.
void RunChild(const std::wstring& name, const std::string& iniText, const std::wstring& args) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring root = std::wstring(temp) + L"qorn_bench_loadfilter";
  const std::wstring folder = root + L"\\" + name;
  CreateDirectoryW(root.c_str(), nullptr);
  CreateDirectoryW(folder.c_str(), nullptr);
  if (!WriteText(folder + L"\\qorn.ini", iniText)) {
    bench::Note("loadfilter: cannot write " + Narrow(folder) + "\\qorn.ini");
    return;
  }
  SetIniFolder(&folder);
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring commandLine = L"\"" + std::wstring(self) + L"\" " + args;
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  SetHandleInformation(out, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = out;
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  std::fflush(stdout);
  if (CreateProcessW(self, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                     &pi)) {
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  } else {
    bench::Note("loadfilter: cannot start a child for " + Narrow(name));
  }
  SetIniFolder(nullptr);
}

// The extension part of the file: this program is an extension process.
std::string NamesIni(int count) {
  std::string text = ";extension\r\n";
  char line[32];
  for (int i = 0; i < count; ++i) {
    std::snprintf(line, sizeof line, "blocked%06d\r\n", i);
    text += line;
  }
  return text;
}

// Patterns whose name part matches the target's base name and whose version
// part does not match its 1.2.3.4: each reads the version, none refuses.
std::string PatternsIni(int count) {
  std::string text = ";extension\r\n";
  char line[48];
  for (int i = 0; i < count; ++i) {
    std::snprintf(line, sizeof line, "loadtarget*9.9.9.%d\r\n", i);
    text += line;
  }
  return text;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  _force_link_qorn();
  if (LoadLibraryW(kTarget) == nullptr) {
    bench::Note("loadfilter: cannot load loadtarget.dll; no figures");
    return 0;
  }
  if (argc == 3) {
    const int count = static_cast<int>(std::wcstol(argv[2], nullptr, 10));
    const std::string counted = std::to_string(count);
    if (std::wcscmp(argv[1], L"--names") == 0) {
      ChildOverhead(counted + " blocked names");
    } else if (std::wcscmp(argv[1], L"--reports") == 0) {
      ReportCost();
    } else if (std::wcscmp(argv[1], L"--patterns") == 0) {
      ChildOverhead(counted + (count == 1 ? " matching pattern" : " matching patterns"));
    }
    return 0;
  }
  // The loader's first thousands of calls run slower (caches, lazy set-up):
  // none of that belongs to the first figure.
  for (int i = 0; i < 20000; ++i) sink = LoadLibraryW(kTarget);
  FilterOverhead();
  RefusalCost();
  PathLength();
  for (int count : {10, 1000, 100000}) {
    RunChild(L"names" + std::to_wstring(count), NamesIni(count),
             L"--names " + std::to_wstring(count));
  }
  for (int count : {1, 10, 100}) {
    RunChild(L"patterns" + std::to_wstring(count), PatternsIni(count),
             L"--patterns " + std::to_wstring(count));
  }
  std::string reportedIni = ";extension\r\n";
  for (int n = 0; n < kReportedNames; ++n) {
    char line[32];
    std::snprintf(line, sizeof line, "reported%04d\r\n", n);
    reportedIni += line;
  }
  SetReportSwitch(true);
  RunChild(L"reports", reportedIni, L"--reports 1");
  SetReportSwitch(false);
  return 0;
}
