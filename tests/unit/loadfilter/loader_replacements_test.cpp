// The eight replacement bodies, called directly with recording stand-ins in
// their real-entry variables: which real entry point is reached, with what.
#include "loadfilter/loader_replacements.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "loadfilter/load_request.h"
#include "loadfilter/version_query_mark.h"
#include "settings/protection_settings.h"

namespace {

// What the last stand-in call received.
struct Recorded {
  // The defaults mean that no call was made; -1 is no index of kInstances, so it cannot pass for a
  // real entry.
  int calls = 0;
  int entry = -1;  // index into kInstances
  // An untyped pointer, so that char and wchar_t names can both be compared with what the caller
  // passed. It is for comparing only, since the text may be gone once the call returns.
  const void* namePointer = nullptr;
  std::wstring name;  // ANSI names widened unit by unit (the tests use ASCII)
  HANDLE file = nullptr;
  DWORD flags = 0;
};
Recorded recorded;

// Made-up values that nothing dereferences. Getting kLoaded back shows that the replacement
// returned the real entry's own result.
const HMODULE kLoaded = reinterpret_cast<HMODULE>(0x10000);
const HANDLE kFile = reinterpret_cast<HANDLE>(0x1234);
// Combines a documented flag with the highest bit, so a replacement that masked or replaced the
// flags would be noticed.
const DWORD kFlags = LOAD_LIBRARY_AS_DATAFILE | 0x80000000u;

// Copies the text during the call, because a narrowed or redirected name need not live longer than
// that. A null name leaves the copy empty, as an empty name does; namePointer tells the two apart.
template <typename Char>
void Record(int entry, const Char* name, HANDLE file, DWORD flags) {
  ++recorded.calls;
  recorded.entry = entry;
  recorded.namePointer = name;
  recorded.name.clear();
  if (name) {
    for (const Char* p = name; *p; ++p) recorded.name.push_back(static_cast<wchar_t>(*p));
  }
  recorded.file = file;
  recorded.flags = flags;
}

// The template argument makes a separate function for each index, which is how a recorded call
// shows the variable it came through. The plain forms have no file or flags and record null and 0.
template <int Entry>
HMODULE WINAPI StandInA(LPCSTR name) {
  Record(Entry, name, nullptr, 0);
  return kLoaded;
}
template <int Entry>
HMODULE WINAPI StandInW(LPCWSTR name) {
  Record(Entry, name, nullptr, 0);
  return kLoaded;
}
// Hands on the file and flags it received, so the tests can see whether they arrived unchanged.
template <int Entry>
HMODULE WINAPI StandInExA(LPCSTR name, HANDLE file, DWORD flags) {
  Record(Entry, name, file, flags);
  return kLoaded;
}
template <int Entry>
HMODULE WINAPI StandInExW(LPCWSTR name, HANDLE file, DWORD flags) {
  Record(Entry, name, file, flags);
  return kLoaded;
}

enum class Form { a, w, exA, exW };

// One replacement body behind a common signature, so that a single loop can drive all eight. The
// pointer comes back through `passed` because the A forms make a narrow copy that the loop could
// not otherwise know.
struct Instance {
  const char* label;
  Form form;
  bool kernelbase;
  // Calls the replacement with the name (given as UTF-16, narrowed for the A
  // forms); `passed` receives the pointer the caller handed in.
  std::function<HMODULE(const wchar_t*, const void*&)> call;
};

// Requires a name that is not null; CallA sorts that case out first.
std::string Narrow(const wchar_t* name) {
  std::string out;
  for (const wchar_t* p = name; *p; ++p) out.push_back(static_cast<char>(*p));
  return out;
}

// The narrowed text lives until the body returns, which covers the whole call. Afterwards `passed`
// serves only for comparison with the recorded pointer.
template <typename Body>
HMODULE CallA(Body body, const wchar_t* name, const void*& passed) {
  if (!name) {
    passed = nullptr;
    return body(nullptr);
  }
  const std::string narrow = Narrow(name);
  passed = narrow.c_str();
  return body(narrow.c_str());
}

const Instance kInstances[] = {
    {"kernel32 LoadLibraryA", Form::a, false,
     [](const wchar_t* n, const void*& p) {
       return CallA([](LPCSTR s) { return DllFilterLoadLibraryA<&realKernel32LoadLibraryA>(s); },
                    n, p);
     }},
    {"kernel32 LoadLibraryW", Form::w, false,
     [](const wchar_t* n, const void*& p) {
       p = n;
       return DllFilterLoadLibraryW<&realKernel32LoadLibraryW>(n);
     }},
    {"kernel32 LoadLibraryExA", Form::exA, false,
     [](const wchar_t* n, const void*& p) {
       return CallA(
           [](LPCSTR s) {
             return DllFilterLoadLibraryExA<&realKernel32LoadLibraryExA>(s, kFile, kFlags);
           },
           n, p);
     }},
    {"kernel32 LoadLibraryExW", Form::exW, false,
     [](const wchar_t* n, const void*& p) {
       p = n;
       return DllFilterLoadLibraryExW<&realKernel32LoadLibraryExW>(n, kFile, kFlags);
     }},
    {"Kernelbase LoadLibraryA", Form::a, true,
     [](const wchar_t* n, const void*& p) {
       return CallA(
           [](LPCSTR s) { return DllFilterLoadLibraryA<&realKernelbaseLoadLibraryA>(s); }, n, p);
     }},
    {"Kernelbase LoadLibraryW", Form::w, true,
     [](const wchar_t* n, const void*& p) {
       p = n;
       return DllFilterLoadLibraryW<&realKernelbaseLoadLibraryW>(n);
     }},
    {"Kernelbase LoadLibraryExA", Form::exA, true,
     [](const wchar_t* n, const void*& p) {
       return CallA(
           [](LPCSTR s) {
             return DllFilterLoadLibraryExA<&realKernelbaseLoadLibraryExA>(s, kFile, kFlags);
           },
           n, p);
     }},
    {"Kernelbase LoadLibraryExW", Form::exW, true,
     [](const wchar_t* n, const void*& p) {
       p = n;
       return DllFilterLoadLibraryExW<&realKernelbaseLoadLibraryExW>(n, kFile, kFlags);
     }},
};

// The Ex forms differ in two ways here: they carry a file and flags, and the null-name rule
// singles out two of them.
bool IsEx(Form form) { return form == Form::exA || form == Form::exW; }

// What a row expects. nullRule depends on the instance and is turned into refuse or passOn before
// the result is checked.
enum class Expect {
  passOn,
  refuse,
  redirect,
  // Kernelbase Ex instances refuse, all others pass on.
  nullRule,
};

// versionQuery and attached describe the state set up before the call. redirectedFile is null
// except in rows that expect a redirection.
struct RowCase {
  const char* why;
  const wchar_t* name;
  bool versionQuery;
  bool attached;
  Expect expect;
  const wchar_t* redirectedFile;  // joined to the system directory
};

// The decision table from the top; the settings are the defaults: menushell
// blocked, shcore and winhttp protected.
const RowCase kRows[] = {
    {"1 version query running on this thread: blocked name passes", L"C:\\x\\MenuShell.DLL", true, true,
     Expect::passOn, nullptr},
    {"1 version query running on this thread: null name passes everywhere", nullptr, true, true, Expect::passOn,
     nullptr},
    {"2 null name", nullptr, false, true, Expect::nullRule, nullptr},
    {"2 null name, not yet attached", nullptr, false, false, Expect::nullRule, nullptr},
    {"3 not attached: blocked name passes", L"C:\\x\\MenuShell.DLL", false, false,
     Expect::passOn, nullptr},
    {"3 not attached: protected name is not redirected", L"D:\\app\\shcore.dll", false, false,
     Expect::passOn, nullptr},
    {"4 blocked name refused", L"C:\\x\\MenuShell.DLL", false, true, Expect::refuse, nullptr},
    {"4 blocked with other extension", L"..\\menushell.dat", false, true, Expect::refuse, nullptr},
    {"6 protected name redirected", L"D:\\app\\ShCore.DLL", false, true, Expect::redirect,
     L"ShCore.DLL"},
    {"6 forward slashes", L"D:/app/winhttp.dll", false, true, Expect::redirect, L"winhttp.dll"},
    {"6 bare name", L"shcore", false, true, Expect::redirect, L"shcore"},
    {"10 ordinary name", L"C:\\x\\ordinary.dll", false, true, Expect::passOn, nullptr},
    {"10 rasadhlp outside its process", L"C:\\Any\\Dir\\RasAdHlp.DLL", false, true,
     Expect::passOn, nullptr},
    {"10 very long name", nullptr, false, true, Expect::passOn, nullptr},  // name set below
};

class LoaderReplacements : public ::testing::Test {
 protected:
  // The marks are prepared before a case creates one. The numbers in the template arguments are
  // the positions in kInstances.
  void SetUp() override {
    PrepareVersionQueryMarks();
    realKernel32LoadLibraryA = &StandInA<0>;
    realKernel32LoadLibraryW = &StandInW<1>;
    realKernel32LoadLibraryExA = &StandInExA<2>;
    realKernel32LoadLibraryExW = &StandInExW<3>;
    realKernelbaseLoadLibraryA = &StandInA<4>;
    realKernelbaseLoadLibraryW = &StandInW<5>;
    realKernelbaseLoadLibraryExA = &StandInExA<6>;
    realKernelbaseLoadLibraryExW = &StandInExW<7>;
  }
  // The flag and the entry variables are global, so they are put back for whatever test runs next
  // in the same program.
  void TearDown() override {
    processAttached.store(false);
    realKernel32LoadLibraryA = nullptr;
    realKernel32LoadLibraryW = nullptr;
    realKernel32LoadLibraryExA = nullptr;
    realKernel32LoadLibraryExW = nullptr;
    realKernelbaseLoadLibraryA = nullptr;
    realKernelbaseLoadLibraryW = nullptr;
    realKernelbaseLoadLibraryExA = nullptr;
    realKernelbaseLoadLibraryExW = nullptr;
  }
};

// Each row with the questions alone, and with the filter of the listed keys
// that the module builds for its settings at start-up in front of them.
TEST_F(LoaderReplacements, DecisionTableRowByRowOnEveryInstance) {
  const std::wstring& systemDirectory = GetProtectionSettings().systemDirectory;
  const std::wstring veryLong = L"C:\\" + std::wstring(600, L'd') + L"\\" +
                                std::wstring(400, L'n') + L".dll";
  static const ProtectionSettings otherSettings{ProtectionSettings::NoSources{}};
  bool skipped = false;
  for (const bool filtered : {false, true}) {
    PrepareListedKeys(filtered ? GetProtectionSettings() : otherSettings);
    for (const RowCase& row : kRows) {
      if (row.expect == Expect::redirect && systemDirectory.empty()) {
        skipped = true;
        continue;
      }
      const wchar_t* name = row.name;
      if (std::string(row.why) == "10 very long name") name = veryLong.c_str();
      for (int i = 0; i < 8; ++i) {
        const Instance& instance = kInstances[i];
        SCOPED_TRACE(std::string(row.why) + " / " + instance.label +
                     (filtered ? " / listed keys filtered" : ""));
        processAttached.store(row.attached);
        std::optional<VersionQueryMark> query;
        if (row.versionQuery) query.emplace();
        recorded = Recorded();
        SetLastError(0xBEEF);
        const void* passed = nullptr;
        const HMODULE result = instance.call(name, passed);

        Expect expect = row.expect;
        bool nullNameRule = false;
        if (expect == Expect::nullRule) {
          nullNameRule = instance.kernelbase && IsEx(instance.form);
          expect = nullNameRule ? Expect::refuse : Expect::passOn;
        }
        switch (expect) {
          case Expect::refuse:
            EXPECT_EQ(result, nullptr);
            EXPECT_EQ(recorded.calls, 0);
            // A block list's refusal says why; the null-name rule leaves the
            // caller's value.
            if (nullNameRule) {
              EXPECT_EQ(GetLastError(), 0xBEEFu) << "the null-name rule sets no error code";
            } else {
              EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DISABLED_BY_POLICY));
            }
            break;
          case Expect::passOn:
            EXPECT_EQ(result, kLoaded);
            ASSERT_EQ(recorded.calls, 1);
            EXPECT_EQ(recorded.entry, i) << "reached another real entry point";
            EXPECT_EQ(recorded.namePointer, passed) << "the caller's text itself is passed on";
            break;
          case Expect::redirect:
            EXPECT_EQ(result, kLoaded);
            ASSERT_EQ(recorded.calls, 1);
            EXPECT_EQ(recorded.entry, i) << "reached another real entry point";
            EXPECT_EQ(recorded.name, systemDirectory + L"\\" + row.redirectedFile);
            break;
          case Expect::nullRule:
            break;
        }
        if (recorded.calls == 1 && IsEx(instance.form)) {
          EXPECT_EQ(recorded.file, kFile);
          EXPECT_EQ(recorded.flags, kFlags);
        }
      }
    }
  }
  PrepareListedKeys(otherSettings);
  if (skipped) GTEST_SKIP() << "redirection rows need the system directory in the settings";
}

TEST_F(LoaderReplacements, SystemPathAlreadyAskedForPassesOn) {
  const std::wstring& systemDirectory = GetProtectionSettings().systemDirectory;
  if (systemDirectory.empty()) GTEST_SKIP() << "no system directory in the settings";
  // shcore is a protected name, so only the folder in front of it keeps the request from being
  // redirected. BuildSystemDllPath gives an empty path for it, and the caller's own pointer goes
  // through.
  const std::wstring inSystem = systemDirectory + L"\\shcore.dll";
  processAttached.store(true);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(kInstances[i].label);
    recorded = Recorded();
    const void* passed = nullptr;
    EXPECT_EQ(kInstances[i].call(inSystem.c_str(), passed), kLoaded);
    EXPECT_EQ(recorded.calls, 1);
    EXPECT_EQ(recorded.namePointer, passed);
  }
}

// A query marks its own thread only: while another thread reads a version
// (and while queries overlap and nest there), this thread's requests are
// decided as always.
TEST_F(LoaderReplacements, AnotherThreadsVersionQueryLeavesThisThreadsRequestsDecided) {
  processAttached.store(true);
  // Steps of the handshake: 1 means both queries are open, 2 lets the inner one end, 3 means it
  // has ended, 4 lets the outer one end. Each side waits for the other's number, so the checks run
  // in a known state.
  std::atomic<int> step{0};
  std::thread querying([&] {
    const VersionQueryMark outer;
    {
      const VersionQueryMark nested;
      step.store(1);
      while (step.load() != 2) Sleep(1);
    }
    // Stored after the inner block has closed, so whoever sees 3 knows that the nested mark is
    // destroyed.
    step.store(3);
    while (step.load() != 4) Sleep(1);
  });
  while (step.load() != 1) Sleep(1);
  // Expects a blocked name to be refused by all eight instances without a call to a real entry.
  const auto refusedEverywhere = [&] {
    for (int i = 0; i < 8; ++i) {
      SCOPED_TRACE(kInstances[i].label);
      recorded = Recorded();
      const void* passed = nullptr;
      EXPECT_EQ(kInstances[i].call(L"C:\\x\\MenuShell.DLL", passed), nullptr);
      EXPECT_EQ(recorded.calls, 0);
    }
  };
  refusedEverywhere();  // the other thread is inside two queries
  step.store(2);
  while (step.load() != 3) Sleep(1);
  refusedEverywhere();  // its inner one ended, the outer still runs
  {
    // Opened while the other thread's outer query still runs, so both threads have a mark at once.
    const VersionQueryMark own;
    recorded = Recorded();
    const void* passed = nullptr;
    EXPECT_EQ(kInstances[3].call(L"C:\\x\\MenuShell.DLL", passed), kLoaded)
        << "this thread's own query lets its loads pass";
  }
  // This thread's mark ended with the block above, while the other thread's is still open. A state
  // shared by the threads would give true here.
  EXPECT_FALSE(VersionQueryOnThisThread());
  step.store(4);
  // The join makes sure that the other thread's last mark is gone before the final check, and that
  // the thread no longer uses `step`.
  querying.join();
  refusedEverywhere();
}

}  // namespace
