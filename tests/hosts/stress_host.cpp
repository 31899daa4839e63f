// A host process for the stress case: it loads qorn.dll and then, for a given
// time, many threads load and free blocked, redirected, pattern-matched and
// ordinary DLLs through the eight loader entry points (looked up as other
// code looks them up), while other threads set exception filters and lock
// and unlock the filter, and one thread removes the load filter midway.
//
// Actions in QORN_HOST_ACTIONS, separated by "|", fields by ",":
//   loadqorn                     LoadLibraryW of qorn.dll beside this executable
//   stress,MILLISECONDS,THREADS  -> "ok <counts>" | "wrong <count> <first detail>"
// The folder must hold menushell.dll, shcore.dll, lf_version_1234.dll (file
// version 1.2.3.4, blocked by the INI pattern lf_version_1234*1.2.3.4) and
// plain.dll, so that the filtered answer and the system's own differ for
// every name but the ordinary one.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "host_actions.h"
#include "loader_entries.h"

namespace {

using SetFilterFn = LPTOP_LEVEL_EXCEPTION_FILTER(WINAPI*)(LPTOP_LEVEL_EXCEPTION_FILTER);
using ExportFn = void (*)();
using SuspendFn = bool (*)();

// An entry point with its address, looked up once before the threads start.
struct Entry {
  const LoaderEntry* entry;
  std::string label;
  void* address;
};

Entry entries[std::size(kLoaderEntries)];

enum Kind { kBlocked, kRedirected, kPattern, kOrdinary, kKinds };
const char* const kKindNames[kKinds] = {"blocked", "redirected", "pattern", "ordinary"};
const wchar_t* const kFiles[kKinds] = {L"menushell.dll", L"shcore.dll", L"lf_version_1234.dll",
                                       L"plain.dll"};
// What the filter answers; with the filter removed every name loads as asked.
const char* const kFiltered[kKinds] = {"null", "sys", "null", "as"};

struct Name {
  std::wstring wide;
  std::string narrow;
};

HMODULE Call(const Entry& entry, const Name& name) {
  return CallLoaderEntry(*entry.entry, entry.address, name.narrow.c_str(), name.wide.c_str());
}

bool SamePath(const std::wstring& a, const std::wstring& b, size_t length) {
  return a.size() >= length && b.size() >= length &&
         CompareStringOrdinal(a.c_str(), static_cast<int>(length), b.c_str(),
                              static_cast<int>(length), TRUE) == CSTR_EQUAL;
}

std::wstring ModulePath(HMODULE module) {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(module, path, MAX_PATH);
  return path;
}

LONG WINAPI FilterA(EXCEPTION_POINTERS*) { return EXCEPTION_CONTINUE_SEARCH; }
LONG WINAPI FilterB(EXCEPTION_POINTERS*) { return EXCEPTION_CONTINUE_SEARCH; }
LONG WINAPI FilterC(EXCEPTION_POINTERS*) { return EXCEPTION_CONTINUE_SEARCH; }

class Stress {
 public:
  Stress(long milliseconds, int loaderThreads) : milliseconds_(milliseconds), threads_(loaderThreads) {
    wchar_t directory[MAX_PATH] = {};
    GetSystemDirectoryW(directory, MAX_PATH);
    systemPrefix_ = std::wstring(directory) + L"\\";
    for (int k = 0; k < kKinds; ++k) {
      names_[k].wide = ExecutableFolder() + L"\\" + kFiles[k];
      names_[k].narrow = Narrow(names_[k].wide);
    }
    const HMODULE qorn = GetModuleHandleW(L"qorn.dll");
    protect_ = reinterpret_cast<ExportFn>(
        reinterpret_cast<void*>(GetProcAddress(qorn, "_qorn_RuntimeProtect")));
    suspend_ = reinterpret_cast<SuspendFn>(
        reinterpret_cast<void*>(GetProcAddress(qorn, "_qorn_SuspendRuntimeProtect")));
    remove_ = reinterpret_cast<ExportFn>(
        reinterpret_cast<void*>(GetProcAddress(qorn, "_qorn_RemoveDllFilterProtectDetour")));
    setFilter_ = reinterpret_cast<SetFilterFn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetUnhandledExceptionFilter")));
  }

  void Run() {
    if (!protect_ || !suspend_ || !remove_ || !setFilter_) {
      std::printf("stress: missing exports\n");
      return;
    }
    original_ = setFilter_(&FilterA);
    setFilter_(original_);
    start_ = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < threads_; ++t) threads.emplace_back([this, t] { Load(t); });
    threads.emplace_back([this] { SetFilters(&FilterB); });
    threads.emplace_back([this] { SetFilters(&FilterC); });
    threads.emplace_back([this] { LockAndUnlock(); });
    threads.emplace_back([this] { RemoveMidway(); });
    for (std::thread& thread : threads) thread.join();
    if (heldCopyAnswers_.load() > 0 && !SystemAnswersWithItsLoadedCopy()) {
      Wrong("redirected after the removal gave sys");
    }
    FinalLockCheck();
    Report();
  }

 private:
  // The planned time, then on (bounded) until every kind of name has been
  // checked on both sides of the removal: on a loaded machine the remover
  // may be scheduled late, and a run that saw one side only proves little.
  bool Running() const {
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    if (elapsed < std::chrono::milliseconds(milliseconds_)) return true;
    if (elapsed > std::chrono::milliseconds(milliseconds_ * 6 + 20000)) return false;
    return !EverySideSeen();
  }

  bool EverySideSeen() const {
    if (phase_.load() != 2 || !EveryKindSeenBefore()) return false;
    for (int k = 0; k < kKinds; ++k) {
      if (after_[k].load() == 0) return false;
    }
    return true;
  }

  void Wrong(const std::string& detail) {
    wrongCount_.fetch_add(1);
    const std::lock_guard<std::mutex> lock(wrongLock_);
    if (firstWrong_.empty()) firstWrong_ = detail;
  }

  std::string Answer(HMODULE module, const Name& name) {
    if (module == nullptr) return "null";
    const std::wstring path = ModulePath(module);
    if (SamePath(path, systemPrefix_, systemPrefix_.size())) return "sys";
    if (path.size() == name.wide.size() && SamePath(path, name.wide, path.size())) return "as";
    return "other " + Narrow(path);
  }

  // Only one thread at a time may ask for the pattern-matched name: while a
  // version query runs on any thread, every request passes the filter
  // unchanged, so the filtered answer is owed only to a request that no
  // version query overlapped. Each thread in turn gets a 20 ms slice.
  bool MayAskForPattern(int t) const {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start_);
    return (elapsed.count() / 20) % threads_ == t;
  }

  void Load(int t) {
    unsigned round = static_cast<unsigned>(t);
    while (Running()) {
      ++round;
      for (int k = 0; k < kKinds; ++k) {
        if (k == kPattern && !MayAskForPattern(t)) continue;
        const Entry& entry = entries[(round + static_cast<unsigned>(k)) % 8];
        const Name& name = names_[k];
        // Whether a pattern request, and so a version query, can overlap
        // this one: the epoch is read before the count of those in flight.
        const long epochBefore = patternEpoch_.load();
        long othersInFlight = 0;
        if (k == kPattern) {
          othersInFlight = patternInFlight_.fetch_add(1);
          patternEpoch_.fetch_add(1);
        } else {
          othersInFlight = patternInFlight_.load();
        }
        const int phaseBefore = phase_.load();
        const HMODULE module = Call(entry, name);
        const int phaseAfter = phase_.load();
        if (k == kPattern) patternInFlight_.fetch_sub(1);
        const long epochAfter = patternEpoch_.load();
        const std::string got = Answer(module, name);
        if (module) FreeLibrary(module);
        loads_.fetch_add(1);
        const long ownStarts = k == kPattern ? 1 : 0;
        const bool noQueryOverlap = othersInFlight == 0 && epochAfter == epochBefore + ownStarts;
        const std::string where = std::string(kKindNames[k]) + " via " + entry.label;
        if (phaseBefore == 2) {
          // Removed: the system's own answer, for every name.
          ++after_[k];
          if (k == kRedirected && got == "sys") {
            ++heldCopyAnswers_;  // judged once the run is over
          } else if (got != "as") {
            Wrong(where + " after the removal gave " + got);
          }
        } else if (phaseAfter == 0 && noQueryOverlap) {
          ++before_[k];
          if (got != kFiltered[k]) Wrong(where + " before the removal gave " + got);
        } else if (got != kFiltered[k] && got != "as") {
          Wrong(where + " gave " + got);
        }
      }
    }
  }

  // A swallowed call answers null; otherwise the previous filter is one that
  // this process installed.
  void SetFilters(LPTOP_LEVEL_EXCEPTION_FILTER mine) {
    while (Running()) {
      const LPTOP_LEVEL_EXCEPTION_FILTER previous = setFilter_(mine);
      filterCalls_.fetch_add(1);
      if (previous != nullptr && previous != original_ && previous != &FilterA &&
          previous != &FilterB && previous != &FilterC) {
        Wrong("SetUnhandledExceptionFilter returned a filter nobody installed");
      }
    }
  }

  // The only thread that touches the lock, so every answer is exact.
  void LockAndUnlock() {
    while (Running()) {
      protect_();
      if (!suspend_()) Wrong("suspending right after locking reported no lock");
      if (suspend_()) Wrong("a second suspension reported a lock");
      lockRounds_.fetch_add(1);
    }
  }

  // Whether the system itself answers a request for another file of a
  // system DLL's name with its own copy while that is loaded (Wine for arm64,
  // whose own DLLs are not PE files, does): then the system's copy is its
  // own answer after the removal whenever another thread holds it.
  bool SystemAnswersWithItsLoadedCopy() {
    const HMODULE system = LoadLibraryW((systemPrefix_ + kFiles[kRedirected]).c_str());
    const HMODULE asked = LoadLibraryW(names_[kRedirected].wide.c_str());
    const bool own = asked != nullptr && Answer(asked, names_[kRedirected]) == "sys";
    if (asked != nullptr) FreeLibrary(asked);
    if (system != nullptr) FreeLibrary(system);
    return own;
  }

  bool EveryKindSeenBefore() const {
    for (int k = 0; k < kKinds; ++k) {
      if (before_[k].load() == 0) return false;
    }
    return true;
  }

  // Midway, once every kind of name has been checked with the filter in
  // place: on a loaded machine, or under a debugger that sees every load, the
  // first pattern-matched request may take longer than half the run, and
  // after the removal that side can never be seen again. Bounded.
  void RemoveMidway() {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds_ / 2));
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds_ * 2 + 10000);
    while (!EveryKindSeenBefore() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    phase_.store(1);
    remove_();
    phase_.store(2);
  }

  void FinalLockCheck() {
    LPTOP_LEVEL_EXCEPTION_FILTER inForce = setFilter_(&FilterA);
    protect_();
    if (setFilter_(&FilterB) != nullptr) Wrong("a locked filter was replaced");
    suspend_();
    if (setFilter_(inForce) != &FilterA) Wrong("the filter in force before the lock was lost");
  }

  void Report() {
    std::string counts = "loads=" + std::to_string(loads_.load());
    for (int k = 0; k < kKinds; ++k) {
      counts += std::string(" ") + kKindNames[k] + "=" + std::to_string(before_[k].load()) + "/" +
                std::to_string(after_[k].load());
    }
    counts += " filters=" + std::to_string(filterCalls_.load()) +
              " locks=" + std::to_string(lockRounds_.load());
    if (wrongCount_.load() == 0) {
      std::printf("stress: ok %s\n", counts.c_str());
    } else {
      std::printf("stress: wrong %ld %s (%s)\n", wrongCount_.load(), firstWrong_.c_str(),
                  counts.c_str());
    }
  }

  const long milliseconds_;
  const int threads_;
  std::wstring systemPrefix_;
  Name names_[kKinds];
  ExportFn protect_ = nullptr;
  SuspendFn suspend_ = nullptr;
  ExportFn remove_ = nullptr;
  SetFilterFn setFilter_ = nullptr;
  LPTOP_LEVEL_EXCEPTION_FILTER original_ = nullptr;
  std::chrono::steady_clock::time_point start_;
  std::atomic<int> phase_{0};  // 0 filtered, 1 removal under way, 2 removed
  std::atomic<long> patternInFlight_{0};
  std::atomic<long> patternEpoch_{0};
  std::atomic<long> loads_{0};
  std::atomic<long> heldCopyAnswers_{0};
  std::atomic<long> before_[kKinds] = {};  // answers checked against the filter
  std::atomic<long> after_[kKinds] = {};   // answers checked against the system
  std::atomic<long> filterCalls_{0};
  std::atomic<long> lockRounds_{0};
  std::atomic<long> wrongCount_{0};
  std::mutex wrongLock_;
  std::string firstWrong_;
};

}  // namespace

int main() {
  for (std::size_t i = 0; i < std::size(kLoaderEntries); ++i) {
    entries[i] = {&kLoaderEntries[i], Narrow(kLoaderEntries[i].label),
                  LoaderEntryAddress(kLoaderEntries[i])};
  }
  for (const std::vector<std::wstring>& field : ReadActions()) {
    if (field[0].empty()) continue;
    const std::wstring& verb = field[0];
    if (verb == L"loadqorn") {
      const HMODULE module = LoadQornBeside();
      std::printf("loadqorn: %s\n", module ? "ok" : "null");
    } else if (verb == L"stress" && field.size() >= 3) {
      for (const Entry& entry : entries) {
        if (entry.address == nullptr) {
          std::printf("stress: entry %s missing\n", entry.label.c_str());
          return 1;
        }
      }
      Stress(std::wcstol(field[1].c_str(), nullptr, 10), std::wcstol(field[2].c_str(), nullptr, 10))
          .Run();
    } else {
      std::printf("%s: unknown action\n", Narrow(verb).c_str());
    }
    std::fflush(stdout);
  }
  return 0;
}
