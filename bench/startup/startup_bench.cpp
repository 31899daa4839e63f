// Process start-up with and without qorn.dll, timed from a driver process
// that starts hosts one after another with CreateProcess: wall time from
// the call until the host has ended. The variants alternate round by round
// so that the machine's drift falls on all of them alike.
//
// Layout, made afresh in %TEMP% from the build's files:
//   plain\host.exe              bound to nothing more
//   empty\host.exe, qorn.dll    bound to a DLL that does nothing
//   qorn\host.exe, qorn.dll     bound to the module; qorn.ini beside it
//   floor\host.exe, qorn.dll    bound to a DLL that does the system work of
//                               the module's start-up alone (its floor), in
//                               the forms of forms.txt beside it
//   load_host.exe               loads one DLL and reports how long it took
//   steps_host.exe              the module's start-up step by step
//   floor_host.exe              its floor step by step
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_registry.h"
#include "harness.h"
#include "settings/protection_settings.h"

namespace {

constexpr int kIniLines = 1000;

std::wstring Folder(const std::wstring& path) {
  return path.substr(0, path.find_last_of(L"\\/"));
}

std::wstring OwnFolder() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return Folder(path);
}

long long FileBytes(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return -1;
  return (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

bool Copy(const std::wstring& from, const std::wstring& to) {
  return CopyFileW(from.c_str(), to.c_str(), FALSE) != 0;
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

// The extension part, which a host of this name reads: blocked names and a
// few name-and-version patterns.
std::string IniText() {
  std::string text = ";extension\r\n";
  for (int i = 1; i < kIniLines; ++i) {
    text += "benchblocked" + std::to_string(i);
    if (i % 100 == 0) text += "*1.2.3." + std::to_string(i);
    text += "\r\n";
  }
  return text;
}


struct Run {
  double wallNs = 0;
  DWORD exitCode = ~0u;
  bool started = false;
};

Run Start(const std::wstring& exe, const std::wstring& args) {
  Run run;
  std::wstring commandLine = L"\"" + exe + L"\"" + (args.empty() ? L"" : L" " + args);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const double start = bench::NowNs();
  if (!CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      Folder(exe).c_str(), &si, &pi)) {
    return run;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  run.wallNs = bench::NowNs() - start;
  run.started = true;
  GetExitCodeProcess(pi.hProcess, &run.exitCode);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return run;
}

struct Variant {
  std::wstring exe;
  std::wstring args;
  const std::wstring* iniFolder;  // null: no qornpath
  std::vector<double> samples;    // ns
  bool failed = false;
};

// `rounds` rounds, each starting every variant once, in an order that
// rotates from round to round. `fromExitCode`: the sample is the time the
// host itself reported, not the wall time.
void RunRounds(std::vector<Variant*> variants, int rounds, int warmup, bool fromExitCode) {
  const int n = static_cast<int>(variants.size());
  for (int round = -warmup; round < rounds; ++round) {
    for (int k = 0; k < n; ++k) {
      Variant& v = *variants[(k + (round + warmup)) % n];
      SetIniFolder(v.iniFolder);
      const Run run = Start(v.exe, v.args);
      if (!run.started || (fromExitCode ? run.exitCode == 0 : run.exitCode != 0)) {
        v.failed = true;
        continue;
      }
      if (round >= 0) v.samples.push_back(fromExitCode ? run.exitCode * 100.0 : run.wallNs);
    }
  }
  SetIniFolder(nullptr);
}

std::vector<double> InMs(const std::vector<double>& ns) {
  std::vector<double> out;
  for (double v : ns) out.push_back(v / 1e6);
  return out;
}
std::vector<double> InUs(const std::vector<double>& ns) {
  std::vector<double> out;
  for (double v : ns) out.push_back(v / 1e3);
  return out;
}

// The floor DLL against the empty DLL, and the module against the floor DLL.
void ReportFloor(bench::Figure f, const char* floorName, const char* emptyBaseline,
                 const char* beyondName, const char* floorBaseline,
                 const std::vector<double>& module, const std::vector<double>& floor,
                 const std::vector<double>& empty) {
  f.target = 0;
  f.name = floorName;
  f.baseline = emptyBaseline;
  bench::Report(f, bench::PairOf(floor, empty));
  f.name = beyondName;
  f.baseline = floorBaseline;
  bench::Report(f, bench::PairOf(module, floor));
}

// A step host's lines ("nanoseconds<TAB>step"), appended to the figure of
// each step, in the order the module takes them.
struct StepTimes {
  std::vector<std::string> order;
  std::vector<std::vector<double>> samples;  // us
};

void ReadSteps(const std::wstring& path, bool keep, StepTimes& times) {
  FILE* in = _wfopen(path.c_str(), L"rb");
  if (in == nullptr) return;
  char line[512];
  for (std::size_t step = 0; std::fgets(line, sizeof line, in) != nullptr; ++step) {
    char* tab = std::strchr(line, '\t');
    if (tab == nullptr) continue;
    std::string name(tab + 1);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    if (step == times.order.size()) {
      times.order.push_back(name);
      times.samples.emplace_back();
    }
    if (keep && step < times.order.size() && times.order[step] == name) {
      times.samples[step].push_back(std::strtod(line, nullptr) / 1e3);
    }
  }
  std::fclose(in);
}

// `rounds` runs of the steps host, and as many of the floor host (the same
// steps' system work alone, without the module) alternating with them; one
// figure per step for each, in microseconds. The floor host does each
// diversion in the form the steps host's run reported for it.
void StartUpSteps(const std::wstring& root, const std::wstring& iniFolder) {
  const std::wstring out = root + L"\\steps.txt", floorOut = root + L"\\floor.txt";
  const std::wstring forms = root + L"\\forms.txt";
  StepTimes steps, floor;
  SetIniFolder(&iniFolder);
  for (int round = -2; round < 41; ++round) {
    for (int side = 0; side < 2; ++side) {
      // Steps first in even rounds, the floor first in odd ones; the
      // floor's first run waits for the forms of a steps run.
      const bool stepsSide = (side == 0) == (round % 2 == 0) || round == -2;
      const std::wstring& file = stepsSide ? out : floorOut;
      DeleteFileW(file.c_str());
      const std::wstring exe = root + (stepsSide ? L"\\steps_host.exe" : L"\\floor_host.exe");
      const Run run = Start(exe, L"\"" + file + L"\" \"" + forms + L"\"");
      if (!run.started || run.exitCode != 0) continue;
      ReadSteps(file, round >= 0, stepsSide ? steps : floor);
    }
  }
  SetIniFolder(nullptr);
  if (steps.order.empty()) {
    bench::Note("startup: the steps host reported nothing");
    return;
  }
  for (std::size_t step = 0; step < steps.order.size(); ++step) {
    bench::ReportValue(4, "start-up step: " + steps.order[step], bench::Summarise(steps.samples[step]),
                       "us");
  }
  for (std::size_t step = 0; step < floor.order.size(); ++step) {
    bench::ReportValue(4, "start-up floor: " + floor.order[step], bench::Summarise(floor.samples[step]),
                       "us");
  }
}

}  // namespace

int main() {
  const std::wstring bin = OwnFolder();
  const std::wstring support = bin + L"\\benchsupport";
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring root = std::wstring(temp) + L"qorn_bench_startup";
  const std::wstring plain = root + L"\\plain", empty = root + L"\\empty", qorn = root + L"\\qorn";
  const std::wstring floorDir = root + L"\\floor";
  for (const std::wstring& dir : {root, plain, empty, qorn, floorDir}) CreateDirectoryW(dir.c_str(), nullptr);

  const bool laidOut = Copy(support + L"\\startup_host_plain.exe", plain + L"\\host.exe") &&
                       Copy(support + L"\\startup_host_bound.exe", empty + L"\\host.exe") &&
                       Copy(support + L"\\empty\\qorn.dll", empty + L"\\qorn.dll") &&
                       Copy(support + L"\\startup_host_bound.exe", qorn + L"\\host.exe") &&
                       Copy(bin + L"\\qorn.dll", qorn + L"\\qorn.dll") &&
                       Copy(support + L"\\startup_load_host.exe", root + L"\\load_host.exe") &&
                       Copy(support + L"\\startup_steps_host.exe", root + L"\\steps_host.exe") &&
                       Copy(support + L"\\startup_floor_host.exe", root + L"\\floor_host.exe") &&
                       Copy(support + L"\\startup_host_bound.exe", floorDir + L"\\host.exe") &&
                       Copy(support + L"\\floor\\qorn.dll", floorDir + L"\\qorn.dll") &&
                       WriteText(qorn + L"\\qorn.ini", IniText());
  if (!laidOut) {
    bench::Note("startup: cannot lay out the hosts in " + std::string(root.begin(), root.end()));
    return 0;
  }

  const std::wstring& iniFolder = qorn;
  // The forms the module's diversions take here, for the floor DLL.
  SetIniFolder(&iniFolder);
  const std::wstring forms = root + L"\\forms.txt";
  Start(root + L"\\steps_host.exe", L"\"" + root + L"\\steps.txt\" \"" + forms + L"\"");
  SetIniFolder(nullptr);
  if (!Copy(forms, floorDir + L"\\forms.txt")) bench::Note("startup: the steps host named no forms");
  Variant none{plain + L"\\host.exe", L"", nullptr, {}};
  Variant bare{empty + L"\\host.exe", L"", nullptr, {}};
  Variant module{qorn + L"\\host.exe", L"", nullptr, {}};
  Variant moduleIni{qorn + L"\\host.exe", L"", &iniFolder, {}};
  Variant floorIni{floorDir + L"\\host.exe", L"", &iniFolder, {}};
  RunRounds({&none, &bare, &module, &moduleIni, &floorIni}, 151, 3, false);

  bench::Figure f;
  f.group = 4;
  f.unit = "ms";
  f.sense = "at_most";
  if (module.failed || moduleIni.failed || bare.failed || none.failed) {
    bench::Note("startup: a host failed to start; is qorn.dll's binding export in place?");
  }
  if (!module.failed && !bare.failed) {
    f.name = "start-up, host bound to qorn.dll";
    f.target = 1.02;
    f.baseline = "same host bound to an empty DLL with the same export";
    bench::Report(f, bench::PairOf(InMs(module.samples), InMs(bare.samples)));
  }
  if (!moduleIni.failed && !bare.failed) {
    f.name = "start-up, host bound to qorn.dll, 1,000-line INI";
    f.target = 1.02;
    f.baseline = "same host bound to an empty DLL with the same export";
    bench::Report(f, bench::PairOf(InMs(moduleIni.samples), InMs(bare.samples)));
  }
  if (!floorIni.failed && !bare.failed && !moduleIni.failed) {
    ReportFloor(f, "start-up, host bound to the floor DLL (the module's system work alone), 1,000-line INI",
                "same host bound to an empty DLL with the same export",
                "start-up, host bound to qorn.dll, 1,000-line INI, beyond its floor",
                "same host bound to the floor DLL", InMs(moduleIni.samples), InMs(floorIni.samples),
                InMs(bare.samples));
  }
  if (!bare.failed && !none.failed) {
    f.name = "start-up, host bound to an empty DLL";
    f.target = 0;
    f.baseline = "same host bound to no DLL";
    bench::Report(f, bench::PairOf(InMs(bare.samples), InMs(none.samples)));
  }

  // The module's own start-up inside LoadLibraryW: settings with the INI
  // file, ten diversions, DllMain; against the empty DLL's load.
  Variant loadModule{root + L"\\load_host.exe", L"\"" + qorn + L"\\qorn.dll\"", &iniFolder, {}};
  Variant loadEmpty{root + L"\\load_host.exe", L"\"" + empty + L"\\qorn.dll\"", nullptr, {}};
  Variant loadFloor{root + L"\\load_host.exe", L"\"" + floorDir + L"\\qorn.dll\"", &iniFolder, {}};
  RunRounds({&loadModule, &loadEmpty, &loadFloor}, 41, 2, true);
  if (!loadModule.failed && !loadEmpty.failed) {
    f.name = "module start-up in LoadLibraryW, 1,000-line INI";
    f.target = 1.5;
    f.unit = "us";
    f.baseline = "LoadLibraryW of the empty DLL";
    bench::Report(f, bench::PairOf(InUs(loadModule.samples), InUs(loadEmpty.samples)));
  } else {
    bench::Note("startup: LoadLibraryW of a copy of qorn.dll or of the empty DLL failed");
  }
  if (!loadFloor.failed && !loadEmpty.failed && !loadModule.failed) {
    ReportFloor(f, "floor of the module's start-up: LoadLibraryW of the floor DLL, 1,000-line INI",
                "LoadLibraryW of the empty DLL",
                "module start-up in LoadLibraryW, 1,000-line INI, beyond its floor",
                "LoadLibraryW of the floor DLL", InUs(loadModule.samples), InUs(loadFloor.samples),
                InUs(loadEmpty.samples));
  }

  // Where it goes: each step of the module's start-up, timed as it runs in
  // a process of its own, with the same INI file; beside it, its floor.
  StartUpSteps(root, iniFolder);

  // What the load leaves in memory: the growth of the working set across
  // the same loads.
  Variant wsModule{root + L"\\load_host.exe", L"\"" + qorn + L"\\qorn.dll\" ws", &iniFolder, {}};
  Variant wsEmpty{root + L"\\load_host.exe", L"\"" + empty + L"\\qorn.dll\" ws", nullptr, {}};
  RunRounds({&wsModule, &wsEmpty}, 21, 1, true);
  if (!wsModule.failed && !wsEmpty.failed) {
    const auto kib = [](const std::vector<double>& samples) {
      std::vector<double> out;
      for (double v : samples) out.push_back(v / 100);  // RunRounds scaled the exit code to 100 ns
      return out;
    };
    f.name = "working set that loading the DLL adds, 1,000-line INI";
    f.target = 0;
    f.unit = "KiB";
    f.baseline = "the same for the empty DLL";
    bench::Report(f, bench::PairOf(kib(wsModule.samples), kib(wsEmpty.samples)));
  }

  // Its first part: the image mapped and relocated, nothing bound or run.
  Variant mapModule{root + L"\\load_host.exe", L"\"" + qorn + L"\\qorn.dll\" map", nullptr, {}};
  Variant mapEmpty{root + L"\\load_host.exe", L"\"" + empty + L"\\qorn.dll\" map", nullptr, {}};
  RunRounds({&mapModule, &mapEmpty}, 41, 2, true);
  if (!mapModule.failed && !mapEmpty.failed) {
    f.name = "start-up part: image mapping and relocation (nothing bound or run)";
    f.target = 0;
    f.unit = "us";
    f.baseline = "the same for the empty DLL";
    bench::Report(f, bench::PairOf(InUs(mapModule.samples), InUs(mapEmpty.samples)));
  }

  // Where the module's own start-up goes: the settings built in this
  // process, as an extension process of the suite reads them.
  {
    // Third side: no INI file, then the file's bytes read the plainest way
    // (open, one read, close), which is what the INI file costs at the least.
    const std::wstring iniPath = iniFolder + L"\\qorn.ini";
    const auto readBytes = [&] {
      const HANDLE file = CreateFileW(iniPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (file == INVALID_HANDLE_VALUE) return;
      static char buffer[64 * 1024];
      DWORD read = 0;
      ReadFile(file, buffer, sizeof buffer, &read, nullptr);
      CloseHandle(file);
    };
    std::vector<double> withIni, without, withoutAndRead;
    for (int i = 0; i < 63; ++i) {
      const int side = i % 3;
      SetIniFolder(side == 0 ? &iniFolder : nullptr);
      const double start = bench::NowNs();
      {
        ProtectionSettings settings(false);
        if (side == 0 && settings.blockedNames.size() < 900) {
          bench::Note("startup: the settings did not read the 1,000-line INI file");
        }
      }
      if (side == 2) readBytes();
      if (i >= 3) (side == 0 ? withIni : side == 1 ? without : withoutAndRead)
                      .push_back((bench::NowNs() - start) / 1e3);
    }
    SetIniFolder(nullptr);
    f.name = "settings construction and release, 1,000-line INI";
    f.target = 2;
    f.baseline = "settings construction and release, no INI file";
    bench::Report(f, bench::PairOf(withIni, without));
    f.name = "settings construction and release, 1,000-line INI, beyond reading its bytes";
    f.target = 0;
    f.baseline = "settings with no INI file, then the same file opened, read and closed";
    bench::Report(f, bench::PairOf(withIni, withoutAndRead));
  }

  bench::Stats size;
  size.samples = 1;
  size.median = static_cast<double>(FileBytes(bin + L"\\qorn.dll")) / 1024;
  bench::ReportValue(4, "size of qorn.dll", size, "KiB");
  size.median = static_cast<double>(FileBytes(support + L"\\empty\\qorn.dll")) / 1024;
  bench::ReportValue(4, "size of the empty DLL", size, "KiB");
  return 0;
}
