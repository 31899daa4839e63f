#include "intercept/diagnosis.h"
#include "intercept/intercept.h"
#include "frame/interceptions.h"
#include "loadfilter/refusal_reports.h"
#include "settings/protection_settings.h"

namespace {

// Per row: attached and not yet taken back; and whether a removal that
// could not take it back has said so. Only transactions change them, one
// at a time.
std::atomic<bool> rowAttached[kInterceptionCount];
std::atomic<bool> rowRemovalReported[kInterceptionCount];

std::size_t RowIndex(const InterceptionRow& row) {
  return static_cast<std::size_t>(&row - &GetInterceptionRow(0));
}

// "ntdll.dll!NtMapViewOfSection"; the module names are ASCII.
void EntryName(const InterceptionRow& row, char (&out)[96]) {
  std::size_t at = 0;
  for (const wchar_t* m = row.moduleName; *m != L'\0' && at + 1 < sizeof out; ++m) {
    out[at++] = static_cast<char>(*m);
  }
  for (const char* f = "!"; *f != '\0' && at + 1 < sizeof out; ++f) out[at++] = *f;
  for (const char* f = row.functionName; *f != '\0' && at + 1 < sizeof out; ++f) out[at++] = *f;
  out[at] = '\0';
}

// Why a transaction failed, in the words of the documentation's table; an
// attach refused for its entry's code by the library's own reason.
const char* FailureReason(LONG error, bool attach) {
  switch (error) {
    case ERROR_INVALID_BLOCK: {
      if (!attach) return "another engine's patch on top";
      const intercept::AttachReport report = intercept::LastAttachReport();
      if (report.outcome == intercept::AttachOutcome::Refused) {
        return intercept::RefusalName(report.refusal);
      }
      return "entry changed meanwhile";
    }
    case ERROR_NOT_ENOUGH_MEMORY: return "no trampoline memory within reach";
    case ERROR_BUSY: return "threads could not be held";
    case ERROR_INVALID_OPERATION: return "another transaction open";
    default: return "system error";
  }
}

// One transaction of one step; the first failure.
template <typename Step>
LONG RunTransaction(Step step) {
  LONG result = DetourTransactionBegin();
  if (result != NO_ERROR) return result;
  DetourUpdateThread(GetCurrentThread());
  result = step();
  const LONG committed = DetourTransactionCommit();
  return result != NO_ERROR ? result : committed;
}

}  // namespace

std::atomic<bool> loadFilterRemoved{false};
std::atomic<bool> exceptionFilterRemoved{false};

void ResolveInterception(const InterceptionRow& row) {
  // GetModuleHandleW only: start-up runs under the loader lock and must not
  // load anything.
  const HMODULE module = GetModuleHandleW(row.moduleName);
  if (module == nullptr) return;
  *row.variable = reinterpret_cast<PVOID>(GetProcAddress(module, row.functionName));
}

// A step that fails leaves the row as it was, and says so once: its calls
// reach the system unfiltered.
void AttachInterception(const InterceptionRow& row) {
  if (!GetProtectionSettings().IsRuntimeProtectEnabled() || *row.variable == nullptr) return;
  const LONG result = RunTransaction([&] { return DetourAttach(row.variable, row.replacement); });
  if (result == NO_ERROR) {
    rowAttached[RowIndex(row)].store(true, std::memory_order_relaxed);
    return;
  }
  char entry[96];
  EntryName(row, entry);
  ReportUndiverted(entry, "not diverted", FailureReason(result, true));
}

// The library refuses, without effect, a row that is not attached. A row
// it cannot take back yet (another engine's jump over ours) stays attached,
// its replacement passing every call on; a later removal tries it again.
void DetachInterception(const InterceptionRow& row) {
  const std::size_t index = RowIndex(row);
  const LONG result = RunTransaction([&] { return DetourDetach(row.variable, row.replacement); });
  if (result == NO_ERROR) {
    rowAttached[index].store(false, std::memory_order_relaxed);
    return;
  }
  if (!rowAttached[index].load(std::memory_order_relaxed) ||
      rowRemovalReported[index].exchange(true, std::memory_order_relaxed)) {
    return;
  }
  char entry[96];
  EntryName(row, entry);
  ReportUndiverted(entry, "not diverted back, passing every call on", FailureReason(result, false));
}
