// The hold's own reader of contexts is a thread the library starts, and the
// process's DLLs run code on every new thread (their TLS callbacks and
// DllMain): on the reader that code would run while every other thread is
// held, unheld itself, through the bytes being written. This case is the
// first hold of its process, which starts the reader, and so has a program
// of its own.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>

#include "code_buffer.h"
#include "several_instructions.h"
#include "intercept/intercept.h"
#include "intercept/thread_hold.h"

namespace {

using namespace intercept_test;

#if defined(__i386__)
using Target = int(__fastcall*)(int);
#else
using Target = int (*)(int);
#endif

struct ThreadAttachReport {
  LONG notifications;
  LONG calls;
  LONG wrong;
  DWORD lastThread;
};
using ArmFn = void (*)(Target, DWORD);
using DisarmFn = void (*)(ThreadAttachReport*);
using InsideFn = DWORD (*)(LONG*);

// The threads whose contexts a hold read, by the hold's own stand-in for
// the read.
intercept::ThreadCalls system;
std::atomic<DWORD> watched{0};
std::atomic<bool> watchedRead{false};
BOOL WINAPI NotingGetContext(HANDLE thread, LPCONTEXT context) {
  if (watched.load() != 0 && GetThreadId(thread) == watched.load()) watchedRead = true;
  return system.getContext(thread, context);
}

PVOID real = nullptr;
#if defined(__i386__)
int __fastcall Replacement(int x) { return reinterpret_cast<Target>(real)(x); }
#else
int Replacement(int x) { return reinterpret_cast<Target>(real)(x); }
#endif

LONG Transact(bool attach) {
  DetourTransactionBegin();
  DetourUpdateThread(GetCurrentThread());
  const auto replacement = reinterpret_cast<PVOID>(Replacement);
  const LONG step = attach ? DetourAttach(&real, replacement) : DetourDetach(&real, replacement);
  const LONG committed = DetourTransactionCommit();
  return step != NO_ERROR ? step : committed;
}

DWORD WINAPI Wait(LPVOID event) { return WaitForSingleObject(event, INFINITE); }
DWORD WINAPI Nothing(LPVOID) { return 0; }

// The reader is started by the first hold, while the DLL calls the entry
// from the thread-attach code of every new thread for 300 ms; the commits
// go on for a second. A thread that runs those calls all through a commit
// that holds every other thread is held and read by it (or, where the
// system leaves those notifications out for the reader, runs none there),
// and every call comes back right; a thread the test starts afterwards
// still gets the DLL's notifications.
TEST(HoldReader, RunsNoThreadAttachCodeOfTheProcessDlls) {
  const HMODULE dll = LoadLibraryW(L"intercept_thread_attach.dll");
  ASSERT_NE(dll, nullptr);
  const auto arm = reinterpret_cast<ArmFn>(reinterpret_cast<void*>(GetProcAddress(dll, "ArmThreadAttach")));
  const auto disarm = reinterpret_cast<DisarmFn>(reinterpret_cast<void*>(GetProcAddress(dll, "DisarmThreadAttach")));
  const auto inside = reinterpret_cast<InsideFn>(reinterpret_cast<void*>(GetProcAddress(dll, "ThreadAttachInside")));
  ASSERT_NE(arm, nullptr);
  ASSERT_NE(disarm, nullptr);
  ASSERT_NE(inside, nullptr);

  CodeBuffer code;
  ASSERT_TRUE(code.Valid());
  code.Put(0x200 - kEndOfAnother.size(), kEndOfAnother);
  real = code.Put(0x200, kSeveral);
  const auto entry = reinterpret_cast<Target>(code.At(0x200));
  ASSERT_EQ(entry(1), 8);

  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE other = CreateThread(nullptr, 0, Wait, stop, 0, nullptr);
  ASSERT_NE(other, nullptr);
  Sleep(50);

  system = intercept::ReplaceThreadCalls({});
  intercept::ReplaceThreadCalls({system.nextThread, system.query, system.suspend, NotingGetContext});
  arm(entry, 300);
  int rounds = 0, failed = 0, throughout = 0, unheld = 0;
  const ULONGLONG began = GetTickCount64();
  while (GetTickCount64() - began < 1000) {
    LONG begunBefore = 0, begunAfter = 0;
    watched = inside(&begunBefore);
    watchedRead = false;
    if (Transact(true) != NO_ERROR) ++failed;
    const DWORD after = inside(&begunAfter);
    if (watched.load() != 0 && after == watched.load() && begunAfter == begunBefore) {
      ++throughout;
      if (!watchedRead.load()) ++unheld;
    }
    watched = 0;
    if (Transact(false) != NO_ERROR) ++failed;
    ++rounds;
  }
  ThreadAttachReport during = {};
  disarm(&during);
  intercept::ReplaceThreadCalls(system);
  EXPECT_EQ(failed, 0) << "of " << 2 * rounds;
  EXPECT_EQ(unheld, 0) << "attaches that left the thread-attach code running, of " << throughout
                       << " that it ran all through (" << during.notifications << " notifications, "
                       << during.calls << " calls)";
  EXPECT_EQ(during.wrong, 0) << "of " << during.calls;
  EXPECT_EQ(code.Read(0x200, kSeveral.size()), kSeveral);

  // The DLL's notifications reach the threads of others.
  arm(entry, 1);
  DWORD id = 0;
  HANDLE later = CreateThread(nullptr, 0, Nothing, nullptr, 0, &id);
  ASSERT_NE(later, nullptr);
  WaitForSingleObject(later, 10000);
  CloseHandle(later);
  ThreadAttachReport after = {};
  disarm(&after);
  EXPECT_GT(after.notifications, during.notifications);
  EXPECT_EQ(after.lastThread, id);

  SetEvent(stop);
  WaitForSingleObject(other, 10000);
  CloseHandle(other);
  CloseHandle(stop);
}

}  // namespace
