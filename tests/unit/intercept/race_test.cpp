// Threads call a small function without pause while this thread attaches and
// detaches it, for every entry form the library knows: a thread that resumes
// inside a half-written patch (between two replaced instructions, on the
// int3 tail) faults or computes a wrong result, and is counted here instead
// of taking the process down. Once with only this thread enlisted, as the
// module does; once with the calling threads enlisted too.
// QORN_RACE_ROUNDS sets the rounds of attach and detach of every case (./dev
// stress: 30,000). Unless set, a form that is written while the other
// threads are held runs 2,000 rounds, the others 10,000. The 2,000 rounds
// were checked against the library made unsafe on purpose, each way 5 times
// on both builds, every one of these 16 cases failing every time: with the
// threads not held at all, 328 to 403 faulting calls a run (a caller stops
// after about 400), and with 500 rounds at least 15; with the threads held
// but not moved out of the replaced instructions, 368 to 403, and with 500
// rounds at least 78 (checked again with the straddling form, 20 cases: every
// run failed; not held, 4 to 403 faulting calls a run at a load of 30 to
// 35, fewer the busier the machine). On AArch64, under the emulator, the several-instruction
// case with its detach holding only the enlisted threads (as a patch that
// goes back in one store may) failed in each of 8 runs of 2,000 rounds, 4 to
// 325 faulting calls a run: a thread ran the absolute branch half taken
// back.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "code_buffer.h"
#include "intercept/diagnosis.h"
#include "intercept/intercept.h"

namespace {

using namespace intercept_test;

#if defined(__x86_64__) || defined(__aarch64__)
using RaceFn = int (*)(int);
#else
using RaceFn = int(__fastcall*)(int);
#endif

constexpr int kCallers = 4;
constexpr std::size_t kHelper = 0x1000;  // returns 7 (in eax, keeping ecx; in w0)
constexpr std::size_t kEntry = 0x200;

PVOID raceReal = nullptr;

#if defined(__x86_64__) || defined(__aarch64__)
int RaceReplacement(int x) {
#else
int __fastcall RaceReplacement(int x) {
#endif
  const auto real = reinterpret_cast<RaceFn>(__atomic_load_n(&raceReal, __ATOMIC_ACQUIRE));
  return real(x) + 1000;
}

struct RaceCase {
  const char* name;
  intercept::AttachOutcome form;
  bool stopsThreads;  // the attach needs the other threads held
  Bytes above;        // the bytes right before the entry
  // The entry code, x + 7 with x in ecx (w0 on AArch64); `at` is the entry's address,
  // `helper` that of a function returning 7.
  Bytes (*build)(std::uintptr_t at, std::uintptr_t helper);
  std::size_t shift = 0;  // of the entry from kEntry, the start of a cache line
};

const Bytes kFiller5 = Bytes(5, 0xCC);
const Bytes kNoFiller = {0x5D, 0xC3};  // the end of another function

#if defined(__aarch64__)
// add w0, w0, #7; ret
const Bytes kAddSeven = Words({0x11001C00, 0xD65F03C0});
const RaceCase kRaceCases[] = {
    // nop first: a `b` may take its place under running threads.
    {"OneInstructionNop", intercept::AttachOutcome::OneInstruction, false, {},
     [](std::uintptr_t, std::uintptr_t) { return Cat({Words({0xD503201F}), kAddSeven}); }},
    {"OneInstruction", intercept::AttachOutcome::OneInstruction, true, {},
     [](std::uintptr_t, std::uintptr_t) { return kAddSeven; }},
    // stp x29, x30, [sp, #-16]!; mov x29, sp; add w0, w0, #7;
    // ldp x29, x30, [sp], #16; ret: the moved store has its unwind code.
    {"SavesFrame", intercept::AttachOutcome::OneInstruction, true, {},
     [](std::uintptr_t, std::uintptr_t) {
       return Words({0xA9BF7BFD, 0x910003FD, 0x11001C00, 0xA8C17BFD, 0xD65F03C0});
     }},
    // ldaxr w1, [sp]; stlxr w3, w1, [sp]; add w0, w0, #7; ret: an exclusive
    // load is never moved alone, so the four instructions are replaced.
    {"SeveralInstructions", intercept::AttachOutcome::SeveralInstructions, true, {},
     [](std::uintptr_t, std::uintptr_t) { return Words({0x885FFFE1, 0x8803FFE1, 0x11001C00, 0xD65F03C0}); }},
};
constexpr const char* kSeveralCase = "SeveralInstructions";
const Bytes kHelperCode = Words({0x528000E0, 0xD65F03C0});  // mov w0, #7; ret
#elif defined(__x86_64__)
const RaceCase kRaceCases[] = {
    {"HotPatch", intercept::AttachOutcome::HotPatch, false, Bytes(6, 0xCC),
     [](std::uintptr_t, std::uintptr_t) {
       return Bytes{0x48, 0x8D, 0xA4, 0x24, 0, 0, 0, 0, 0x8D, 0x41, 0x07, 0xC3};
     }},
    // mov eax, ecx; add eax, 7; ret
    {"GeneralHotPatch", intercept::AttachOutcome::GeneralHotPatch, false, kFiller5,
     [](std::uintptr_t, std::uintptr_t) { return Bytes{0x89, 0xC8, 0x83, 0xC0, 0x07, 0xC3}; }},
    // lea eax, [rcx+disp32]; ret
    {"OneInstruction", intercept::AttachOutcome::Plain, false, kNoFiller,
     [](std::uintptr_t, std::uintptr_t) { return Bytes{0x8D, 0x81, 0x07, 0, 0, 0, 0xC3}; }},
    // push rbp; mov rbp, rsp; lea eax, [rcx+7]; pop rbp; ret
    {"SeveralInstructionsFillerAbove", intercept::AttachOutcome::Plain, true, kFiller5,
     [](std::uintptr_t, std::uintptr_t) {
       return Bytes{0x55, 0x48, 0x89, 0xE5, 0x8D, 0x41, 0x07, 0x5D, 0xC3};
     }},
    {"SeveralInstructionsNoFiller", intercept::AttachOutcome::Plain, true, kNoFiller,
     [](std::uintptr_t, std::uintptr_t) {
       return Bytes{0x55, 0x48, 0x89, 0xE5, 0x8D, 0x41, 0x07, 0x5D, 0xC3};
     }},
    // The jump straddles a cache line: no single store, written (and taken
    // back) while every other thread is held.
    {"SeveralInstructionsStraddling", intercept::AttachOutcome::Plain, true, kNoFiller,
     [](std::uintptr_t, std::uintptr_t) {
       return Bytes{0x55, 0x48, 0x89, 0xE5, 0x8D, 0x41, 0x07, 0x5D, 0xC3};
     },
     61},
    // lea eax, [rcx+7]; ret; then int3 filler
    {"ShortFunction", intercept::AttachOutcome::ShortFunction, true, kNoFiller,
     [](std::uintptr_t, std::uintptr_t) { return Bytes{0x8D, 0x41, 0x07, 0xC3}; }},
    // push rbx; call helper; pop rbx; add eax, ecx; ret: the call after the
    // push runs in the trampoline, whose unwind data describes the push.
    {"MovedCall", intercept::AttachOutcome::Plain, true, kNoFiller,
     [](std::uintptr_t at, std::uintptr_t helper) {
       return Cat({{0x53, 0xE8}, Rel32(at + 6, helper), {0x5B, 0x01, 0xC8, 0xC3}});
     }},
};
#else
const RaceCase kRaceCases[] = {
    // mov edi, edi; lea eax, [ecx+7]; ret
    {"HotPatch", intercept::AttachOutcome::HotPatch, false, kFiller5,
     [](std::uintptr_t, std::uintptr_t) { return Bytes{0x8B, 0xFF, 0x8D, 0x41, 0x07, 0xC3}; }},
    // mov eax, ecx; add eax, 7; ret
    {"GeneralHotPatch", intercept::AttachOutcome::GeneralHotPatch, false, kFiller5,
     [](std::uintptr_t, std::uintptr_t) { return Bytes{0x8B, 0xC1, 0x83, 0xC0, 0x07, 0xC3}; }},
    // lea eax, [ecx+disp32]; ret
    {"OneInstruction", intercept::AttachOutcome::Plain, false, kNoFiller,
     [](std::uintptr_t, std::uintptr_t) { return Bytes{0x8D, 0x81, 0x07, 0, 0, 0, 0xC3}; }},
    // push ebp; mov ebp, esp; lea eax, [ecx+7]; pop ebp; ret
    {"SeveralInstructionsFillerAbove", intercept::AttachOutcome::Plain, true, kFiller5,
     [](std::uintptr_t, std::uintptr_t) { return Bytes{0x55, 0x8B, 0xEC, 0x8D, 0x41, 0x07, 0x5D, 0xC3}; }},
    {"SeveralInstructionsNoFiller", intercept::AttachOutcome::Plain, true, kNoFiller,
     [](std::uintptr_t, std::uintptr_t) { return Bytes{0x55, 0x8B, 0xEC, 0x8D, 0x41, 0x07, 0x5D, 0xC3}; }},
    // The jump straddles a cache line: no single store, written (and taken
    // back) while every other thread is held.
    {"SeveralInstructionsStraddling", intercept::AttachOutcome::Plain, true, kNoFiller,
     [](std::uintptr_t, std::uintptr_t) { return Bytes{0x55, 0x8B, 0xEC, 0x8D, 0x41, 0x07, 0x5D, 0xC3}; },
     61},
    // lea eax, [ecx+7]; ret; then int3 filler
    {"ShortFunction", intercept::AttachOutcome::ShortFunction, true, kNoFiller,
     [](std::uintptr_t, std::uintptr_t) { return Bytes{0x8D, 0x41, 0x07, 0xC3}; }},
    // push ebp; mov ebp, esp; call helper; add eax, ecx; pop ebp; ret
    {"MovedCall", intercept::AttachOutcome::Plain, true, kNoFiller,
     [](std::uintptr_t at, std::uintptr_t helper) {
       return Cat({{0x55, 0x8B, 0xEC, 0xE8}, Rel32(at + 8, helper), {0x01, 0xC8, 0x5D, 0xC3}});
     }},
};
#endif
#if !defined(__aarch64__)
constexpr const char* kSeveralCase = "SeveralInstructionsNoFiller";
const Bytes kHelperCode = {0xB8, 0x07, 0, 0, 0, 0xC3};  // mov eax, 7; ret
#endif

constexpr int kRounds = 10000;
constexpr int kHeldRounds = 2000;

int Rounds(int standard = kRounds) {
  char text[32] = {};
  if (GetEnvironmentVariableA("QORN_RACE_ROUNDS", text, sizeof text) == 0) return standard;
  const int n = std::atoi(text);
  return n > 0 ? n : standard;
}

// What the calling threads share with the exception handler.
struct Callers {
  RaceFn target = nullptr;
  std::atomic<bool> stop{false};
  std::atomic<long long> original{0}, replaced{0}, wrong{0}, faults{0};
  int firstWrong[2] = {};  // an argument and its wrong result
  std::uintptr_t firstFault[2] = {};  // the first fault's code and address
  DWORD ids[kCallers] = {};
  HANDLE handles[kCallers] = {};
};
Callers* callers = nullptr;

// Marks the threads that call the target, also ones started during the
// rounds: a slot of the system's thread-local storage, which a fault handler
// may read without allocating.
DWORD callerSlot = TlsAlloc();

bool IsCaller() { return TlsGetValue(callerSlot) != nullptr; }

DWORD WINAPI CallWithoutPause(LPVOID seed);

// On a fresh part of its stack the thread calls on, so that every fault
// counts; after many it ends.
[[noreturn]] void ResumeAfterFault() {
  if (++callers->faults < 400) CallWithoutPause(nullptr);
  ExitThread(1);
}

// A calling thread that runs into a broken patch is counted and set calling
// again.
LONG CALLBACK CountFault(EXCEPTION_POINTERS* info) {
  if (callers == nullptr || !IsCaller()) return EXCEPTION_CONTINUE_SEARCH;
  CONTEXT* c = info->ContextRecord;
  if (callers->faults.load() == 0) {
    callers->firstFault[0] = info->ExceptionRecord->ExceptionCode;
    callers->firstFault[1] = reinterpret_cast<std::uintptr_t>(info->ExceptionRecord->ExceptionAddress);
  }
#if defined(__x86_64__)
  c->Rsp = ((c->Rsp - 512) & ~std::uintptr_t{15}) - 8;
  c->Rip = reinterpret_cast<std::uintptr_t>(&ResumeAfterFault);
#elif defined(__aarch64__)
  c->Sp = (c->Sp - 512) & ~std::uintptr_t{15};
  c->Pc = reinterpret_cast<std::uintptr_t>(&ResumeAfterFault);
#else
  c->Esp = ((c->Esp - 512) & ~DWORD{15}) - 4;
  c->Eip = reinterpret_cast<DWORD>(&ResumeAfterFault);
#endif
  return EXCEPTION_CONTINUE_EXECUTION;
}

// Calls the target `calls` times, or until told to stop when `calls` is 0.
void Call(int first, long long calls) {
  TlsSetValue(callerSlot, reinterpret_cast<LPVOID>(1));
  long long original = 0, replaced = 0;
  for (long long n = 0, i = first; (calls == 0 || n < calls) && !callers->stop.load(std::memory_order_relaxed);
       ++n, i = (i + 1) & 0xFFFF) {
    const int result = callers->target(static_cast<int>(i));
    // A caller that read the variable just before a detach stored the
    // target in it may call the entry just after the next attach diverted
    // it again: the replacement then runs twice (or, for a caller the
    // system let wait through more rounds, more often), which is right.
    const int over = result - (i + 7);
    if (over == 0) {
      ++original;
    } else if (over > 0 && over % 1000 == 0 && over <= 5000) {
      ++replaced;
    } else if (++callers->wrong == 1) {
      callers->firstWrong[0] = static_cast<int>(i);
      callers->firstWrong[1] = result;
    }
    if ((i & 0x3FF) == 0) {
      callers->original += original;
      callers->replaced += replaced;
      original = replaced = 0;
    }
  }
  callers->original += original;
  callers->replaced += replaced;
}

DWORD WINAPI CallWithoutPause(LPVOID seed) {
  Call(static_cast<int>(reinterpret_cast<std::intptr_t>(seed)), 0);
  return 0;
}

LONG Transact(bool attach, bool enlistCallers) {
  if (DetourTransactionBegin() != NO_ERROR) return ERROR_INVALID_OPERATION;
  LONG result = DetourUpdateThread(GetCurrentThread());
  for (int t = 0; t < kCallers && enlistCallers; ++t) {
    const LONG enlisted = DetourUpdateThread(callers->handles[t]);
    if (result == NO_ERROR) result = enlisted;
  }
  PVOID replacement = reinterpret_cast<PVOID>(RaceReplacement);
  const LONG step = attach ? DetourAttach(&raceReal, replacement) : DetourDetach(&raceReal, replacement);
  if (result == NO_ERROR) result = step;
  const LONG committed = DetourTransactionCommit();
  return result != NO_ERROR ? result : committed;
}

struct RaceParam {
  const RaceCase* form;
  bool enlistCallers;
};

class InterceptRace : public ::testing::TestWithParam<RaceParam> {};

TEST_P(InterceptRace, CallersNeverRunAHalfWrittenPatch) {
  const RaceCase& c = *GetParam().form;
  const bool enlist = GetParam().enlistCallers;
  CodeBuffer code;
  ASSERT_TRUE(code.Valid());
  code.Put(kHelper, kHelperCode);
  const std::size_t entry = kEntry + c.shift;
  code.Put(entry - c.above.size(), c.above);
  code.Put(entry, c.build(code.AddressAt(entry), code.AddressAt(kHelper)));
  const Bytes before = code.Read(entry - 8, 40);
  raceReal = code.At(entry);

  Callers shared;
  shared.target = reinterpret_cast<RaceFn>(code.At(entry));
  callers = &shared;
  PVOID handler = AddVectoredExceptionHandler(1, CountFault);
  for (int t = 0; t < kCallers; ++t) {
    shared.handles[t] = CreateThread(nullptr, 0, CallWithoutPause,
                                     reinterpret_cast<LPVOID>(std::intptr_t{t} * 0x3000), CREATE_SUSPENDED,
                                     &shared.ids[t]);
    ASSERT_NE(shared.handles[t], nullptr);
  }
  for (HANDLE h : shared.handles) ResumeThread(h);

  const int rounds = Rounds(c.stopsThreads ? kHeldRounds : kRounds);
  int failures = 0;
  intercept::AttachReport report;
  for (int round = 0; round < rounds; ++round) {
    if (Transact(true, enlist) != NO_ERROR) ++failures;
    if (round == 0) report = intercept::LastAttachReport();
    if (Transact(false, enlist) != NO_ERROR) ++failures;
  }
  // Until every caller has seen both sides, bounded.
  for (int more = 0; (shared.original == 0 || shared.replaced == 0) && more < 2000; ++more) {
    Transact(true, enlist);
    Sleep(1);
    Transact(false, enlist);
  }
  shared.stop = true;
  int hung = 0;
  for (HANDLE h : shared.handles) {
    if (WaitForSingleObject(h, 10000) != WAIT_OBJECT_0) {
      ++hung;
      TerminateThread(h, 2);
    }
    CloseHandle(h);
  }
  RemoveVectoredExceptionHandler(handler);
  callers = nullptr;

  std::printf("race %s%s: %d rounds, %lld faults, %lld wrong, %d hung, %d failed transactions\n",
              c.name, enlist ? " (callers enlisted)" : "", rounds, shared.faults.load(),
              shared.wrong.load(), hung, failures);
  if (shared.faults.load() != 0) {
    std::printf("the first fault: %#llx at %#llx, the entry at %#llx\n",
                static_cast<unsigned long long>(shared.firstFault[0]),
                static_cast<unsigned long long>(shared.firstFault[1]),
                static_cast<unsigned long long>(code.AddressAt(entry)));
  }
  EXPECT_EQ(report.outcome, c.form) << intercept::RefusalName(report.refusal);
  EXPECT_EQ(report.stopsThreads, c.stopsThreads);
  EXPECT_EQ(shared.faults.load(), 0);
  EXPECT_EQ(shared.wrong.load(), 0) << "the first: " << shared.firstWrong[1] << " for "
                                    << shared.firstWrong[0];
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(failures, 0);
  EXPECT_GT(shared.original.load(), 0);
  EXPECT_GT(shared.replaced.load(), 0);
  EXPECT_EQ(raceReal, code.At(entry));
  EXPECT_EQ(code.Read(entry, 32), Bytes(before.begin() + 8, before.end()));
}

std::vector<RaceParam> AllRaceParams() {
  std::vector<RaceParam> out;
  for (const RaceCase& c : kRaceCases) out.push_back({&c, false});
  for (const RaceCase& c : kRaceCases) out.push_back({&c, true});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Forms, InterceptRace, ::testing::ValuesIn(AllRaceParams()),
                         [](const ::testing::TestParamInfo<RaceParam>& info) {
                           return std::string(info.param.form->name) +
                                  (info.param.enlistCallers ? "_CallersEnlisted" : "");
                         });

}  // namespace

namespace {

// Threads start and end all through the rounds (some ending while their
// handle stays open), and the rounds alternate between two threads: every
// thread is held while a patch over several instructions is written, however
// new it is, and whichever thread commits.

// The patch over several instructions of this instruction set, written while
// every other thread is held and moved.
const RaceCase& SeveralInstructionsCase() {
  for (const RaceCase& c : kRaceCases) {
    if (std::string(c.name) == kSeveralCase) return c;
  }
  return kRaceCases[0];
}

struct Comers {
  HANDLE slots = CreateSemaphoreW(nullptr, 8, 8, nullptr);  // briefly calling threads at once
  std::atomic<long> started{0};
  std::vector<HANDLE> keptOpen;  // of ended threads, closed at the end
};
Comers* comers = nullptr;

DWORD WINAPI CallBriefly(LPVOID seed) {
  Call(static_cast<int>(reinterpret_cast<std::intptr_t>(seed)), 100000);
  ReleaseSemaphore(comers->slots, 1, nullptr);
  return 0;
}

DWORD WINAPI StartCallers(LPVOID) {
  for (long n = 0; !callers->stop.load(std::memory_order_relaxed); ++n) {
    if (WaitForSingleObject(comers->slots, 100) != WAIT_OBJECT_0) continue;
    HANDLE h = CreateThread(nullptr, 0, CallBriefly, reinterpret_cast<LPVOID>(n * 0x100), 0, nullptr);
    if (h == nullptr) {
      ReleaseSemaphore(comers->slots, 1, nullptr);
      continue;
    }
    ++comers->started;
    if (n % 4 == 0) {
      comers->keptOpen.push_back(h);
    } else {
      CloseHandle(h);
    }
  }
  return 0;
}

// The odd rounds, on a thread of their own.
HANDLE roundAsked = nullptr, roundDone = nullptr;
std::atomic<int> otherFailures{0};
std::atomic<bool> otherStop{false};

std::atomic<LONG> lastFailure{0};

bool Failed(LONG result) {
  if (result != NO_ERROR) lastFailure = result;
  return result != NO_ERROR;
}

DWORD WINAPI CommitOddRounds(LPVOID) {
  while (WaitForSingleObject(roundAsked, INFINITE) == WAIT_OBJECT_0 && !otherStop) {
    if (Failed(Transact(true, false))) ++otherFailures;
    if (Failed(Transact(false, false))) ++otherFailures;
    SetEvent(roundDone);
  }
  return 0;
}

// The several-instructions entry in fresh code, `raceReal` and the callers'
// target on it, and calling threads that fault counted.
struct SeveralInstructionsRace {
  const RaceCase& form = SeveralInstructionsCase();
  CodeBuffer code;
  Callers shared;
  PVOID handler = nullptr;
  Bytes before;

  bool Place() {
    if (!form.stopsThreads || !code.Valid()) return false;
    code.Put(kHelper, kHelperCode);
    code.Put(kEntry - form.above.size(), form.above);
    code.Put(kEntry, form.build(code.AddressAt(kEntry), code.AddressAt(kHelper)));
    before = code.Read(kEntry, 32);
    raceReal = code.At(kEntry);
    shared.target = reinterpret_cast<RaceFn>(code.At(kEntry));
    callers = &shared;
    handler = AddVectoredExceptionHandler(1, CountFault);
    return true;
  }
  ~SeveralInstructionsRace() {
    if (handler != nullptr) RemoveVectoredExceptionHandler(handler);
    callers = nullptr;
  }
  // Every call right, and the entry exactly as it was.
  void ExpectSound() const {
    EXPECT_EQ(shared.faults.load(), 0);
    EXPECT_EQ(shared.wrong.load(), 0) << "the first: " << shared.firstWrong[1] << " for " << shared.firstWrong[0];
    EXPECT_EQ(raceReal, code.At(kEntry));
    EXPECT_EQ(code.Read(kEntry, 32), before);
  }
};

// Waits for a thread the case started; one still running is ended and
// counted as hung.
void Join(HANDLE h, int& hung) {
  if (WaitForSingleObject(h, 10000) != WAIT_OBJECT_0) {
    ++hung;
    TerminateThread(h, 2);
  }
  CloseHandle(h);
}

TEST(InterceptRaceThreads, ThreadsStartedAndEndedMeanwhileAreHeldWhicheverThreadCommits) {
  SeveralInstructionsRace race;
  ASSERT_TRUE(race.Place());
  Callers& shared = race.shared;
  Comers arriving;
  comers = &arriving;
  roundAsked = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  roundDone = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  otherFailures = 0;
  otherStop = false;
  HANDLE other = CreateThread(nullptr, 0, CommitOddRounds, nullptr, 0, nullptr);
  for (int t = 0; t < 2; ++t) {
    shared.handles[t] = CreateThread(nullptr, 0, CallWithoutPause, reinterpret_cast<LPVOID>(std::intptr_t{t} * 0x3000),
                                     0, &shared.ids[t]);
  }
  HANDLE starter = CreateThread(nullptr, 0, StartCallers, nullptr, 0, nullptr);

  const int rounds = Rounds() / 4;
  int failures = 0, hung = 0;
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 1) {
      SetEvent(roundAsked);
      if (WaitForSingleObject(roundDone, 10000) != WAIT_OBJECT_0) ++hung;
      continue;
    }
    if (Failed(Transact(true, false))) ++failures;
    if (Failed(Transact(false, false))) ++failures;
  }
  shared.stop = true;
  otherStop = true;
  SetEvent(roundAsked);
  for (HANDLE h : {other, starter, shared.handles[0], shared.handles[1]}) Join(h, hung);
  // The briefly calling threads: every slot given back.
  for (int i = 0; i < 8; ++i) {
    if (WaitForSingleObject(arriving.slots, 10000) != WAIT_OBJECT_0) ++hung;
  }
  for (HANDLE h : arriving.keptOpen) CloseHandle(h);
  CloseHandle(arriving.slots);
  CloseHandle(roundAsked);
  CloseHandle(roundDone);
  comers = nullptr;

  std::printf("race with threads coming and going: %d rounds, %ld threads started, %lld faults, %lld wrong, "
              "%d hung, %d failed transactions\n",
              rounds, arriving.started.load(), shared.faults.load(), shared.wrong.load(), hung,
              failures + otherFailures.load());
  race.ExpectSound();
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(failures + otherFailures.load(), 0) << "the last: " << lastFailure.load();
  EXPECT_GT(arriving.started.load(), 100);
  EXPECT_GT(shared.original.load(), 0);
  EXPECT_GT(shared.replaced.load(), 0);
}

}  // namespace

namespace {

// Threads keep starting threads all through the rounds, as a process does
// that hands out short work: four threads call the function without pause,
// and each starter keeps two short-lived callers of its own running,
// started by CreateThread or by ntdll's RtlCreateUserThread. A thread held
// before it could run (its creator stopped starting it) must neither make
// an attach fail nor hang the commit; every attach and detach succeeds.
// QORN_RACE_ROUNDS / 50 rounds (200 unless set).
using RtlCreateUserThreadFn = LONG(NTAPI*)(HANDLE process, PVOID security, BOOLEAN suspended,
                                           ULONG zeroBits, SIZE_T reserve, SIZE_T commit,
                                           LPTHREAD_START_ROUTINE start, PVOID param, PHANDLE thread,
                                           PVOID clientId);

enum class Starting { CreateThread, RtlCreateUserThread };

struct Starter {
  Starting how;
  HANDLE slots = CreateSemaphoreW(nullptr, 2, 2, nullptr);
  std::atomic<long> started{0};
  HANDLE thread = nullptr;
};

DWORD WINAPI CallShortly(LPVOID starter) {
  Call(static_cast<int>(reinterpret_cast<std::uintptr_t>(starter) & 0xFFF0), 2000);
  ReleaseSemaphore(static_cast<Starter*>(starter)->slots, 1, nullptr);
  return 0;
}

DWORD WINAPI KeepStarting(LPVOID param) {
  auto* self = static_cast<Starter*>(param);
  static const auto rtlCreate = reinterpret_cast<RtlCreateUserThreadFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlCreateUserThread")));
  while (!callers->stop.load(std::memory_order_relaxed)) {
    if (WaitForSingleObject(self->slots, 100) != WAIT_OBJECT_0) continue;
    HANDLE h = nullptr;
    if (self->how == Starting::CreateThread) {
      h = CreateThread(nullptr, 0, CallShortly, self, 0, nullptr);
    } else if (rtlCreate != nullptr &&
               rtlCreate(GetCurrentProcess(), nullptr, FALSE, 0, 0, 0, CallShortly, self, &h, nullptr) != 0) {
      h = nullptr;
    }
    if (h == nullptr) {
      ReleaseSemaphore(self->slots, 1, nullptr);
      continue;
    }
    ++self->started;
    CloseHandle(h);
  }
  return 0;
}

class InterceptRaceChurn : public ::testing::TestWithParam<Starting> {};

TEST_P(InterceptRaceChurn, NoAttachFailsWhileThreadsKeepStartingThreads) {
  SeveralInstructionsRace race;
  ASSERT_TRUE(race.Place());
  Callers& shared = race.shared;
  for (int t = 0; t < kCallers; ++t) {
    shared.handles[t] = CreateThread(nullptr, 0, CallWithoutPause,
                                     reinterpret_cast<LPVOID>(std::intptr_t{t} * 0x3000), 0, &shared.ids[t]);
  }
  Starter starters[4];
  for (Starter& s : starters) {
    s.how = GetParam();
    s.thread = CreateThread(nullptr, 0, KeepStarting, &s, 0, nullptr);
  }

  const int rounds = std::max(20, Rounds() / 50);
  int failures = 0, busy = 0, hung = 0;
  LONG last = NO_ERROR;
  LARGE_INTEGER frequency, begin, end;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&begin);
  for (int round = 0; round < rounds; ++round) {
    // A detach follows only an attach that took.
    for (bool attach : {true, false}) {
      const LONG result = Transact(attach, false);
      if (result == ERROR_BUSY) ++busy;
      if (result != NO_ERROR) {
        ++failures;
        last = result;
        break;
      }
    }
  }
  QueryPerformanceCounter(&end);
  shared.stop = true;
  long started = 0;
  for (Starter& s : starters) {
    Join(s.thread, hung);
    for (int i = 0; i < 2; ++i) {
      if (WaitForSingleObject(s.slots, 10000) != WAIT_OBJECT_0) ++hung;
    }
    CloseHandle(s.slots);
    started += s.started.load();
  }
  for (HANDLE h : shared.handles) Join(h, hung);

  const double msPerRound = 1000.0 * static_cast<double>(end.QuadPart - begin.QuadPart) /
                            static_cast<double>(frequency.QuadPart) / rounds;
  std::printf("race with threads starting threads (%s): %d rounds, %.2f ms a round, %ld threads started, "
              "%lld faults, %lld wrong, %d hung, %d failed transactions (%d busy)\n",
              GetParam() == Starting::CreateThread ? "CreateThread" : "RtlCreateUserThread", rounds,
              msPerRound, started, shared.faults.load(), shared.wrong.load(), hung, failures, busy);
  race.ExpectSound();
  EXPECT_EQ(hung, 0);
  EXPECT_GT(started, 8);
  EXPECT_EQ(failures, 0) << "the last: " << last << " (" << busy << " busy)";
}

INSTANTIATE_TEST_SUITE_P(Starters, InterceptRaceChurn,
                         ::testing::Values(Starting::CreateThread, Starting::RtlCreateUserThread),
                         [](const ::testing::TestParamInfo<Starting>& info) {
                           return std::string(info.param == Starting::CreateThread ? "CreateThread"
                                                                                    : "RtlCreateUserThread");
                         });

}  // namespace
