// The real kernel32 and KernelBase entry points that the module diverts,
// attached and detached one at a time in this process, on either processor.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "intercept/diagnosis.h"
#include "intercept/intercept.h"

namespace {

// The no-op first instruction that the hot-patch form skips: mov edi, edi on
// x86, lea rsp, [rsp+0] on x64. AArch64 entries have none: the first
// instruction is moved into a trampoline and a `b` takes its place.
#if defined(__x86_64__)
constexpr int kHotPatchNop = 8;
#elif defined(__aarch64__)
// Zero also serves as a switch: the tests below compare against it to choose between the hot-patch
// expectations and the trampoline ones.
constexpr int kHotPatchNop = 0;
#else
constexpr int kHotPatchNop = 2;
#endif

// One slot per row of kEntries. A slot holds the entry address before the attach, the address that
// continues into the real function while attached, and the entry again after the detach. The
// replacements read it at call time, so it has to be set before the attach.
PVOID reals[10];
// Atomic because the entries belong to the whole process: another thread may come through a
// replacement while a row is attached.
std::atomic<int> calls[10];

// A replacement gets no argument telling which entry was diverted, so the row is compiled in.
// CountingLoadLibraryA<0> and CountingLoadLibraryA<4> are separate functions, which keeps the
// kernel32 and KernelBase counts and continuations apart.
template <int Row>
HMODULE WINAPI CountingLoadLibraryA(LPCSTR name) {
  ++calls[Row];
  return reinterpret_cast<decltype(&LoadLibraryA)>(reals[Row])(name);
}
template <int Row>
HMODULE WINAPI CountingLoadLibraryW(LPCWSTR name) {
  ++calls[Row];
  return reinterpret_cast<decltype(&LoadLibraryW)>(reals[Row])(name);
}
template <int Row>
HMODULE WINAPI CountingLoadLibraryExA(LPCSTR name, HANDLE file, DWORD flags) {
  ++calls[Row];
  return reinterpret_cast<decltype(&LoadLibraryExA)>(reals[Row])(name, file, flags);
}
template <int Row>
HMODULE WINAPI CountingLoadLibraryExW(LPCWSTR name, HANDLE file, DWORD flags) {
  ++calls[Row];
  return reinterpret_cast<decltype(&LoadLibraryExW)>(reals[Row])(name, file, flags);
}
using WerRegisterFn = HRESULT(WINAPI*)(PCWSTR, PVOID);
// Tied to slot 8, which the kernel32 row and the KernelBase trampoline test share. Each test sets
// the slot and the count again before it attaches.
HRESULT WINAPI CountingWerRegister(PCWSTR dll, PVOID context) {
  ++calls[8];
  return reinterpret_cast<WerRegisterFn>(reals[8])(dll, context);
}
LPTOP_LEVEL_EXCEPTION_FILTER WINAPI CountingSetFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
  ++calls[9];
  return reinterpret_cast<decltype(&SetUnhandledExceptionFilter)>(reals[9])(filter);
}

// Calls the entry through an address looked up before the attach.
using Invoke = bool (*)(PVOID entry);

// Loading a module that is already present yields its existing handle, so true means that the call
// got through to the real loader and its result came back unchanged. The added reference is not
// released; kernel32 stays loaded for the life of the process anyway.
bool InvokeLoadLibraryA(PVOID f) {
  return reinterpret_cast<decltype(&LoadLibraryA)>(f)("kernel32.dll") == GetModuleHandleW(L"kernel32.dll");
}
bool InvokeLoadLibraryW(PVOID f) {
  return reinterpret_cast<decltype(&LoadLibraryW)>(f)(L"kernel32.dll") == GetModuleHandleW(L"kernel32.dll");
}
bool InvokeLoadLibraryExA(PVOID f) {
  return reinterpret_cast<decltype(&LoadLibraryExA)>(f)("kernel32.dll", nullptr, 0) ==
         GetModuleHandleW(L"kernel32.dll");
}
bool InvokeLoadLibraryExW(PVOID f) {
  return reinterpret_cast<decltype(&LoadLibraryExW)>(f)(L"kernel32.dll", nullptr, 0) ==
         GetModuleHandleW(L"kernel32.dll");
}
// The result of the registration is not judged, since the DLL path is made up. The callers learn
// from the call count whether the entry was diverted.
bool InvokeWerRegister(PVOID f) {
  const HRESULT hr = reinterpret_cast<WerRegisterFn>(f)(L"C:\\nowhere\\none.dll", nullptr);
  // A successful registration would outlast the test in this process, so it is undone with the
  // same path and context.
  if (SUCCEEDED(hr)) {
    using Unregister = HRESULT(WINAPI*)(PCWSTR, PVOID);
    auto unregister = reinterpret_cast<Unregister>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "WerUnregisterRuntimeExceptionModule")));
    if (unregister != nullptr) unregister(L"C:\\nowhere\\none.dll", nullptr);
  }
  return true;
}
LONG WINAPI SomeFilter(EXCEPTION_POINTERS*) { return EXCEPTION_CONTINUE_SEARCH; }
bool InvokeSetFilter(PVOID f) {
  auto set = reinterpret_cast<decltype(&SetUnhandledExceptionFilter)>(f);
  const LPTOP_LEVEL_EXCEPTION_FILTER previous = set(SomeFilter);
  // The second call does two jobs: it puts the earlier filter back and returns the one it
  // displaces, which must be SomeFilter. One invocation therefore passes the entry twice.
  const bool answered = set(previous) == SomeFilter;
  return answered;
}

struct EntryCase {
  const wchar_t* module;
  const char* function;
  PVOID replacement;
  Invoke invoke;
};

// The order matters: a row's index selects its slot in reals and calls and must equal the template
// argument, or the fixed 8 or 9, inside its replacement. The later tests also name rows 1, 7 and 8
// by number.
const EntryCase kEntries[10] = {
    {L"kernel32.dll", "LoadLibraryA", reinterpret_cast<PVOID>(CountingLoadLibraryA<0>), InvokeLoadLibraryA},
    {L"kernel32.dll", "LoadLibraryW", reinterpret_cast<PVOID>(CountingLoadLibraryW<1>), InvokeLoadLibraryW},
    {L"kernel32.dll", "LoadLibraryExA", reinterpret_cast<PVOID>(CountingLoadLibraryExA<2>), InvokeLoadLibraryExA},
    {L"kernel32.dll", "LoadLibraryExW", reinterpret_cast<PVOID>(CountingLoadLibraryExW<3>), InvokeLoadLibraryExW},
    {L"Kernelbase.dll", "LoadLibraryA", reinterpret_cast<PVOID>(CountingLoadLibraryA<4>), InvokeLoadLibraryA},
    {L"Kernelbase.dll", "LoadLibraryW", reinterpret_cast<PVOID>(CountingLoadLibraryW<5>), InvokeLoadLibraryW},
    {L"Kernelbase.dll", "LoadLibraryExA", reinterpret_cast<PVOID>(CountingLoadLibraryExA<6>), InvokeLoadLibraryExA},
    {L"Kernelbase.dll", "LoadLibraryExW", reinterpret_cast<PVOID>(CountingLoadLibraryExW<7>), InvokeLoadLibraryExW},
    {L"kernel32.dll", "WerRegisterRuntimeExceptionModule", reinterpret_cast<PVOID>(CountingWerRegister),
     InvokeWerRegister},
    {L"kernel32.dll", "SetUnhandledExceptionFilter", reinterpret_cast<PVOID>(CountingSetFilter),
     InvokeSetFilter},
};

// Runs one attach or detach as a transaction of its own and returns the first error met. Once the
// transaction is open the commit is reached even after a failed step, so none stays open for the
// next call. If the attach fails and the commit succeeds, the attach's error is returned.
LONG Transact(bool attach, PVOID* variable, PVOID replacement) {
  if (DetourTransactionBegin() != NO_ERROR) return ERROR_INVALID_OPERATION;
  LONG result = DetourUpdateThread(GetCurrentThread());
  const LONG step = attach ? DetourAttach(variable, replacement) : DetourDetach(variable, replacement);
  if (result == NO_ERROR) result = step;
  const LONG committed = DetourTransactionCommit();
  return result != NO_ERROR ? result : committed;
}

TEST(SystemEntries, EachIsDivertedInTheHotPatchFormAndRestored) {
  for (int row = 0; row < 10; ++row) {
    const EntryCase& c = kEntries[row];
    SCOPED_TRACE(::testing::Message() << row + 1 << " " << c.function);
    const HMODULE module = GetModuleHandleW(c.module);
    ASSERT_NE(module, nullptr);
    PVOID entry = reinterpret_cast<PVOID>(GetProcAddress(module, c.function));
    ASSERT_NE(entry, nullptr);
    // Sixteen bytes from the entry on, compared after the detach to show that the code was put
    // back exactly.
    unsigned char before[16];
    std::memcpy(before, entry, sizeof before);

    reals[row] = entry;
    calls[row] = 0;
    ASSERT_EQ(Transact(true, &reals[row], c.replacement), NO_ERROR);
    // Taken before the detach and before the next row's attach, so that it describes this row.
    const intercept::AttachReport report = intercept::LastAttachReport();
    // The module's form table, as this build finds it.
    std::printf("form of row %d, %ls!%s: %s%s\n", row + 1, c.module, c.function,
                intercept::OutcomeName(report.outcome), report.stopsThreads ? ", holding threads" : "");
    if (kHotPatchNop != 0) {
      EXPECT_EQ(report.outcome, intercept::AttachOutcome::HotPatch);
      EXPECT_FALSE(report.stopsThreads);
      // The variable must point just past the no-op: for an entry at 0x1000 that is 0x1008 on x64
      // and 0x1002 on x86.
      EXPECT_EQ(reals[row], static_cast<unsigned char*>(entry) + kHotPatchNop) << "hot-patch form";
    } else {
      EXPECT_EQ(report.outcome, intercept::AttachOutcome::OneInstruction);
      // Every AArch64 instruction is four bytes long, so this is exactly one moved instruction.
      EXPECT_EQ(report.movedLength, 4);
      EXPECT_EQ(reals[row], reinterpret_cast<PVOID>(report.trampoline));
    }
    EXPECT_TRUE(c.invoke(entry));
    // At least one, not exactly one: the filter row calls its entry twice, and other code in the
    // process may use the same entry.
    EXPECT_GE(calls[row].load(), 1);

    ASSERT_EQ(Transact(false, &reals[row], c.replacement), NO_ERROR);
    EXPECT_EQ(reals[row], entry);
    EXPECT_EQ(std::memcmp(before, entry, sizeof before), 0);
    // The count reached while attached is the baseline: the same call through the restored entry
    // must leave it unchanged.
    const int seen = calls[row];
    EXPECT_TRUE(c.invoke(entry));
    EXPECT_EQ(calls[row].load(), seen) << "no longer diverted";
  }
}

TEST(SystemEntries, CallsThroughTheImportTableAreDiverted) {
  PVOID entry = reinterpret_cast<PVOID>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "LoadLibraryW"));
  reals[1] = entry;
  calls[1] = 0;
  ASSERT_EQ(Transact(true, &reals[1], kEntries[1].replacement), NO_ERROR);
  // Called by name, not through the looked-up address. The call still counts because the attach
  // changes the code at the entry and not the caller's pointer to it.
  EXPECT_EQ(LoadLibraryW(L"kernel32.dll"), GetModuleHandleW(L"kernel32.dll"));
  EXPECT_EQ(calls[1].load(), 1);
  ASSERT_EQ(Transact(false, &reals[1], kEntries[1].replacement), NO_ERROR);
}

TEST(SystemEntries, OneRequestPassesTheKernel32AndTheKernelBaseReplacement) {
  const HMODULE k32 = GetModuleHandleW(L"kernel32.dll");
  const HMODULE kb = GetModuleHandleW(L"Kernelbase.dll");
  reals[1] = reinterpret_cast<PVOID>(GetProcAddress(k32, "LoadLibraryW"));
  reals[7] = reinterpret_cast<PVOID>(GetProcAddress(kb, "LoadLibraryExW"));
  calls[1] = 0;
  calls[7] = 0;
  ASSERT_EQ(Transact(true, &reals[1], kEntries[1].replacement), NO_ERROR);
  ASSERT_EQ(Transact(true, &reals[7], kEntries[7].replacement), NO_ERROR);
  EXPECT_NE(LoadLibraryW(L"kernel32.dll"), nullptr);
  EXPECT_EQ(calls[1].load(), 1);
  EXPECT_GE(calls[7].load(), 1) << "the kernel32 entry reaches KernelBase's through its entry point";
  // Detached in the reverse order of the attaches, each in its own transaction.
  ASSERT_EQ(Transact(false, &reals[7], kEntries[7].replacement), NO_ERROR);
  ASSERT_EQ(Transact(false, &reals[1], kEntries[1].replacement), NO_ERROR);
}

// KernelBase's own Wer entry has no padding: the general path moves its first
// instructions into a trampoline, which then runs the real function.
TEST(SystemEntries, AnEntryWithoutPaddingIsMovedIntoATrampoline) {
  const HMODULE kb = GetModuleHandleW(L"Kernelbase.dll");
  PVOID entry = reinterpret_cast<PVOID>(GetProcAddress(kb, "WerRegisterRuntimeExceptionModule"));
  if (entry == nullptr) GTEST_SKIP() << "no such export";
  unsigned char before[16];
  std::memcpy(before, entry, sizeof before);
  reals[8] = entry;
  calls[8] = 0;
  ASSERT_EQ(Transact(true, &reals[8], reinterpret_cast<PVOID>(CountingWerRegister)), NO_ERROR);
  EXPECT_NE(reals[8], entry);
  // Checked only where a no-op length exists; with zero it would repeat the check above.
  if (kHotPatchNop != 0) EXPECT_NE(reals[8], static_cast<unsigned char*>(entry) + kHotPatchNop) << "plain form";
  const intercept::AttachReport report = intercept::LastAttachReport();
  std::printf("form of Kernelbase.dll!WerRegisterRuntimeExceptionModule: %s%s\n",
              intercept::OutcomeName(report.outcome), report.stopsThreads ? ", holding threads" : "");
  EXPECT_TRUE(InvokeWerRegister(entry));
  // Exactly one, since InvokeWerRegister calls the entry once and its clean-up goes through a
  // different export.
  EXPECT_EQ(calls[8].load(), 1);
  ASSERT_EQ(Transact(false, &reals[8], reinterpret_cast<PVOID>(CountingWerRegister)), NO_ERROR);
  EXPECT_EQ(std::memcmp(before, entry, sizeof before), 0);
  EXPECT_TRUE(InvokeWerRegister(entry));
  EXPECT_EQ(calls[8].load(), 1) << "no longer diverted";
}

// ntdll's image-mapping entry, two instructions first on x64 (mov r10, rcx;
// mov eax, imm32): attached and restored, held threads and all.
TEST(SystemEntries, TheImageMappingEntryIsDivertedAndRestored) {
  PVOID entry = reinterpret_cast<PVOID>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtMapViewOfSection"));
  ASSERT_NE(entry, nullptr);
  unsigned char before[16];
  std::memcpy(before, entry, sizeof before);
  // A local variable is enough, because the replacement does not continue through it.
  // CountingSetFilter has another signature and forwards to slot 9, so nothing that maps an image
  // may be added between the attach and the detach.
  PVOID variable = entry;
  // Any code will do as the replacement: nothing calls the entry meanwhile.
  PVOID replacement = reinterpret_cast<PVOID>(CountingSetFilter);
  ASSERT_EQ(Transact(true, &variable, replacement), NO_ERROR);
  const intercept::AttachReport report = intercept::LastAttachReport();
  std::printf("form of ntdll.dll!NtMapViewOfSection: %s%s\n", intercept::OutcomeName(report.outcome),
              report.stopsThreads ? ", holding threads" : "");
  // Only a refusal fails here; the form chosen may differ between processors and systems and is
  // just printed.
  EXPECT_NE(report.outcome, intercept::AttachOutcome::Refused);
  ASSERT_EQ(Transact(false, &variable, replacement), NO_ERROR);
  EXPECT_EQ(variable, entry);
  EXPECT_EQ(std::memcmp(before, entry, sizeof before), 0);
}

}  // namespace
