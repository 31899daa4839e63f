// What the load filter's step at the mapping of an image costs, in processes
// bound to qorn.dll as every process of the suite is: the step attached
// against the same process with the step switched off ("disableimagefilter"
// = "1"), everything else alike. The step diverts ntdll's NtMapViewOfSection
// for the whole process, so the two sides are two child processes of this
// program, started in alternation; each round's pair is one sample.
//
//   a new DLL's first load: LoadLibraryW of a DLL this process never had
//     (a fresh copy each time), which maps its image: the step decides it;
//   MapViewOfFile and UnmapViewOfFile of a data file: the step's one query
//     that tells a data view from an image;
//   LoadLibraryW of a DLL already loaded: nothing is mapped, so the step
//     never runs; the figure must not move.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "harness.h"

extern "C" __declspec(dllimport) void __stdcall _force_link_qorn(void);

namespace {

constexpr wchar_t kTarget[] = L"loadtarget.dll";
constexpr int kFreshDlls = 60;
// Whole processes differ by about as much as the step costs: forty pairs
// bring the median of their ratios within about half a per cent.
constexpr int kRounds = 40;
constexpr DWORD kDataBytes = 1 << 20;

std::string Narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

std::wstring FreshDll(const std::wstring& folder, int i) {
  return folder + L"\\fresh" + std::to_wstring(i) + L".dll";
}

double Median(std::vector<double> values) { return bench::Summarise(std::move(values)).median; }

// One child's figures: per operation, in nanoseconds.
struct ChildFigures {
  double firstLoad = 0;
  double mapData = 0;
  double loadedAgain = 0;
};

ChildFigures Measure(const std::wstring& folder) {
  ChildFigures f;
  std::vector<double> loads;
  for (int i = 0; i < kFreshDlls; ++i) {
    const std::wstring path = FreshDll(folder, i);
    const double start = bench::NowNs();
    const HMODULE module = LoadLibraryW(path.c_str());
    const double took = bench::NowNs() - start;
    if (module == nullptr) return ChildFigures();
    FreeLibrary(module);
    loads.push_back(took);
  }
  f.firstLoad = Median(loads);

  const std::wstring data = folder + L"\\data.bin";
  const HANDLE file = CreateFileW(data.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  const HANDLE mapping =
      file != INVALID_HANDLE_VALUE ? CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr)
                                   : nullptr;
  if (mapping == nullptr) return ChildFigures();
  auto mapUnmap = [&] {
    void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    if (view) UnmapViewOfFile(view);
  };
  std::vector<double> maps;
  for (int i = 0; i < 3; ++i) bench::Sample(mapUnmap, 200);
  for (int i = 0; i < 15; ++i) maps.push_back(bench::Sample(mapUnmap, 200));
  f.mapData = Median(maps);
  CloseHandle(mapping);
  CloseHandle(file);

  const HMODULE held = LoadLibraryW(kTarget);
  if (held == nullptr) return ChildFigures();
  auto loadAgain = [] { FreeLibrary(LoadLibraryW(kTarget)); };
  std::vector<double> again;
  for (int i = 0; i < 3; ++i) bench::Sample(loadAgain, 2000);
  for (int i = 0; i < 15; ++i) again.push_back(bench::Sample(loadAgain, 2000));
  f.loadedAgain = Median(again);
  FreeLibrary(held);
  return f;
}

void SetImageFilterSwitch(bool off) {
  HKEY key;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Dravelin\\Tolvane\\6.0\\Common", 0, nullptr,
                      0, KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return;
  }
  if (off) {
    RegSetValueExW(key, L"disableimagefilter", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"1"),
                   2 * sizeof(wchar_t));
  } else {
    RegDeleteValueW(key, L"disableimagefilter");
  }
  RegCloseKey(key);
}

// Starts this program as a child measuring in `folder`, with the step on or
// off; false when it gave no figures.
bool RunChild(const std::wstring& folder, bool stepOff, ChildFigures& figures) {
  SetImageFilterSwitch(stepOff);
  const std::wstring result = folder + (stepOff ? L"\\off.txt" : L"\\on.txt");
  DeleteFileW(result.c_str());
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring commandLine =
      L"\"" + std::wstring(self) + L"\" --child \"" + folder + L"\" \"" + result + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const bool started = CreateProcessW(self, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                      nullptr, &si, &pi);
  if (started) {
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  SetImageFilterSwitch(false);
  if (!started) return false;
  FILE* in = _wfopen(result.c_str(), L"r");
  if (in == nullptr) return false;
  const bool read = std::fscanf(in, "%lf %lf %lf", &figures.firstLoad, &figures.mapData,
                                &figures.loadedAgain) == 3;
  std::fclose(in);
  return read && figures.firstLoad > 0;
}

int Child(const std::wstring& folder, const std::wstring& result) {
  const ChildFigures f = Measure(folder);
  FILE* out = _wfopen(result.c_str(), L"w");
  if (out == nullptr) return 1;
  std::fprintf(out, "%.1f %.1f %.1f\n", f.firstLoad, f.mapData, f.loadedAgain);
  std::fclose(out);
  return 0;
}

bool Prepare(const std::wstring& folder) {
  CreateDirectoryW(folder.c_str(), nullptr);
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring bin(self);
  bin = bin.substr(0, bin.rfind(L'\\'));
  for (int i = 0; i < kFreshDlls; ++i) {
    if (!CopyFileW((bin + L"\\" + kTarget).c_str(), FreshDll(folder, i).c_str(), FALSE)) return false;
  }
  const HANDLE file = CreateFileW((folder + L"\\data.bin").c_str(), GENERIC_WRITE, 0, nullptr,
                                  CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  std::vector<char> bytes(kDataBytes, 'q');
  DWORD written = 0;
  const bool ok = WriteFile(file, bytes.data(), kDataBytes, &written, nullptr) && written == kDataBytes;
  CloseHandle(file);
  return ok;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  _force_link_qorn();
  if (argc == 4 && std::wcscmp(argv[1], L"--child") == 0) return Child(argv[2], argv[3]);

  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring folder = std::wstring(temp) + L"qorn_bench_image_mapping";
  if (!Prepare(folder)) {
    bench::Note("image mapping: cannot prepare " + Narrow(folder) + "; no figures");
    return 0;
  }
  std::vector<double> firstOn, firstOff, mapOn, mapOff, againOn, againOff;
  for (int round = 0; round < kRounds + 1; ++round) {
    ChildFigures on;
    ChildFigures off;
    // Which side runs first alternates; the first round warms the files.
    const bool onFirst = round % 2 == 0;
    const bool good = onFirst ? RunChild(folder, false, on) && RunChild(folder, true, off)
                              : RunChild(folder, true, off) && RunChild(folder, false, on);
    if (!good) {
      bench::Note("image mapping: a child gave no figures; none reported");
      return 0;
    }
    if (round == 0) continue;
    firstOn.push_back(on.firstLoad);
    firstOff.push_back(off.firstLoad);
    mapOn.push_back(on.mapData);
    mapOff.push_back(off.mapData);
    againOn.push_back(on.loadedAgain);
    againOff.push_back(off.loadedAgain);
  }
  const std::string without = "the same process with the image-mapping step off";
  bench::Report("image mapping: a new DLL's first load (LoadLibraryW)", bench::PairOf(firstOn, firstOff),
                1.01, "at_most", without);
  bench::Report("image mapping: MapViewOfFile and UnmapViewOfFile of a data file",
                bench::PairOf(mapOn, mapOff), 1.02, "at_most", without);
  bench::Report("image mapping: LoadLibraryW of a DLL already loaded", bench::PairOf(againOn, againOff),
                1.02, "at_most", without);
  return 0;
}
