// A host program for the fault-injection cases: this program's own copy of
// the module's code, with every allocation countable and the Nth one made to
// fail (alloc_hook). Actions in QORN_HOST_ACTIONS, separated by "|", fields
// by ",":
//   sorvanex             loads sorvanex.dll beside this executable
//   body,KIND,NAME       for each of the eight replacement bodies (real-entry
//                        variables pointed at recording stand-ins, process
//                        attached): the allocations one request for NAME
//                        makes, its outcome, and then a run for every N up to
//                        that count with the Nth allocation failing
//                        -> "<entry> <KIND> allocations=<n> outcome=<pass|refuse|redirect> faults=<ok|detail>"
//   host,N               builds the settings, then runs the plug-in host with
//                        the Nth allocation failing (0: none)
//                        -> "allocations=<n> failed=<0|1> escaped=<0|1> listed=<handles>"
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "alloc_hook.h"
#include "frame/interceptions.h"
#include "loadfilter/loader_replacements.h"
#include "pluginhost/loaded_plugins.h"
#include "pluginhost/plugin_host.h"
#include "settings/protection_settings.h"

#include "host_actions.h"

namespace {

// What the stand-ins last received; fixed storage, so that recording a call
// allocates nothing.
struct Received {
  int calls = 0;
  const void* name = nullptr;
  HANDLE file = nullptr;
  DWORD flags = 0;
};
Received received;
const HMODULE kLoaded = reinterpret_cast<HMODULE>(0x10000);
const HANDLE kFile = reinterpret_cast<HANDLE>(0x1234);
const DWORD kFlags = 0x00000800;  // LOAD_LIBRARY_SEARCH_SYSTEM32

HMODULE Record(const void* name, HANDLE file, DWORD flags) {
  ++received.calls;
  received.name = name;
  received.file = file;
  received.flags = flags;
  return kLoaded;
}
HMODULE WINAPI StandInA(LPCSTR name) { return Record(name, kFile, kFlags); }
HMODULE WINAPI StandInW(LPCWSTR name) { return Record(name, kFile, kFlags); }
HMODULE WINAPI StandInExA(LPCSTR name, HANDLE file, DWORD flags) {
  return Record(name, file, flags);
}
HMODULE WINAPI StandInExW(LPCWSTR name, HANDLE file, DWORD flags) {
  return Record(name, file, flags);
}

struct Body {
  const char* label;
  bool ansi;
  HMODULE (*call)(const char*, const wchar_t*);
};

const Body kBodies[] = {
    {"k32a", true,
     [](const char* a, const wchar_t*) { return DllFilterLoadLibraryA<&realKernel32LoadLibraryA>(a); }},
    {"k32w", false,
     [](const char*, const wchar_t* w) { return DllFilterLoadLibraryW<&realKernel32LoadLibraryW>(w); }},
    {"k32exa", true,
     [](const char* a, const wchar_t*) {
       return DllFilterLoadLibraryExA<&realKernel32LoadLibraryExA>(a, kFile, kFlags);
     }},
    {"k32exw", false,
     [](const char*, const wchar_t* w) {
       return DllFilterLoadLibraryExW<&realKernel32LoadLibraryExW>(w, kFile, kFlags);
     }},
    {"kba", true,
     [](const char* a, const wchar_t*) { return DllFilterLoadLibraryA<&realKernelbaseLoadLibraryA>(a); }},
    {"kbw", false,
     [](const char*, const wchar_t* w) { return DllFilterLoadLibraryW<&realKernelbaseLoadLibraryW>(w); }},
    {"kbexa", true,
     [](const char* a, const wchar_t*) {
       return DllFilterLoadLibraryExA<&realKernelbaseLoadLibraryExA>(a, kFile, kFlags);
     }},
    {"kbexw", false,
     [](const char*, const wchar_t* w) {
       return DllFilterLoadLibraryExW<&realKernelbaseLoadLibraryExW>(w, kFile, kFlags);
     }},
};

// One request: its outcome as the stand-in saw it, or "escaped".
std::string Request(const Body& body, const std::string& narrow, const std::wstring& wide,
                    const std::function<void(const std::function<void()>&)>& run) {
  received = Received();
  HMODULE result = nullptr;
  const void* given = body.ansi ? static_cast<const void*>(narrow.c_str())
                                : static_cast<const void*>(wide.c_str());
  bool escaped = false;
  run([&] {
    try {
      result = body.call(narrow.c_str(), wide.c_str());
    } catch (...) {
      escaped = true;
    }
  });
  if (escaped) return "escaped";
  if (received.calls == 0) return result == nullptr ? "refuse" : "refuse-but-not-null";
  if (received.calls != 1) return "called-" + std::to_string(received.calls) + "-times";
  if (result != kLoaded) return "result-not-returned";
  if (received.file != kFile || received.flags != kFlags) return "arguments-changed";
  return received.name == given ? "pass" : "redirect";
}

void SweepBody(const std::wstring& kind, const std::wstring& name) {
  const std::string narrow = Narrow(name);
  for (const Body& body : kBodies) {
    long allocations = 0;
    const std::string outcome = Request(body, narrow, name, [&](const std::function<void()>& f) {
      allocations = alloc_hook::Count(f);
    });
    std::string faults = "ok";
    for (long n = 1; n <= allocations && faults == "ok"; ++n) {
      bool reached = false;
      const std::string failed = Request(body, narrow, name, [&](const std::function<void()>& f) {
        reached = alloc_hook::FailAt(n, f);
      });
      // Failing open: the caller's own request reaches the system.
      if (!reached) {
        faults = "allocation " + std::to_string(n) + " not reached";
      } else if (failed != "pass") {
        faults = "allocation " + std::to_string(n) + " failing gave " + failed;
      }
    }
    std::printf("body: %s %s allocations=%ld outcome=%s faults=%s\n", body.label,
                Narrow(kind).c_str(), allocations, outcome.c_str(), faults.c_str());
  }
}

void Host(long n) {
  GetProtectionSettings();
  processAttached.store(true);
  bool escaped = false;
  bool failed = false;
  long allocations = 0;
  const auto run = [&] {
    try {
      RunPluginHost();
    } catch (...) {
      escaped = true;
    }
  };
  if (n == 0) {
    allocations = alloc_hook::Count(run);
  } else {
    failed = alloc_hook::FailAt(n, run);
  }
  std::printf("host: allocations=%ld failed=%d escaped=%d listed=%u\n", allocations,
              failed ? 1 : 0, escaped ? 1 : 0,
              static_cast<unsigned>(CopyLoadedPluginList().size()));
}

}  // namespace

int main() {
  realKernel32LoadLibraryA = realKernelbaseLoadLibraryA = &StandInA;
  realKernel32LoadLibraryW = realKernelbaseLoadLibraryW = &StandInW;
  realKernel32LoadLibraryExA = realKernelbaseLoadLibraryExA = &StandInExA;
  realKernel32LoadLibraryExW = realKernelbaseLoadLibraryExW = &StandInExW;
  static wchar_t buffer[32768] = {};
  GetEnvironmentVariableW(L"QORN_HOST_ACTIONS", buffer, 32767);
  const std::wstring actions(buffer);
  for (const std::wstring& action : Split(actions, L'|')) {
    if (action.empty()) continue;
    const std::vector<std::wstring> field = Split(action, L',');
    const std::wstring& verb = field[0];
    if (verb == L"sorvanex") {
      const HMODULE module = LoadLibraryW((ExecutableFolder() + L"\\sorvanex.dll").c_str());
      std::printf("sorvanex: %s\n", module ? "ok" : "null");
    } else if (verb == L"body" && field.size() >= 3) {
      // Settings first, outside any count: the bodies read them.
      GetProtectionSettings();
      processAttached.store(true);
      SweepBody(field[1], field[2]);
    } else if (verb == L"host" && field.size() >= 2) {
      Host(std::wcstol(field[1].c_str(), nullptr, 10));
    } else {
      std::printf("%s: unknown action\n", Narrow(verb).c_str());
    }
    std::fflush(stdout);
  }
  return 0;
}
