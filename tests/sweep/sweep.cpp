// Diverts every code export of the system's DLLs (or of files named) once, in a child process per
// DLL: attach a counting replacement, commit, detach, commit, each in its own
// transaction, checking the entry's bytes and page protections on the way.
//
//   sweep run [--every N] [--timeout S] [--figures FILE] [--summary FILE]
//             [--functions] [--strict] [[--origin NAME] DLL|PATH...]
//
// A DLL is a system DLL's name, or the path of a file built elsewhere;
// --origin names who built the DLLs after it ("wine" unless told), so that
// the figures keep Wine's own code apart from a Windows toolchain's.
// --functions diverts every function start of each DLL's function table
// instead of its exports. On x64 and ARM64 each trampoline's unwind from
// its jump back is compared with the original's (unwind_compare.h), and
// each patch over bytes a branch of the module lands in is counted; with
// --strict those fail the run as a crash does.
//   sweep child DLL LOG [--every N [--functions]]
//
// The child writes a line to LOG before each attach ("T name") and after the
// entry is back ("R ..."), so that a crash or a hang names the function: the
// parent reads the log once the child has ended or has been stopped.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "counting_thunks.h"
#include "export_list.h"
#include "function_starts.h"
#include "moved_calls.h"
#include "intercept/diagnosis.h"
#include "intercept/intercept.h"
#include "one_step_transaction.h"
#include "unwind_compare.h"

namespace {

#if defined(__aarch64__)
constexpr const char* kArch = "arm64";
#elif defined(_WIN64)
constexpr const char* kArch = "x64";
#else
constexpr const char* kArch = "x86";
#endif

// The system DLLs the suite's processes load first, then more that they may.
const wchar_t* const kDefaultDlls[] = {
    L"ntdll",    L"kernelbase", L"kernel32", L"user32",   L"gdi32",    L"advapi32", L"ole32",
    L"oleaut32", L"shell32",    L"shlwapi",  L"msvcrt",   L"ucrtbase", L"ws2_32",   L"crypt32",
    L"rpcrt4",   L"combase",    L"sechost",  L"comctl32", L"comdlg32", L"uxtheme",  L"imm32",
    L"winmm",    L"version",    L"setupapi", L"wininet",  L"urlmon",   L"winhttp",  L"secur32",
    L"bcrypt",   L"ncrypt",     L"wintrust", L"propsys",  L"iphlpapi", L"dnsapi",   L"mpr",
    L"netapi32", L"userenv",    L"dbghelp",  L"imagehlp", L"psapi",    L"dwmapi",   L"msi",
    L"msvcp140", L"vcruntime140",
};

// A DLL is named by its system name ("kernel32"), or by a path to a file
// of its own (a program built elsewhere, saved under a ".dll" name).
bool IsPath(const std::wstring& dll) { return dll.find_first_of(L"\\/:") != std::wstring::npos; }

std::wstring FilePart(const std::wstring& dll) {
  const std::size_t slash = dll.find_last_of(L"\\/:");
  return slash == std::wstring::npos ? dll : dll.substr(slash + 1);
}

std::wstring DllFile(const std::wstring& dll) {
  return IsPath(dll) && FilePart(dll).find(L'.') != std::wstring::npos ? dll : dll + L".dll";
}

std::string Narrow(const std::wstring& w) {
  std::string s;
  for (wchar_t c : w) s += c < 128 ? static_cast<char>(c) : '?';
  return s;
}

// ---------------------------------------------------------------- child ---

HANDLE logFile = INVALID_HANDLE_VALUE;

void Log(const std::string& line) {
  DWORD written;
  const std::string text = line + "\n";
  WriteFile(logFile, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

LONG WINAPI LogCrash(EXCEPTION_POINTERS* info) {
  char line[96];
  std::snprintf(line, sizeof line, "X\t%08lx\t%p",
                static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode),
                info->ExceptionRecord->ExceptionAddress);
  Log(line);
  TerminateProcess(GetCurrentProcess(), 3);
  return EXCEPTION_EXECUTE_HANDLER;
}

constexpr std::ptrdiff_t kBefore = 16;
// Diversions held at once in the batch phase; the library keeps 128.
constexpr std::size_t kBatch = 100;
constexpr std::ptrdiff_t kAfter = 32;

// The entry's neighbourhood as far as it is readable, and the protection of
// the pages a patch can touch.
struct Snapshot {
  std::uint8_t bytes[kBefore + kAfter];
  bool readable[kBefore + kAfter];
  DWORD protect[2];
};

DWORD ProtectionAt(std::uintptr_t address) {
  MEMORY_BASIC_INFORMATION info{};
  if (VirtualQuery(reinterpret_cast<LPCVOID>(address), &info, sizeof info) == 0) return 0;
  return info.State == MEM_COMMIT ? info.Protect : 0;
}

bool Readable(DWORD protect) {
  return protect != 0 && (protect & (PAGE_GUARD | PAGE_NOACCESS)) == 0;
}

void Take(std::uintptr_t target, Snapshot& s) {
  const DWORD prev = ProtectionAt(target - kBefore);
  const DWORD here = ProtectionAt(target);
  const DWORD next = ProtectionAt(target + kAfter - 1);
  const std::uintptr_t page = target & ~std::uintptr_t{4095};
  for (std::ptrdiff_t i = 0; i < kBefore + kAfter; ++i) {
    const std::uintptr_t at = target - kBefore + i;
    const DWORD p = at < page ? prev : at >= page + 4096 ? next : here;
    s.readable[i] = Readable(p);
    s.bytes[i] = s.readable[i] ? *reinterpret_cast<const std::uint8_t*>(at) : 0;
  }
  s.protect[0] = ProtectionAt(target - 5);
  s.protect[1] = ProtectionAt(target + 18);
}

#if defined(__aarch64__)
std::uint32_t Word(std::uintptr_t at) {
  std::uint32_t w;
  std::memcpy(&w, reinterpret_cast<const void*>(at), 4);
  return w;
}

// Where a chain of b imm26 and ldr xN, #8; br xN; .quad from `at` ends, at
// most `hops` deep: the one-instruction form's branch, a relay, and the
// several-instruction form's absolute branch.
std::uintptr_t FollowJumps(std::uintptr_t at, int hops) {
  for (int i = 0; i < hops; ++i) {
    const std::uint32_t w = Word(at);
    if ((w & 0xFC000000u) == 0x14000000u) {
      const std::int32_t imm26 = static_cast<std::int32_t>(w << 6) >> 6;
      at += static_cast<std::intptr_t>(imm26) * 4;
    } else if ((w & 0xFFFFFFE0u) == 0x58000040u &&
               Word(at + 4) == (0xD61F0000u | ((w & 0x1Fu) << 5))) {
      std::memcpy(&at, reinterpret_cast<const void*>(at + 8), 8);
    } else {
      break;
    }
  }
  return at;
}
#else
// Where a jmp rel8 / jmp rel32 chain from `at` ends, at most `hops` deep.
std::uintptr_t FollowJumps(std::uintptr_t at, int hops) {
  for (int i = 0; i < hops; ++i) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(at);
    if (p[0] == 0xEB) {
      at = at + 2 + static_cast<std::int8_t>(p[1]);
    } else if (p[0] == 0xE9) {
      std::int32_t rel;
      std::memcpy(&rel, p + 1, 4);
      at = at + 5 + static_cast<std::intptr_t>(rel);
    } else {
#ifdef _WIN64
      // jmp [rip+0]: the absolute form a far replacement needs.
      if (p[0] == 0xFF && p[1] == 0x25) {
        std::int32_t rel;
        std::memcpy(&rel, p + 2, 4);
        std::uintptr_t cell = at + 6 + static_cast<std::intptr_t>(rel);
        at = *reinterpret_cast<const std::uintptr_t*>(cell);
        continue;
      }
#endif
      break;
    }
  }
  return at;
}

#endif

std::string Hex(const std::uint8_t* p, std::size_t n) {
  std::string s;
  char b[4];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    if (i) s += ' ';
    s += b;
  }
  return s;
}

// Bytes of the neighbourhood that differ, outside the padding a hot patch
// keeps its staging jump in.
bool SameBytes(const Snapshot& a, const Snapshot& b, bool allowPadding) {
  for (std::ptrdiff_t i = 0; i < kBefore + kAfter; ++i) {
    if (allowPadding && i >= kBefore - 5 && i < kBefore) continue;
    if (a.readable[i] != b.readable[i] || a.bytes[i] != b.bytes[i]) return false;
  }
  return true;
}


// QORN_SWEEP_FAULT_AT=crash:NAME or hang:NAME makes the child crash or hang
// where it would attach NAME: the check that such a run names the function.
std::string FaultAt() {
  char value[256] = "";
  const DWORD n = GetEnvironmentVariableA("QORN_SWEEP_FAULT_AT", value, sizeof value);
  return n > 0 && n < sizeof value ? std::string(value, n) : std::string();
}

// A patch must change bytes of its own entry's function only (the module's
// function table gives the extent of every function with unwind data); the
// padding of a hot patch must lie in no function at all.
int RunChild(const std::wstring& dll, const std::wstring& logPath, int every, bool functionStarts) {
  const std::string faultAt = FaultAt();
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  logFile = CreateFileW(logPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
  if (logFile == INVALID_HANDLE_VALUE) return 2;
  SetUnhandledExceptionFilter(LogCrash);
  HMODULE module = LoadLibraryW(DllFile(dll).c_str());
  // A program whose imports this Wine lacks (ProcessPrng of
  // bcryptprimitives, say) is mapped without them: its code never runs
  // here, it is only patched.
  if (module == nullptr && IsPath(dll)) {
    module = LoadLibraryExW(DllFile(dll).c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
  }
  if (module == nullptr) {
    Log("L\tcannot load");
    return 2;
  }
  const FunctionExtents functions(module);
  std::size_t exportCount = 0, forwarders = 0, data = 0, code = 0;
  std::vector<ExportEntry> entries;
  if (functionStarts) {
    // The table's entries, those that continue a function, and the starts.
    FunctionStarts starts = ListFunctionStarts(module, functions);
    entries = std::move(starts.starts);
    exportCount = starts.tableEntries;
    data = starts.continuations;
    code = entries.size();
  } else {
    entries = ListExports(module, exportCount);
    for (const ExportEntry& e : entries) {
      forwarders += e.kind == ExportKind::Forwarder;
      data += e.kind == ExportKind::Data;
      code += e.kind == ExportKind::Code;
    }
  }
  const BranchTargets branches = ListBranchTargets(module, functions);
  wchar_t path[MAX_PATH] = L"";
  GetModuleFileNameW(module, path, MAX_PATH);
  char line[512];
  std::snprintf(line, sizeof line, "M\t%s\t%s\t%zu\t%zu\t%zu\t%zu", Narrow(path).c_str(),
                IsWineBuiltin(module) ? "builtin" : "native", exportCount, forwarders, data, code);
  Log(line);

  std::size_t inFunctionTable = 0, unwindsCompared = 0, unwindsNotCompared = 0;
  CountingThunks thunks(entries.size());
  if (!thunks.Ok()) {
    Log("L\tno thunk memory");
    return 2;
  }
  const DWORD started = GetTickCount();
  std::size_t n = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ExportEntry& e = entries[i];
    if (e.kind != ExportKind::Code) continue;
    if (n++ % every != 0) continue;
    const auto target = reinterpret_cast<std::uintptr_t>(module) + e.rva;
    PVOID* variable = thunks.Variable(i);
    PVOID replacement = thunks.Replacement(i);
    *variable = reinterpret_cast<PVOID>(target);
    Log("T\t" + e.name);
    if (faultAt == "crash:" + e.name) *static_cast<volatile int*>(nullptr) = 1;
    if (faultAt == "hang:" + e.name) Sleep(INFINITE);

    Snapshot before{}, attached{}, after{};
    Take(target, before);
    const LONG attachResult = Transact(true, variable, replacement);
    const intercept::AttachReport report = intercept::LastAttachReport();
    Take(target, attached);
    std::string outcome, detail = "-", faults;
    auto fault = [&](const char* what) {
      if (!faults.empty()) faults += ',';
      faults += what;
    };
    LONG calls = 0;
    if (attachResult == NO_ERROR) {
      const bool ours = report.target == target;
      const bool hot = ours && report.outcome == intercept::AttachOutcome::HotPatch;
      const bool general = ours && report.outcome == intercept::AttachOutcome::GeneralHotPatch;
      const bool shortFn = ours && report.outcome == intercept::AttachOutcome::ShortFunction;
      const bool plain = ours && report.outcome == intercept::AttachOutcome::Plain;
      const bool one = ours && report.outcome == intercept::AttachOutcome::OneInstruction;
      const bool several = ours && report.outcome == intercept::AttachOutcome::SeveralInstructions;
      // Both hot-patch forms keep their staging jump in the filler above.
      const bool staged = hot || general;
      outcome = hot ? "hot" : general ? "general" : shortFn ? "short" : plain ? "plain"
                : one ? "one" : several ? "several" : "attached";
      if (report.stopsThreads) outcome += "+stops";
      if (!hot && !plain && !general && !shortFn && !one && !several) fault("no-report");
      if (FollowJumps(target, 3) != reinterpret_cast<std::uintptr_t>(replacement)) fault("not-live");
      if (*variable == reinterpret_cast<PVOID>(target)) fault("variable");
      if (attached.protect[0] != before.protect[0] || attached.protect[1] != before.protect[1]) {
        fault("protection");
      }
      // The trampoline must be executable, and is logged beside the bytes it
      // was made from for the check against an independent decoder.
      const std::uintptr_t trampoline = reinterpret_cast<std::uintptr_t>(*variable);
      const DWORD trampolineProtect = ProtectionAt(trampoline);
      const DWORD executable = PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE |
                               PAGE_EXECUTE_WRITECOPY;
      if ((trampolineProtect & executable) == 0) fault("trampoline-not-executable");
      if (trampoline != report.trampoline) fault("variable");
      if ((plain || general || shortFn || one || several) && report.trampoline == trampoline &&
          report.movedLength <= kAfter && report.trampolineLength > 0) {
        std::snprintf(line, sizeof line, "P\t%s\t%llx\t%s\t%llx\t", e.name.c_str(),
                      static_cast<unsigned long long>(target),
                      Hex(before.bytes + kBefore, report.movedLength).c_str(),
                      static_cast<unsigned long long>(trampoline));
        Log(line + Hex(reinterpret_cast<const std::uint8_t*>(trampoline), report.trampolineLength) + "\t" +
            std::to_string(report.changedLength));
#ifdef _WIN64
        // Unwound from the jump back and from the original's next instruction.
        const std::uintptr_t back = target + report.movedLength;
        const std::uintptr_t jump = JumpBackIn(trampoline, report.trampolineLength, back);
        if (jump != 0) {
          const UnwindComparison u = CompareUnwind(target, before.bytes + kBefore, report.movedLength, trampoline, jump);
          ++(u.compared ? unwindsCompared : unwindsNotCompared);
          if (!u.same) {
            std::snprintf(line, sizeof line, "W\t%s\t%s\t%s\t+%u\t%llx", e.name.c_str(), u.how,
                          u.difference.c_str(),
                          static_cast<unsigned>(report.movedLength), static_cast<unsigned long long>(jump));
            Log(line);
          }
        }
#endif
      }
      if (CallReturnsInside(before.bytes + kBefore, report.movedLength, report.changedLength)) {
        Log("C\t" + e.name);
      }
      // A branch elsewhere that lands inside the replaced bytes would land
      // in the jump.
      if (const std::size_t into = branches.Into(target, target + report.changedLength)) {
        Log("J\t" + e.name + "\t" + std::to_string(into) + "\t" + std::to_string(report.changedLength));
      }
#ifdef _WIN64
      {
        const DWORD rva = e.rva;
        const FunctionExtent* own = functions.Holding(rva);
        // A short function's jump goes on over the filler after its end,
        // which lies in no function.
        const DWORD ownEnd = rva + (shortFn ? report.movedLength : report.changedLength);
        const bool patchInOwn = functions.Within(rva, ownEnd, own) &&
                                (!shortFn || functions.Within(ownEnd, rva + report.changedLength, nullptr));
        const bool paddingFree = !staged || functions.Within(rva - 5, rva, nullptr);
        if (own != nullptr) ++inFunctionTable;
        // An export inside another function's extent: that function's own
        // code may run on into the patched bytes. Noted, not a fault of ours.
        if (own != nullptr && own->begin != rva) Log("I\t" + e.name);
        if (!patchInOwn) fault("beyond-its-function");
        if (!paddingFree) fault("padding-in-a-function");
      }
#endif
      calls = thunks.Calls(i);
      const LONG detachResult = Transact(false, variable, replacement);
      if (detachResult != NO_ERROR) {
        std::snprintf(line, sizeof line, "detach-%ld", static_cast<long>(detachResult));
        fault(line);
      }
      if (*variable != reinterpret_cast<PVOID>(target)) fault("variable");
      Take(target, after);
      if (!SameBytes(before, after, staged)) fault("changed");
      if (after.protect[0] != before.protect[0] || after.protect[1] != before.protect[1]) {
        fault("protection");
      }
      // Once more: the second attach finds its own staging jump in the
      // padding, or reuses the trampoline, since a thread may still be in it.
      if (Transact(true, variable, replacement) != NO_ERROR) {
        fault("reattach-refused");
      } else {
        const intercept::AttachReport again = intercept::LastAttachReport();
        if (again.outcome != report.outcome) fault("reattach-form");
        if (reinterpret_cast<std::uintptr_t>(*variable) != trampoline) fault("reattach-trampoline");
        if (FollowJumps(target, 3) != reinterpret_cast<std::uintptr_t>(replacement)) fault("not-live");
        if (Transact(false, variable, replacement) != NO_ERROR) fault("detach-failed");
        if (*variable != reinterpret_cast<PVOID>(target)) fault("variable");
        Take(target, after);
        if (!SameBytes(before, after, staged)) fault("changed");
        if (after.protect[0] != before.protect[0] || after.protect[1] != before.protect[1]) {
          fault("protection");
        }
      }
    } else if (attachResult == ERROR_INVALID_BLOCK && report.target == target &&
               report.outcome == intercept::AttachOutcome::Refused) {
      outcome = "refused";
      std::string why = Hex(report.instruction, report.instructionLength);
      if (report.refusal == intercept::Refusal::NoAtomicStore) {
        why += " (entry at byte " + std::to_string(target % 64) + " of its cache line)";
      }
      std::snprintf(line, sizeof line, "%s\t+%u\t%s", intercept::RefusalName(report.refusal),
                    report.offset, why.c_str());
      detail = line;
      if (!SameBytes(before, attached, false)) fault("changed");
      if (attached.protect[0] != before.protect[0] || attached.protect[1] != before.protect[1]) {
        fault("protection");
      }
    } else {
      outcome = "error";
      std::snprintf(line, sizeof line, "error %ld", static_cast<long>(attachResult));
      detail = line;
      fault("attach-error");
      if (!SameBytes(before, attached, false)) fault("changed");
    }
    if (detail == "-") detail = "-\t-\t-";
    std::snprintf(line, sizeof line, "R\t%s\t%s\t%s\t%s\t%ld", e.name.c_str(), outcome.c_str(),
                  detail.c_str(), faults.empty() ? "-" : faults.c_str(), static_cast<long>(calls));
    Log(line);
  }
  // Then in batches held diverted together, as many as the library keeps
  // at once: the library's own calls into the DLL (ntdll's memory
  // functions, say) run through the diverted entries meanwhile.
  std::vector<std::size_t> batch;
  std::vector<Snapshot> snapshots;
  std::size_t calledInBatches = 0;
  auto runBatch = [&] {
    // Every snapshot before any attach: neighbours share bytes of the view.
    snapshots.assign(batch.size(), Snapshot{});
    for (std::size_t k = 0; k < batch.size(); ++k) {
      Take(reinterpret_cast<std::uintptr_t>(module) + entries[batch[k]].rva, snapshots[k]);
    }
    std::vector<bool> held(batch.size(), false);
    for (std::size_t k = 0; k < batch.size(); ++k) {
      const std::size_t i = batch[k];
      const auto target = reinterpret_cast<std::uintptr_t>(module) + entries[i].rva;
      *thunks.Variable(i) = reinterpret_cast<PVOID>(target);
      Log("T\t" + entries[i].name + " (batch)");
      if (Transact(true, thunks.Variable(i), thunks.Replacement(i)) != NO_ERROR) continue;
      held[k] = true;
      if (FollowJumps(target, 3) != reinterpret_cast<std::uintptr_t>(thunks.Replacement(i))) {
        Log("F\t" + entries[i].name + "\tnot-live");
      }
    }
    for (std::size_t k = 0; k < batch.size(); ++k) {
      const std::size_t i = batch[k];
      if (held[k] && thunks.Calls(i) > 0) ++calledInBatches;
      Log("T\t" + entries[i].name + " (batch detach)");
      if (held[k] && Transact(false, thunks.Variable(i), thunks.Replacement(i)) != NO_ERROR) {
        Log("F\t" + entries[i].name + "\tbatch-detach-failed");
      }
    }
    for (std::size_t k = 0; k < batch.size(); ++k) {
      Snapshot after{};
      Take(reinterpret_cast<std::uintptr_t>(module) + entries[batch[k]].rva, after);
      if (!SameBytes(snapshots[k], after, true)) Log("F\t" + entries[batch[k]].name + "\tchanged");
    }
    batch.clear();
  };
  n = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].kind != ExportKind::Code) continue;
    if (n++ % every != 0) continue;
    batch.push_back(i);
    if (batch.size() == kBatch) runBatch();
  }
  runBatch();
  Log("B\t" + std::to_string(calledInBatches));
  Log("U\t" + std::to_string(inFunctionTable));
  Log("V\t" + std::to_string(unwindsCompared) + "\t" + std::to_string(unwindsNotCompared));
  std::snprintf(line, sizeof line, "D\t%lu", static_cast<unsigned long>(GetTickCount() - started));
  Log(line);
  CloseHandle(logFile);
  return 0;
}

// --------------------------------------------------------------- parent ---

struct Figures {
  std::string dll, path, build;
  std::string origin = "wine";  // who built the code: Wine, or a Windows toolchain
  std::size_t exports = 0, forwarders = 0, data = 0, code = 0;
  std::size_t swept = 0, hot = 0, plain = 0, refused = 0, calledWhileDiverted = 0;
  std::size_t general = 0, shortFn = 0, stops = 0;  // the other forms; patches that hold threads
  std::size_t one = 0, several = 0;                 // the AArch64 forms
  std::size_t calledInBatches = 0, inFunctionTable = 0;
  std::string entries = "exports";  // or "functions": every start of the function table
  // Trampolines unwound from their jump back beside the original; those
  // that differ, and of them those without a function entry there.
  std::size_t unwinds = 0, wrongUnwinds = 0, unwindNoEntry = 0;
  std::size_t unwindsNotCompared = 0;  // ARM64 originals with packed unwind data (unwind_compare.h)
  std::map<std::string, std::size_t> unwindKinds;  // the wrong ones by what the system found
  std::size_t branchedInto = 0;  // patches whose replaced bytes a branch elsewhere lands in
  std::size_t returnsInside = 0;  // patches that move a call whose return lies in the replaced bytes
  std::vector<std::string> unwindFindings;  // name, how, what differs, moved bytes, jump back
  std::vector<std::string> branchFindings;  // name, branches, replaced bytes
  std::vector<std::string> returnFindings;  // names
  std::map<std::string, std::size_t> reasons;
  std::size_t crashes = 0, hangs = 0, changed = 0, protection = 0, otherFaults = 0;
  unsigned long ms = 0;
  bool finished = false;
  std::vector<std::string> findings;  // each fault, naming the function
  std::vector<std::string> refusals;  // name, reason, offset, bytes
  std::vector<std::string> trampolines;  // name, target, moved bytes, trampoline, its bytes
  std::vector<std::string> insideAnother;  // attached entries inside another function (x64)
};

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return out;
}

std::string ReadAll(const std::wstring& path) {
  std::string text;
  HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return text;
  char buffer[65536];
  DWORD got;
  while (ReadFile(f, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
  CloseHandle(f);
  return text;
}

void ReadLog(const std::string& text, Figures& f, bool timedOut, DWORD exitCode) {
  std::string pending;  // the function attached last without a result
  bool crashLogged = false;  // the child's own filter wrote the exception
  for (std::string line : Split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const std::vector<std::string> t = Split(line, '\t');
    if (t[0] == "M" && t.size() >= 7) {
      f.path = t[1];
      f.build = t[2];
      f.exports = std::stoul(t[3]);
      f.forwarders = std::stoul(t[4]);
      f.data = std::stoul(t[5]);
      f.code = std::stoul(t[6]);
    } else if (t[0] == "P" && t.size() >= 7) {
      f.trampolines.push_back(t[1] + "\t" + t[2] + "\t" + t[3] + "\t" + t[4] + "\t" + t[5] + "\t" + t[6]);
    } else if (t[0] == "W" && t.size() >= 6) {
      ++f.wrongUnwinds;
      f.unwindNoEntry += t[2] != "differs";
      ++f.unwindKinds[t[2]];
      f.unwindFindings.push_back(t[1] + "\t" + t[2] + "\t" + t[3] + "\t" + t[4] + "\t" + t[5]);
    } else if (t[0] == "J" && t.size() >= 4) {
      ++f.branchedInto;
      f.branchFindings.push_back(t[1] + "\t" + t[2] + "\t" + t[3]);
    } else if (t[0] == "C" && t.size() >= 2) {
      ++f.returnsInside;
      f.returnFindings.push_back(t[1]);
    } else if (t[0] == "V" && t.size() >= 2) {
      f.unwinds = std::stoul(t[1]);
      if (t.size() >= 3) f.unwindsNotCompared = std::stoul(t[2]);
    } else if (t[0] == "T" && t.size() >= 2) {
      pending = t[1];
    } else if (t[0] == "R" && t.size() >= 8) {
      pending.clear();
      ++f.swept;
      std::string outcome = t[2];
      const std::size_t plus = outcome.find("+stops");
      if (plus != std::string::npos) {
        ++f.stops;
        outcome.erase(plus);
      }
      if (outcome == "hot") ++f.hot;
      if (outcome == "plain") ++f.plain;
      if (outcome == "general") ++f.general;
      if (outcome == "short") ++f.shortFn;
      if (outcome == "one") ++f.one;
      if (outcome == "several") ++f.several;
      if (outcome == "refused") {
        ++f.refused;
        ++f.reasons[t[3]];
        f.refusals.push_back(t[1] + "\t" + t[3] + "\t" + t[4] + "\t" + t[5]);
      }
      if (outcome == "error") ++f.reasons[t[3]];
      if (std::stol(t[7]) > 0) ++f.calledWhileDiverted;
      if (t[6] != "-") {
        for (const std::string& what : Split(t[6], ',')) {
          if (what == "changed") {
            ++f.changed;
          } else if (what == "protection") {
            ++f.protection;
          } else {
            ++f.otherFaults;
          }
        }
        f.findings.push_back(t[1] + ": " + t[6] + " (" + outcome + ")");
      }
    } else if (t[0] == "D" && t.size() >= 2) {
      f.ms = std::stoul(t[1]);
      f.finished = true;
    } else if (t[0] == "I" && t.size() >= 2) {
      f.insideAnother.push_back(t[1]);
    } else if (t[0] == "U" && t.size() >= 2) {
      f.inFunctionTable = std::stoul(t[1]);
    } else if (t[0] == "B" && t.size() >= 2) {
      pending.clear();
      f.calledInBatches = std::stoul(t[1]);
    } else if (t[0] == "F" && t.size() >= 3) {
      if (t[2] == "changed") {
        ++f.changed;
      } else {
        ++f.otherFaults;
      }
      f.findings.push_back(t[1] + ": " + t[2] + " (batch)");
    } else if (t[0] == "X") {
      crashLogged = true;
      f.findings.push_back("crash " + (t.size() > 1 ? t[1] : std::string()) + " at " +
                           (t.size() > 2 ? t[2] : std::string()) + " in " + pending);
    } else if (t[0] == "L") {
      f.findings.push_back("child: " + (t.size() > 1 ? t[1] : std::string()));
      ++f.otherFaults;
    }
  }
  if (!f.finished) {
    if (timedOut) {
      ++f.hangs;
      f.findings.push_back("hang in " + (pending.empty() ? std::string("(start-up)") : pending));
    } else if (crashLogged) {
      ++f.crashes;
    } else {
      ++f.crashes;
      char code[16];
      std::snprintf(code, sizeof code, "%08lx", static_cast<unsigned long>(exitCode));
      f.findings.push_back(std::string("crash (exit ") + code + ") in " +
                           (pending.empty() ? std::string("(start-up)") : pending));
    }
  }
}

std::wstring SelfPath() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return path;
}

Figures SweepOne(const std::wstring& dll, const std::wstring& origin, int every,
                 DWORD timeoutMs, bool functionStarts) {
  Figures f;
  if (functionStarts) f.entries = "functions";
  f.dll = Narrow(FilePart(dll));
  f.origin = Narrow(origin);
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring logPath = std::wstring(temp) + L"qorn-sweep-" + FilePart(dll) + L"-" +
                               std::to_wstring(GetCurrentProcessId()) + L".log";
  std::wstring command = L"\"" + SelfPath() + L"\" child \"" + dll + L"\" \"" + logPath +
                         L"\" --every " + std::to_wstring(every) +
                         (functionStarts ? L" --functions" : L"");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi)) {
    f.findings.push_back("cannot start the child");
    ++f.otherFaults;
    return f;
  }
  const bool timedOut = WaitForSingleObject(pi.hProcess, timeoutMs) == WAIT_TIMEOUT;
  if (timedOut) {
    TerminateProcess(pi.hProcess, 4);
    WaitForSingleObject(pi.hProcess, 10000);
  }
  DWORD exitCode = 0;
  GetExitCodeProcess(pi.hProcess, &exitCode);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  ReadLog(ReadAll(logPath), f, timedOut, exitCode);
  DeleteFileW(logPath.c_str());
  return f;
}

std::string ReasonList(const std::map<std::string, std::size_t>& reasons) {
  std::string s;
  for (const auto& [reason, count] : reasons) {
    if (!s.empty()) s += "; ";
    s += reason + " " + std::to_string(count);
  }
  return s.empty() ? "-" : s;
}

// The forms of this processor's patches, counted: "12 hot-patch, 3 plain, ...".
std::string FormCounts(std::size_t hot, std::size_t general, std::size_t plain, std::size_t shortFn,
                       std::size_t one, std::size_t several) {
  char text[160];
#if defined(__aarch64__)
  (void)hot, (void)general, (void)plain, (void)shortFn;
  std::snprintf(text, sizeof text, "%zu one-instruction, %zu several-instruction", one, several);
#else
  (void)one, (void)several;
  std::snprintf(text, sizeof text, "%zu hot-patch, %zu generalised hot-patch, %zu plain, %zu short-function",
                hot, general, plain, shortFn);
#endif
  return text;
}

struct SweptDll {
  std::wstring dll;
  std::wstring origin;
};

// How a run is made: --functions sweeps every start of each DLL's function
// table instead of its exports; with --strict a wrong unwind or a patch over
// bytes a branch lands in fails the run too (without, they are counted).
struct RunOptions {
  int every = 1;
  DWORD timeoutMs = 120000;
  bool functionStarts = false;
  bool strict = false;
  std::wstring figures, summary;
};

// Up to this many findings of a kind are printed for each DLL; the figures
// file has all of them.
constexpr std::size_t kPrinted = 10;

int RunParent(const std::vector<SweptDll>& dlls, const RunOptions& options) {
  const int every = options.every;
  const DWORD timeoutMs = options.timeoutMs;
  const std::wstring& figuresPath = options.figures;
  const std::wstring& summaryPath = options.summary;
  std::vector<Figures> all;
  const DWORD started = GetTickCount();
  for (const SweptDll& dll : dlls) {
    all.push_back(SweepOne(dll.dll, dll.origin, every, timeoutMs, options.functionStarts));
    const Figures& f = all.back();
    if (options.functionStarts) {
      std::printf("%-10s %-7s %6zu table entries %5zu continuing %6zu starts", f.dll.c_str(), f.build.c_str(),
                  f.exports, f.data, f.code);
    } else {
      std::printf("%-10s %-7s %5zu exports %4zu fwd %3zu data %5zu code", f.dll.c_str(), f.build.c_str(),
                  f.exports, f.forwarders, f.data, f.code);
    }
    std::printf(": %5zu swept, %s (%zu holding threads), %4zu refused (%s), "
                "%zu called while diverted alone, %zu in batches; %zu unwinds compared (%zu not), %zu wrong "
                "(%s); %zu over bytes a branch lands in; %zu moving a call that returns inside them; %lu ms\n",
                f.swept, FormCounts(f.hot, f.general, f.plain, f.shortFn, f.one, f.several).c_str(), f.stops,
                f.refused, ReasonList(f.reasons).c_str(), f.calledWhileDiverted, f.calledInBatches, f.unwinds,
                f.unwindsNotCompared, f.wrongUnwinds, ReasonList(f.unwindKinds).c_str(), f.branchedInto,
                f.returnsInside, f.ms);
    for (const std::string& finding : f.findings) std::printf("  FAULT %s\n", finding.c_str());
    for (std::size_t k = 0; k < f.unwindFindings.size() && k < kPrinted; ++k) {
      std::printf("  UNWIND %s\n", f.unwindFindings[k].c_str());
    }
    for (std::size_t k = 0; k < f.branchFindings.size() && k < kPrinted; ++k) {
      std::printf("  BRANCH-IN %s\n", f.branchFindings[k].c_str());
    }
    for (std::size_t k = 0; k < f.returnFindings.size() && k < kPrinted; ++k) {
      std::printf("  RETURNS-INSIDE %s\n", f.returnFindings[k].c_str());
    }
    std::fflush(stdout);
  }
  const unsigned long totalMs = GetTickCount() - started;
  std::size_t swept = 0, hot = 0, plain = 0, refused = 0, crashes = 0, hangs = 0, changed = 0,
              protection = 0, other = 0, general = 0, shortFn = 0, stops = 0, one = 0, several = 0;
  std::size_t unwinds = 0, unwindsNotCompared = 0, wrongUnwinds = 0, branchedInto = 0, returnsInside = 0;
  std::map<std::string, std::size_t> reasons, unwindKinds;
  for (const Figures& f : all) {
    for (const auto& [how, count] : f.unwindKinds) unwindKinds[how] += count;
    unwinds += f.unwinds;
    unwindsNotCompared += f.unwindsNotCompared;
    wrongUnwinds += f.wrongUnwinds;
    branchedInto += f.branchedInto;
    returnsInside += f.returnsInside;
    for (const auto& [reason, count] : f.reasons) reasons[reason] += count;
    one += f.one;
    several += f.several;
    swept += f.swept;
    hot += f.hot;
    plain += f.plain;
    general += f.general;
    shortFn += f.shortFn;
    stops += f.stops;
    refused += f.refused;
    crashes += f.crashes;
    hangs += f.hangs;
    changed += f.changed;
    protection += f.protection;
    other += f.otherFaults;
  }
  if (!figuresPath.empty()) {
    FILE* out = _wfopen(figuresPath.c_str(), L"w");
    if (out != nullptr) {
      std::fprintf(out, "arch\tdll\tbuild\texports\tforwarders\tdata\tcode\tswept\thot\tplain\t"
                        "refused\treasons\tcalled\tcalled_in_batches\tcrashes\thangs\tchanged\tprotection\tother\tms\t"
                        "path\tgeneral\tshort\tstops\torigin\tone\tseveral\tentries\tunwinds\twrong_unwinds\t"
                        "unwind_no_entry\tbranched_into\tunwinds_not_compared\treturns_inside\n");
      for (const Figures& f : all) {
        std::fprintf(out, "%s\t%s\t%s\t%zu\t%zu\t%zu\t%zu\t%zu\t%zu\t%zu\t%zu\t%s\t%zu\t%zu\t%zu\t"
                          "%zu\t%zu\t%zu\t%zu\t%lu\t%s\t%zu\t%zu\t%zu\t%s\t%zu\t%zu\t%s\t%zu\t%zu\t%zu\t%zu\t%zu\t%zu\n",
                     kArch, f.dll.c_str(), f.build.c_str(), f.exports, f.forwarders, f.data,
                     f.code, f.swept, f.hot, f.plain, f.refused, ReasonList(f.reasons).c_str(),
                     f.calledWhileDiverted, f.calledInBatches, f.crashes, f.hangs, f.changed, f.protection,
                     f.otherFaults, f.ms, f.path.c_str(), f.general, f.shortFn, f.stops,
                     f.origin.c_str(), f.one, f.several, f.entries.c_str(), f.unwinds, f.wrongUnwinds,
                     f.unwindNoEntry, f.branchedInto, f.unwindsNotCompared, f.returnsInside);
      }
      for (const Figures& f : all) {
        for (const std::string& r : f.refusals) {
          std::fprintf(out, "#refusal\t%s\t%s\t%s\n", kArch, f.dll.c_str(), r.c_str());
        }
        for (const std::string& x : f.trampolines) {
          std::fprintf(out, "#trampoline\t%s\t%s\t%s\n", kArch, f.dll.c_str(), x.c_str());
        }
        for (const std::string& x : f.insideAnother) {
          std::fprintf(out, "#inside\t%s\t%s\t%s\n", kArch, f.dll.c_str(), x.c_str());
        }
        for (const std::string& x : f.findings) {
          std::fprintf(out, "#fault\t%s\t%s\t%s\n", kArch, f.dll.c_str(), x.c_str());
        }
        for (const std::string& x : f.unwindFindings) {
          std::fprintf(out, "#unwind\t%s\t%s\t%s\n", kArch, f.dll.c_str(), x.c_str());
        }
        for (const std::string& x : f.branchFindings) {
          std::fprintf(out, "#branchin\t%s\t%s\t%s\n", kArch, f.dll.c_str(), x.c_str());
        }
      }
      std::size_t inTable = 0;
      for (const Figures& f : all) inTable += f.inFunctionTable;
      if (inTable != 0) std::fprintf(out, "#function_table\t%s\t%zu\n", kArch, inTable);
      std::fprintf(out, "#total_ms\t%s\t%lu\n", kArch, totalMs);
      std::fclose(out);
    }
  }
  // Code from elsewhere is named in the summary: its figures differ in kind.
  std::string origins;
  for (const Figures& f : all) {
    if (f.origin != "wine" && origins.find(f.origin) == std::string::npos) {
      origins += (origins.empty() ? " (" : ", ") + f.origin;
    }
  }
  if (!origins.empty()) origins += ")";
  // Each figure a finding may change is named in the line, so that runs
  // before and after a change of the library compare line by line.
  char summary[1536];
  std::snprintf(summary, sizeof summary,
                "sweep %s%s%s: %zu DLLs, %zu entries: %s (%zu holding threads), %zu refused (%s); %zu crashes, "
                "%zu hangs, %zu changed after detach, %zu protection changes, %zu other faults; "
                "%zu unwinds compared (%zu not), %zu wrong (%s); "
                "%zu over bytes a branch lands in; %zu moving a call that returns inside them; %lu ms",
                kArch, options.functionStarts ? " function starts" : "", origins.c_str(), all.size(), swept,
                FormCounts(hot, general, plain, shortFn, one, several).c_str(), stops, refused,
                ReasonList(reasons).c_str(), crashes, hangs, changed, protection, other, unwinds,
                unwindsNotCompared, wrongUnwinds, ReasonList(unwindKinds).c_str(), branchedInto, returnsInside,
                totalMs);
  std::printf("%s\n", summary);
  if (!summaryPath.empty()) {
    FILE* out = _wfopen(summaryPath.c_str(), L"w");
    if (out != nullptr) {
      std::fprintf(out, "%s\n", summary);
      std::fclose(out);
    }
  }
  const std::size_t strictFaults = options.strict ? wrongUnwinds + branchedInto + returnsInside : 0;
  return crashes + hangs + changed + protection + other + strictFaults == 0 ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::wstring> args(argv + 1, argv + argc);
  if (args.size() >= 3 && args[0] == L"child") {
    int every = 1;
    if (args.size() >= 5 && args[3] == L"--every") every = _wtoi(args[4].c_str());
    const bool functionStarts = args.size() >= 6 && args[5] == L"--functions";
    return RunChild(args[1], args[2], every < 1 ? 1 : every, functionStarts);
  }
  if (!args.empty() && args[0] == L"run") {
    RunOptions options;
    std::wstring origin = L"wine";
    std::vector<SweptDll> dlls;
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i] == L"--every" && i + 1 < args.size()) {
        options.every = _wtoi(args[++i].c_str());
      } else if (args[i] == L"--timeout" && i + 1 < args.size()) {
        options.timeoutMs = static_cast<DWORD>(_wtoi(args[++i].c_str())) * 1000;
      } else if (args[i] == L"--figures" && i + 1 < args.size()) {
        options.figures = args[++i];
      } else if (args[i] == L"--summary" && i + 1 < args.size()) {
        options.summary = args[++i];
      } else if (args[i] == L"--functions") {
        options.functionStarts = true;
      } else if (args[i] == L"--strict") {
        options.strict = true;
      } else if (args[i] == L"--origin" && i + 1 < args.size()) {
        origin = args[++i];  // for the DLLs named after it
      } else {
        dlls.push_back({args[i], origin});
      }
    }
    if (dlls.empty()) {
      for (const wchar_t* dll : kDefaultDlls) dlls.push_back({dll, origin});
    }
    if (options.every < 1) options.every = 1;
    return RunParent(dlls, options);
  }
  std::fprintf(stderr, "usage: sweep run [--every N] [--timeout S] [--figures FILE] [--summary FILE] "
                       "[--functions] [--strict] [[--origin NAME] DLL|PATH...]\n");
  return 2;
}
