// What a whole load request pays for the module: each of the eight loader
// entries asked for a DLL already loaded, by its ordinary name, against the
// same call with the eight entries undiverted. Wine's kernel32 entries hand
// a request on to Kernelbase's, and Kernelbase's A and W forms to its
// LoadLibraryExW, all of them diverted: the system's own steps on the way
// are on both sides, and the difference is the module's alone, its decision
// included.
//
// This program is not bound to qorn.dll: it copies the entries' first bytes
// before it loads the module, which then diverts them as at any start. The
// baseline's samples put those bytes back and the diversions' after them
// (the program runs one thread), which holds for every patch form.
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "loadfilter/loader_entries.h"

namespace {

constexpr const wchar_t* kModules[] = {L"kernel32.dll", L"kernelbase.dll"};
constexpr const char* kFunctions[] = {"LoadLibraryA", "LoadLibraryW", "LoadLibraryExA",
                                      "LoadLibraryExW"};

volatile HMODULE sink;

unsigned char* Entry(const wchar_t* module, const char* name) {
  const HMODULE m = GetModuleHandleW(module);
  return m ? reinterpret_cast<unsigned char*>(GetProcAddress(m, name)) : nullptr;
}

template <class Fn>
Fn As(const unsigned char* f) {
  return reinterpret_cast<Fn>(const_cast<unsigned char*>(f));
}

// One entry (a forwarded export counts once): its own first bytes and the
// diversion's.
struct Lifted {
  unsigned char* code = nullptr;
  std::size_t bytes = 0;  // how many of its first bytes the diversion changed
  unsigned char own[16] = {};
  unsigned char diverted[16] = {};
};

void Write(unsigned char* code, const unsigned char* bytes, std::size_t count) {
  DWORD old = 0;
  VirtualProtect(code, count, PAGE_EXECUTE_READWRITE, &old);
  std::memcpy(code, bytes, count);
  VirtualProtect(code, count, old, &old);
  FlushInstructionCache(GetCurrentProcess(), code, count);
}

std::vector<Lifted> entries;
void Lift() { for (Lifted& e : entries) Write(e.code, e.own, e.bytes); }
void Restore() { for (Lifted& e : entries) Write(e.code, e.diverted, e.bytes); }

// The whole request against the same call with the entries lifted, samples
// alternating; two lines: the ratio, and the nanoseconds the request adds
// (the median of the differences of samples taken next to each other).
template <class C>
void MeasureWhole(const std::string& fn, C&& call) {
  const int inner = bench::Calibrate(call, 5e5);
  // A few calls untimed after each change of the code: an emulator
  // translates changed code afresh, which neither side's time should hold.
  const auto settled = [&] {
    for (int i = 0; i < 16; ++i) call();
    return bench::Sample(call, inner);
  };
  const auto unfiltered = [&] {
    Lift();
    const double ns = settled();
    Restore();
    return ns;
  };
  bench::Samples s;
  for (int i = 0; i < 3; ++i) {
    settled();
    unfiltered();
  }
  for (int i = 0; i < 101; ++i) {
    if (i % 2) {
      s.candidate.push_back(settled());
      s.baseline.push_back(unfiltered());
    } else {
      s.baseline.push_back(unfiltered());
      s.candidate.push_back(settled());
    }
  }
  bench::Figure whole;
  whole.group = 1;
  whole.name = fn + ", loaded DLL by name: whole request";
  whole.target = 1.01;
  whole.baseline = "the same call with the eight loader entries undiverted, same process";
  bench::Report(whole, bench::PairOf(s.candidate, s.baseline));
  bench::Figure added = whole;
  added.name = fn + ", loaded DLL by name: whole request, time added";
#ifdef _WIN64
  added.target = 40;
#else
  added.target = 60;
#endif
  added.targetOn = "candidate";
  bench::ReportAdded(added, s.candidate, s.baseline);
}

}  // namespace

int main() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring bin = self;
  bin = bin.substr(0, bin.find_last_of(L'\\'));
  for (const wchar_t* module : kModules) {
    for (const char* function : kFunctions) {
      unsigned char* code = Entry(module, function);
      if (code == nullptr) {
        bench::Note("load request: an entry is missing; no figures");
        return 0;
      }
      bool seen = false;
      for (const Lifted& e : entries) seen = seen || e.code == code;
      if (seen) continue;
      Lifted e;
      e.code = code;
      std::memcpy(e.own, code, sizeof e.own);
      entries.push_back(e);
    }
  }
  if (LoadLibraryW((bin + L"\\loadtarget.dll").c_str()) == nullptr ||
      LoadLibraryW((bin + L"\\qorn.dll").c_str()) == nullptr) {
    bench::Note("load request: cannot load loadtarget.dll or qorn.dll; no figures");
    return 0;
  }
  for (Lifted& e : entries) {
    std::memcpy(e.diverted, e.code, sizeof e.diverted);
    for (std::size_t i = 0; i < sizeof e.own; ++i) {
      if (e.own[i] != e.diverted[i]) e.bytes = i + 1;
    }
    if (e.bytes == 0) {
      bench::Note("load request: qorn.dll did not divert every loader entry; no figures");
      return 0;
    }
  }
  // The loader's first thousands of calls run slower (caches, lazy set-up).
  for (int i = 0; i < 20000; ++i) sink = LoadLibraryW(kTarget);
  for (const wchar_t* module : kModules) {
    const std::string moduleName = module[6] == L'3' ? "kernel32" : "Kernelbase";
    const std::string fn = moduleName + " ";
    const unsigned char* a = Entry(module, "LoadLibraryA");
    const unsigned char* w = Entry(module, "LoadLibraryW");
    const unsigned char* exA = Entry(module, "LoadLibraryExA");
    const unsigned char* exW = Entry(module, "LoadLibraryExW");
    MeasureWhole(fn + "LoadLibraryA", [&] { sink = As<LoadAFn>(a)(kTargetA); });
    MeasureWhole(fn + "LoadLibraryW", [&] { sink = As<LoadWFn>(w)(kTarget); });
    MeasureWhole(fn + "LoadLibraryExA", [&] { sink = As<LoadExAFn>(exA)(kTargetA, nullptr, 0); });
    MeasureWhole(fn + "LoadLibraryExW", [&] { sink = As<LoadExWFn>(exW)(kTarget, nullptr, 0); });
  }
  return 0;
}
