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
//
// Beside them, the floor: the same request through the same eight entries
// diverted in the same hot-patch form to bare replacements of this program's
// own, which pass every call on to the entry's own code and ask nothing.
// What a request pays beyond that floor is the module's decision and marks.
#include <windows.h>

#include <cstdint>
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

// The floor's bare replacements, one per entry (entries' order: kernel32's
// four forms, then Kernelbase's), each calling the entry's own code after
// its hot-patch no-op.
constexpr std::size_t kFillerBytes = 5;  // the long jump above the entry
#ifdef _WIN64
constexpr std::size_t kNoOpBytes = 8;  // lea rsp, [rsp+0]
const unsigned char kNoOp[kNoOpBytes] = {0x48, 0x8D, 0xA4, 0x24, 0x00, 0x00, 0x00, 0x00};
#else
constexpr std::size_t kNoOpBytes = 2;  // mov edi, edi
const unsigned char kNoOp[kNoOpBytes] = {0x8B, 0xFF};
#endif
void* ownCode[8];
template <int I>
HMODULE WINAPI BareA(LPCSTR name) { return reinterpret_cast<LoadAFn>(ownCode[I])(name); }
template <int I>
HMODULE WINAPI BareW(LPCWSTR name) { return reinterpret_cast<LoadWFn>(ownCode[I])(name); }
template <int I>
HMODULE WINAPI BareExA(LPCSTR name, HANDLE file, DWORD flags) {
  return reinterpret_cast<LoadExAFn>(ownCode[I])(name, file, flags);
}
template <int I>
HMODULE WINAPI BareExW(LPCWSTR name, HANDLE file, DWORD flags) {
  return reinterpret_cast<LoadExWFn>(ownCode[I])(name, file, flags);
}
void* const kBare[8] = {
    reinterpret_cast<void*>(&BareA<0>), reinterpret_cast<void*>(&BareW<1>),
    reinterpret_cast<void*>(&BareExA<2>), reinterpret_cast<void*>(&BareExW<3>),
    reinterpret_cast<void*>(&BareA<4>), reinterpret_cast<void*>(&BareW<5>),
    reinterpret_cast<void*>(&BareExA<6>), reinterpret_cast<void*>(&BareExW<7>)};

struct Floor {
  unsigned char* code = nullptr;
  unsigned char moduleFiller[kFillerBytes] = {};  // the module's long jump
  unsigned char floorFiller[kFillerBytes] = {};   // the jump to the bare replacement
};
std::vector<Floor> floors;

// The long jump from the filler to `target`; on x64 through a relay in
// `relay` (within 2 GB of the entry), as any diversion of a far target.
bool JumpTo(unsigned char* code, const void* target, unsigned char*& relay,
            unsigned char (&jump)[kFillerBytes]) {
  const unsigned char* from = code;  // the filler's jump ends at the entry
  const unsigned char* to = static_cast<const unsigned char*>(target);
#ifdef _WIN64
  if (relay == nullptr) return false;
  relay[0] = 0xFF;  // jmp [rip+0]
  relay[1] = 0x25;
  std::memset(relay + 2, 0, 4);
  std::memcpy(relay + 6, &target, 8);
  to = relay;
  relay += 16;
#else
  (void)relay;
#endif
  const long long distance = to - from;
  if (distance != static_cast<int>(distance)) return false;
  const int rel = static_cast<int>(distance);
  jump[0] = 0xE9;
  std::memcpy(jump + 1, &rel, 4);
  return true;
}

// Memory for the relays within 2 GB below the entries, or null.
unsigned char* RelayPage(const unsigned char* entry) {
#ifdef _WIN64
  const auto base = reinterpret_cast<std::uintptr_t>(entry) & ~std::uintptr_t{0xFFFF};
  for (std::uintptr_t offset = 0x10000; offset < 0x70000000; offset += 0x10000) {
    void* page = VirtualAlloc(reinterpret_cast<void*>(base - offset), 4096,
                              MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE);
    if (page != nullptr) return static_cast<unsigned char*>(page);
  }
  return nullptr;
#else
  (void)entry;
  return reinterpret_cast<unsigned char*>(1);  // unused: a direct jump reaches
#endif
}

// The floor's diversions in place of the module's, and back.
void DivertBare() {
  for (Floor& f : floors) Write(f.code - kFillerBytes, f.floorFiller, kFillerBytes);
}
void DivertModule() {
  for (Floor& f : floors) Write(f.code - kFillerBytes, f.moduleFiller, kFillerBytes);
}

// The bare replacements set up, when every entry has the hot-patch form
// (its own first bytes the no-op, diverted the short jump into the filler).
bool PrepareFloor() {
  if (entries.size() != 8) return false;
  unsigned char* relay = RelayPage(entries[0].code);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Lifted& e = entries[i];
    if (std::memcmp(e.own, kNoOp, kNoOpBytes) != 0 || e.diverted[0] != 0xEB ||
        e.diverted[1] != 0xF9 || e.code[-static_cast<int>(kFillerBytes)] != 0xE9) {
      return false;
    }
    Floor f;
    f.code = e.code;
    std::memcpy(f.moduleFiller, e.code - kFillerBytes, kFillerBytes);
    if (!JumpTo(e.code, kBare[i], relay, f.floorFiller)) return false;
    ownCode[i] = e.code + kNoOpBytes;
    floors.push_back(f);
  }
  return true;
}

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
  const bool withFloor = !floors.empty();
  const auto bare = [&] {
    DivertBare();
    const double ns = settled();
    DivertModule();
    return ns;
  };
  bench::Samples s;
  std::vector<double> floor;
  for (int i = 0; i < 3; ++i) {
    settled();
    unfiltered();
    if (withFloor) bare();
  }
  // The three sides in turn, each first and last as often as the others.
  for (int i = 0; i < 102; ++i) {
    const auto take = [&](int side) {
      if (side == 0) s.candidate.push_back(settled());
      if (side == 1) s.baseline.push_back(unfiltered());
      if (side == 2 && withFloor) floor.push_back(bare());
    };
    for (int k = 0; k < 3; ++k) take((i + (i % 2 ? 2 - k : k)) % 3);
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
  if (!withFloor) return;
  bench::Figure floorWhole = whole;
  floorWhole.name = fn + ", loaded DLL by name: floor, bare replacements (no decision)";
  floorWhole.target = 0;
  bench::Report(floorWhole, bench::PairOf(floor, s.baseline));
  bench::Figure floorAdded = added;
  floorAdded.name = fn + ", loaded DLL by name: floor, bare replacements (no decision), time added";
  floorAdded.target = 0;
  bench::ReportAdded(floorAdded, floor, s.baseline);
  bench::Figure beyond = added;
  beyond.name = fn + ", loaded DLL by name: whole request, time added beyond the floor";
  beyond.target = 0;
  beyond.baseline = "the same request through bare replacements of the same entries, same process";
  bench::ReportAdded(beyond, s.candidate, floor);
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
  if (!PrepareFloor()) {
    bench::Note("load request: the entries are not in the hot-patch form; no floor figures");
    floors.clear();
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
