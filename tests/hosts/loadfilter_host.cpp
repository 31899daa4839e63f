// A host process for the load-filter cases. It loads qorn.dll (action
// loadqorn) and then calls the eight loader entry points as other code in the
// process would, each looked up with GetProcAddress in kernel32.dll or
// KernelBase.dll. One line per action, "<verb>: <result>".
//
// Actions are separated by "|", an action's fields by ",":
//   loadqorn                  LoadLibraryW of qorn.dll beside this executable
//   call,ENTRY,NAME[,FLAGS]   ENTRY: k32a k32w k32exa k32exw kba kbw kbexa kbexw;
//                             NAME "-" for a null name; FLAGS hex for the Ex forms.
//                             The last-error value is 7777 before the call.
//                             -> "ok <module path>" | "null <last error>"
//   free                      FreeLibrary of what the last call returned
//   direct,ENTRY,NAME         the same replacement body in this program's own copy
//                             of the module's code, its real entry point a
//                             recording stand-in, the process attached:
//                             -> "pass" | "refuse" | "redirect <name>"
//   os                        "61=<0|1> 62=<0|1>": at least 6.1, at least 6.2
//   setenv,NAME,VALUE         sets an environment variable of this process
//   getenv,NAME               -> "<value>" (empty when unset)
//   cost,ENTRY,NAME,N         N loads of NAME (kept loaded meanwhile) through ENTRY
//                             -> "<nanoseconds per load>"; a measuring aid for
//                             people, never a test
//   decide,NAME,N             N decisions of this program's own copy of the code
//                             for NAME against its settings -> "<ns per decision>"
//   ldr,NAME                  ntdll's LdrLoadDll of NAME, as injectors call it
//                             -> "ok <module path>" | "status <hex NTSTATUS> <its DOS error>"
//   mapdata,PATH              MapViewOfFile of PATH as data (read-only), then unmapped
//                             -> "ok" | "null <last error>"
//   mapimage,PATH[,MOVETO[,LINKED]]
//                             a SEC_IMAGE section of PATH; then, when given,
//                             PATH moved to MOVETO and LINKED hard-linked at
//                             PATH, before MapViewOfFile maps the section
//                             -> "ok <mapped file's name>" | "null <last error>"
//   loaded,NAME               -> "yes" | "no": GetModuleHandleW finds NAME
//   removefilter              qorn.dll's _qorn_RemoveDllFilterProtectDetour
//   engine,VERB               foreign_engine.dll's EngineAction (loaded before
//                             by a call) -> "<its answer>" | "missing"
//   spin,THREADS,NAME         THREADS threads map and unmap views of the file NAME,
//                             as an image and as data in turn, until stop
//   stop                      ends them -> "ok <views> <failed views>"
//   sleep,MILLISECONDS
//   racestart,ENTRY,QUERIED,BLOCKED
//                             starts threads that wait for racego: one per
//                             ";"-separated name of QUERIED, each loading and
//                             freeing its name through ENTRY over and over (a
//                             name with a version pattern: each load reads a
//                             version), and one that loads BLOCKED through
//                             ENTRY; BLOCKED "nested:NAME" loads
//                             lf_nested_load.dll, whose DllMain loads NAME
//                             through the eight entry points
//   racego,N                  BLOCKED is loaded N times while the others run
//                             -> "<blocked loads that got through> <N>
//                             [<loaded>/<refused> of each QUERIED]"
//   adddlldir,PATH            AddDllDirectory -> "ok" | "null <last error>"
//   modpath,NAME              -> "<path of GetModuleHandleW(NAME)>" | "none"
//   hammer,THREADS,ROUNDS,CASES
//                             THREADS threads each run ROUNDS rounds over
//                             CASES (";"-separated ENTRY~NAME~EXPECT, EXPECT
//                             "null", "sys" (loaded from the system
//                             directory) or "as" (loaded from NAME), or
//                             "any" for either outcome) with LoadLibrary and
//                             FreeLibrary -> "ok <loads>" | "wrong <detail>"
#include <windows.h>
#include <psapi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame/interceptions.h"
#include "loadfilter/load_request.h"
#include "loadfilter/loader_replacements.h"
#include "loadfilter/rasadhlp_fixer.h"

#include "host_actions.h"
#include "loader_entries.h"

namespace {

std::wstring ModulePath(HMODULE module) {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(module, path, MAX_PATH);
  return path;
}

// A name as a case gives it: "-" stands for a null name.
HMODULE CallEntry(const LoaderEntry& entry, const std::wstring& name, DWORD flags) {
  void* address = LoaderEntryAddress(entry);
  if (address == nullptr) return nullptr;
  const bool null = name == L"-";
  const std::string narrow = Narrow(name);
  return CallLoaderEntry(entry, address, null ? nullptr : narrow.c_str(),
                         null ? nullptr : name.c_str(), flags);
}

// The recording stand-in of the direct action. The redirected text lives
// only as long as the call, so it is copied.
const void* standInName = nullptr;
std::string standInText;
bool standInCalled = false;
const HMODULE kStandInModule = reinterpret_cast<HMODULE>(0x10000);

HMODULE WINAPI StandInA(LPCSTR name) {
  standInCalled = true;
  standInName = name;
  standInText = name ? name : "";
  return kStandInModule;
}
HMODULE WINAPI StandInW(LPCWSTR name) {
  standInCalled = true;
  standInName = name;
  standInText = name ? Narrow(name) : "";
  return kStandInModule;
}
HMODULE WINAPI StandInExA(LPCSTR name, HANDLE, DWORD) { return StandInA(name); }
HMODULE WINAPI StandInExW(LPCWSTR name, HANDLE, DWORD) { return StandInW(name); }

void Direct(const std::wstring& label, const std::wstring& name) {
  realKernel32LoadLibraryA = realKernelbaseLoadLibraryA = &StandInA;
  realKernel32LoadLibraryW = realKernelbaseLoadLibraryW = &StandInW;
  realKernel32LoadLibraryExA = realKernelbaseLoadLibraryExA = &StandInExA;
  realKernel32LoadLibraryExW = realKernelbaseLoadLibraryExW = &StandInExW;
  processAttached.store(true);
  standInCalled = false;
  standInName = nullptr;
  const std::string narrow = Narrow(name);
  const void* given = nullptr;
  if (label == L"k32a") {
    given = narrow.c_str();
    DllFilterLoadLibraryA<&realKernel32LoadLibraryA>(narrow.c_str());
  } else if (label == L"kba") {
    given = narrow.c_str();
    DllFilterLoadLibraryA<&realKernelbaseLoadLibraryA>(narrow.c_str());
  } else if (label == L"k32exa") {
    given = narrow.c_str();
    DllFilterLoadLibraryExA<&realKernel32LoadLibraryExA>(narrow.c_str(), nullptr, 0);
  } else if (label == L"kbexa") {
    given = narrow.c_str();
    DllFilterLoadLibraryExA<&realKernelbaseLoadLibraryExA>(narrow.c_str(), nullptr, 0);
  } else if (label == L"k32w") {
    given = name.c_str();
    DllFilterLoadLibraryW<&realKernel32LoadLibraryW>(name.c_str());
  } else if (label == L"kbw") {
    given = name.c_str();
    DllFilterLoadLibraryW<&realKernelbaseLoadLibraryW>(name.c_str());
  } else if (label == L"k32exw") {
    given = name.c_str();
    DllFilterLoadLibraryExW<&realKernel32LoadLibraryExW>(name.c_str(), nullptr, 0);
  } else if (label == L"kbexw") {
    given = name.c_str();
    DllFilterLoadLibraryExW<&realKernelbaseLoadLibraryExW>(name.c_str(), nullptr, 0);
  } else {
    std::printf("direct: unknown entry\n");
    return;
  }
  if (!standInCalled) {
    std::printf("direct: refuse\n");
  } else if (standInName == given) {
    std::printf("direct: pass\n");
  } else {
    std::printf("direct: redirect %s\n", standInText.c_str());
  }
}

bool StartsWithNoCase(const std::wstring& text, const std::wstring& prefix) {
  return text.size() >= prefix.size() &&
         CompareStringOrdinal(text.c_str(), static_cast<int>(prefix.size()), prefix.c_str(),
                              static_cast<int>(prefix.size()), TRUE) == CSTR_EQUAL;
}

void Hammer(int threadCount, int rounds, const std::wstring& caseList) {
  struct Case {
    const LoaderEntry* entry;
    std::wstring name;
    std::wstring expect;
  };
  std::vector<Case> cases;
  for (const std::wstring& item : Split(caseList, L';')) {
    const std::vector<std::wstring> f = Split(item, L'~');
    if (f.size() != 3 || !FindLoaderEntry(f[0])) {
      std::printf("hammer: bad case\n");
      return;
    }
    cases.push_back({FindLoaderEntry(f[0]), f[1], f[2]});
  }
  wchar_t systemDirectory[MAX_PATH] = {};
  GetSystemDirectoryW(systemDirectory, MAX_PATH);
  const std::wstring systemPrefix = std::wstring(systemDirectory) + L"\\";
  std::atomic<long> loads{0};
  std::mutex wrongLock;
  std::string wrong;
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < rounds; ++r) {
        for (size_t i = 0; i < cases.size(); ++i) {
          const Case& c = cases[(i + t) % cases.size()];
          const HMODULE module = CallEntry(*c.entry, c.name, 0);
          loads.fetch_add(1);
          std::wstring got = L"null";
          if (module) {
            const std::wstring path = ModulePath(module);
            got = StartsWithNoCase(path, systemPrefix) ? L"sys" : L"as";
            if (got == L"as" && CompareStringOrdinal(path.c_str(), -1, c.name.c_str(), -1,
                                                     TRUE) != CSTR_EQUAL) {
              got = L"other:" + path;
            }
            FreeLibrary(module);
          }
          const bool good = c.expect == L"any" ? (got == L"null" || got == L"as") : got == c.expect;
          if (!good) {
            const std::lock_guard<std::mutex> lock(wrongLock);
            if (wrong.empty()) {
              wrong = Narrow(c.name) + " via " + Narrow(c.entry->label) + " gave " + Narrow(got);
            }
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  if (wrong.empty()) {
    std::printf("hammer: ok %ld\n", loads.load());
  } else {
    std::printf("hammer: wrong %s\n", wrong.c_str());
  }
}

void Ldr(const std::wstring& name) {
  struct UnicodeText {
    USHORT length;
    USHORT maximumLength;
    PWSTR buffer;
  };
  using LdrLoadDllFn = LONG(NTAPI*)(PWSTR, PULONG, UnicodeText*, PVOID*);
  using ToDosErrorFn = ULONG(NTAPI*)(LONG);
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const auto load = reinterpret_cast<LdrLoadDllFn>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrLoadDll")));
  const auto toDos = reinterpret_cast<ToDosErrorFn>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlNtStatusToDosError")));
  std::wstring text = name;
  UnicodeText unicode{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2),
                      text.data()};
  PVOID module = nullptr;
  const LONG status = load(nullptr, nullptr, &unicode, &module);
  if (status >= 0 && module != nullptr) {
    std::printf("ldr: ok %s\n", Narrow(ModulePath(static_cast<HMODULE>(module))).c_str());
  } else {
    std::printf("ldr: status %08lx %lu\n", static_cast<unsigned long>(status),
                static_cast<unsigned long>(toDos(status)));
  }
}

void MapData(const std::wstring& path) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::printf("mapdata: null %lu\n", GetLastError());
    return;
  }
  const HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  void* view = mapping ? MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) : nullptr;
  const DWORD error = GetLastError();
  if (view != nullptr) {
    std::printf("mapdata: ok\n");
    UnmapViewOfFile(view);
  } else {
    std::printf("mapdata: null %lu\n", error);
  }
  if (mapping) CloseHandle(mapping);
  CloseHandle(file);
}

// A section made of one file, its view mapped after the path was given to
// another file: the view is of the file the section was made of.
void MapImage(const std::vector<std::wstring>& field) {
  const HANDLE file = CreateFileW(field[1].c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::printf("mapimage: null %lu\n", GetLastError());
    return;
  }
  const HANDLE section = CreateFileMappingW(file, nullptr, PAGE_READONLY | SEC_IMAGE, 0, 0, nullptr);
  const DWORD sectionError = GetLastError();
  CloseHandle(file);
  if (section == nullptr) {
    std::printf("mapimage: null %lu\n", sectionError);
    return;
  }
  if (field.size() > 2 && !MoveFileW(field[1].c_str(), field[2].c_str())) {
    std::printf("mapimage: move failed %lu\n", GetLastError());
  }
  if (field.size() > 3 && !CreateHardLinkW(field[1].c_str(), field[3].c_str(), nullptr)) {
    std::printf("mapimage: link failed %lu\n", GetLastError());
  }
  void* const view = MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0);
  const DWORD error = GetLastError();
  if (view != nullptr) {
    wchar_t name[4096] = {};
    GetMappedFileNameW(GetCurrentProcess(), view, name, 4096);
    std::printf("mapimage: ok %s\n", Narrow(name).c_str());
    UnmapViewOfFile(view);
  } else {
    std::printf("mapimage: null %lu\n", error);
  }
  CloseHandle(section);
}

// The spinning threads of spin/stop. They map views of the file outside the
// loader, which holds its lock while the module starts: an image view and a
// data view in turn, each through MapViewOfFile, so NtMapViewOfSection runs
// on them while the module attaches.
struct Spinners {
  std::atomic<bool> run{false};
  std::atomic<long> loads{0};
  std::atomic<long> failed{0};
  std::vector<std::thread> threads;
};
Spinners spinners;

void Spin(int count, const std::wstring& name) {
  const HANDLE file = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  const HANDLE image = CreateFileMappingW(file, nullptr, PAGE_READONLY | SEC_IMAGE, 0, 0, nullptr);
  const HANDLE data = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (image == nullptr || data == nullptr) {
    std::printf("spin: cannot map %s\n", Narrow(name).c_str());
    return;
  }
  spinners.run.store(true);
  for (int t = 0; t < count; ++t) {
    spinners.threads.emplace_back([image, data] {
      for (long i = 0; spinners.run.load(); ++i) {
        void* view = MapViewOfFile(i % 2 ? data : image, FILE_MAP_READ, 0, 0, 0);
        spinners.loads.fetch_add(1);
        if (view == nullptr) {
          spinners.failed.fetch_add(1);
        } else {
          UnmapViewOfFile(view);
        }
      }
    });
  }
}

void Stop() {
  spinners.run.store(false);
  for (std::thread& thread : spinners.threads) thread.join();
  spinners.threads.clear();
  std::printf("stop: ok %ld %ld\n", spinners.loads.load(), spinners.failed.load());
}

// The threads of racestart/racego. They exist before racego, and may exist
// before qorn.dll is loaded.
struct Race {
  const LoaderEntry* entry = nullptr;
  std::vector<std::wstring> queried;
  std::wstring blocked;
  HANDLE go = nullptr;
  std::atomic<bool> run{true};
  std::atomic<long> rounds{0};
  std::atomic<long> through{0};
  std::vector<std::atomic<long>> loaded = std::vector<std::atomic<long>>(16);
  std::vector<std::atomic<long>> refused = std::vector<std::atomic<long>>(16);
  std::vector<std::thread> queriers;
  std::thread blocker;
};
Race race;

void RaceStart(const LoaderEntry& entry, const std::wstring& queried, const std::wstring& blocked) {
  race.entry = &entry;
  race.queried = Split(queried, L';');
  if (race.queried.size() > race.loaded.size()) race.queried.resize(race.loaded.size());
  race.blocked = blocked;
  race.go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  for (std::size_t q = 0; q < race.queried.size(); ++q) {
    race.queriers.emplace_back([q] {
      WaitForSingleObject(race.go, INFINITE);
      while (race.run.load()) {
        const HMODULE module = CallEntry(*race.entry, race.queried[q], 0);
        if (module != nullptr) {
          race.loaded[q].fetch_add(1);
          FreeLibrary(module);
        } else {
          race.refused[q].fetch_add(1);
        }
      }
    });
  }
  race.blocker = std::thread([] {
    WaitForSingleObject(race.go, INFINITE);
    const std::wstring nestedPrefix = L"nested:";
    const bool nested = race.blocked.rfind(nestedPrefix, 0) == 0;
    if (nested) {
      SetEnvironmentVariableW(L"LF_NESTED_NAMES", race.blocked.substr(nestedPrefix.size()).c_str());
    }
    const std::wstring name = nested ? L"lf_nested_load.dll" : race.blocked;
    for (long i = 0; i < race.rounds.load(); ++i) {
      const HMODULE module = CallEntry(*race.entry, name, 0);
      if (!nested) {
        if (module != nullptr) race.through.fetch_add(1);
      } else {
        // Each of the eight nested loads that did not give "null ..." got
        // through.
        wchar_t result[8192] = {};
        GetEnvironmentVariableW(L"LF_NESTED_RESULT", result, 8192);
        for (const std::wstring& item : Split(result, L';')) {
          if (!item.empty() && item.rfind(L"null", 0) != 0) race.through.fetch_add(1);
        }
        SetEnvironmentVariableW(L"LF_NESTED_RESULT", nullptr);
      }
      if (module != nullptr) FreeLibrary(module);
    }
  });
}

void RaceGo(long rounds) {
  if (race.go == nullptr) {
    std::printf("race: not started\n");
    return;
  }
  race.rounds.store(rounds);
  SetEvent(race.go);
  race.blocker.join();
  race.run.store(false);
  for (std::thread& thread : race.queriers) thread.join();
  std::printf("race: %ld %ld", race.through.load(), rounds);
  for (std::size_t q = 0; q < race.queried.size(); ++q) {
    std::printf(" %ld/%ld", race.loaded[q].load(), race.refused[q].load());
  }
  std::printf("\n");
}

double NanosecondsSince(const LARGE_INTEGER& start, long count) {
  LARGE_INTEGER now, frequency;
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&frequency);
  return 1e9 * static_cast<double>(now.QuadPart - start.QuadPart) /
         static_cast<double>(frequency.QuadPart) / static_cast<double>(count);
}

void Cost(const LoaderEntry& entry, const std::wstring& name, long count) {
  const HMODULE held = CallEntry(entry, name, 0);
  if (!held) {
    std::printf("cost: null\n");
    return;
  }
  LARGE_INTEGER start;
  QueryPerformanceCounter(&start);
  for (long i = 0; i < count; ++i) FreeLibrary(CallEntry(entry, name, 0));
  std::printf("cost: %.0f\n", NanosecondsSince(start, count));
  FreeLibrary(held);
}

void Decide(const std::wstring& name, long count) {
  processAttached.store(true);
  const ProtectionSettings& settings = GetProtectionSettings();
  LARGE_INTEGER start;
  QueryPerformanceCounter(&start);
  long redirected = 0;
  for (long i = 0; i < count; ++i) {
    std::wstring path;
    if (DecideLoad(settings, name.c_str(), true, path) != LoadOutcome::passOn) ++redirected;
  }
  std::printf("decide: %.0f%s\n", NanosecondsSince(start, count), redirected ? " (not passed on)" : "");
}

}  // namespace

int main() {
  HMODULE last = nullptr;
  for (const std::vector<std::wstring>& field : ReadActions()) {
    if (field[0].empty()) continue;
    const std::wstring& verb = field[0];
    if (verb == L"loadqorn") {
      const HMODULE module = LoadQornBeside();
      std::printf("loadqorn: %s\n", module ? "ok" : "null");
    } else if (verb == L"call" && field.size() >= 3 && FindLoaderEntry(field[1])) {
      const DWORD flags =
          field.size() > 3 ? static_cast<DWORD>(std::wcstoul(field[3].c_str(), nullptr, 16)) : 0;
      SetLastError(7777);
      const HMODULE module = CallEntry(*FindLoaderEntry(field[1]), field[2], flags);
      const DWORD error = GetLastError();
      last = module;
      if (module) {
        std::printf("call: ok %s\n", Narrow(ModulePath(module)).c_str());
      } else {
        std::printf("call: null %lu\n", static_cast<unsigned long>(error));
      }
    } else if (verb == L"setenv" && field.size() >= 3) {
      SetEnvironmentVariableW(field[1].c_str(), field[2].c_str());
    } else if (verb == L"getenv" && field.size() >= 2) {
      wchar_t value[8192] = {};
      GetEnvironmentVariableW(field[1].c_str(), value, 8192);
      std::printf("getenv: %s\n", Narrow(value).c_str());
    } else if (verb == L"os") {
      std::printf("os: 61=%d 62=%d\n", IsOsVersionAtLeast(6, 1, 0) ? 1 : 0,
                  IsOsVersionAtLeast(6, 2, 0) ? 1 : 0);
    } else if (verb == L"cost" && field.size() >= 4 && FindLoaderEntry(field[1])) {
      Cost(*FindLoaderEntry(field[1]), field[2], std::wcstol(field[3].c_str(), nullptr, 10));
    } else if (verb == L"decide" && field.size() >= 3) {
      Decide(field[1], std::wcstol(field[2].c_str(), nullptr, 10));
    } else if (verb == L"free") {
      std::printf("free: %s\n", last && FreeLibrary(last) ? "ok" : "fail");
      last = nullptr;
    } else if (verb == L"direct" && field.size() >= 3) {
      Direct(field[1], field[2]);
    } else if (verb == L"ldr" && field.size() >= 2) {
      Ldr(field[1]);
    } else if (verb == L"mapdata" && field.size() >= 2) {
      MapData(field[1]);
    } else if (verb == L"mapimage" && field.size() >= 2) {
      MapImage(field);
    } else if (verb == L"loaded" && field.size() >= 2) {
      std::printf("loaded: %s\n", GetModuleHandleW(field[1].c_str()) ? "yes" : "no");
    } else if (verb == L"removefilter") {
      using ExportFn = void (*)();
      const auto remove = reinterpret_cast<ExportFn>(reinterpret_cast<void*>(
          GetProcAddress(GetModuleHandleW(L"qorn.dll"), "_qorn_RemoveDllFilterProtectDetour")));
      if (remove) remove();
      std::printf("removefilter: %s\n", remove ? "done" : "missing");
    } else if (verb == L"engine" && field.size() >= 2) {
      using EngineActionFn = void (*)(const char*, char*, size_t);
      const HMODULE engine = GetModuleHandleW(L"foreign_engine.dll");
      const auto action = engine == nullptr ? nullptr
                                            : reinterpret_cast<EngineActionFn>(reinterpret_cast<void*>(
                                                  GetProcAddress(engine, "EngineAction")));
      char answer[200] = "missing";
      if (action) action(Narrow(field[1]).c_str(), answer, sizeof answer);
      std::printf("engine: %s\n", answer);
    } else if (verb == L"spin" && field.size() >= 3) {
      Spin(std::wcstol(field[1].c_str(), nullptr, 10), field[2]);
    } else if (verb == L"stop") {
      Stop();
    } else if (verb == L"sleep" && field.size() >= 2) {
      Sleep(static_cast<DWORD>(std::wcstoul(field[1].c_str(), nullptr, 10)));
    } else if (verb == L"racestart" && field.size() >= 4 && FindLoaderEntry(field[1])) {
      RaceStart(*FindLoaderEntry(field[1]), field[2], field[3]);
    } else if (verb == L"racego" && field.size() >= 2) {
      RaceGo(std::wcstol(field[1].c_str(), nullptr, 10));
    } else if (verb == L"adddlldir" && field.size() >= 2) {
      if (AddDllDirectory(field[1].c_str()) != nullptr) {
        std::printf("adddlldir: ok\n");
      } else {
        std::printf("adddlldir: null %lu\n", GetLastError());
      }
    } else if (verb == L"modpath" && field.size() >= 2) {
      const HMODULE module = GetModuleHandleW(field[1].c_str());
      std::printf("modpath: %s\n", module ? Narrow(ModulePath(module)).c_str() : "none");
    } else if (verb == L"hammer" && field.size() >= 4) {
      Hammer(std::wcstol(field[1].c_str(), nullptr, 10), std::wcstol(field[2].c_str(), nullptr, 10),
             field[3]);
    } else {
      std::printf("%s: unknown action\n", Narrow(verb).c_str());
    }
    std::fflush(stdout);
  }
  return 0;
}
