#include "loadfilter/refusal_reports.h"

#include <windows.h>

#include <cstring>
#include <cwchar>
#include <string_view>

#include "loadfilter/report_limit.h"

namespace {

// Zero-initialised before any code of the module runs: no guard, no
// constructor, nothing allocated however many names are reported.
constinit ReportLimiter reportLimiter;

// One byte more than a report shows, so that a longer name is seen as cut.
constexpr std::size_t kNameRoom = kReportNameBytes + 1;

std::string_view AnsiBytes(const char* text, char (&)[kNameRoom]) noexcept {
  return std::string_view(text, strnlen(text, kNameRoom));
}

// UTF-16 text in the process's ANSI code page, as much of it as fits.
std::string_view AnsiBytes(const wchar_t* text, char (&out)[kNameRoom]) noexcept {
  int units = static_cast<int>(wcsnlen(text, kNameRoom));
  while (units > 0) {
    const int bytes =
        WideCharToMultiByte(CP_ACP, 0, text, units, out, static_cast<int>(kNameRoom), nullptr, nullptr);
    if (bytes > 0) return std::string_view(out, static_cast<std::size_t>(bytes));
    // A double-byte code page needs more than a byte a unit.
    units /= 2;
  }
  return {};
}

// The host's executable file name, for the reader who watches every process.
std::string_view ProcessName(char (&out)[kReportProcessBytes + 1]) noexcept {
  wchar_t path[1024];
  const DWORD units = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
  if (units == 0 || units >= std::size(path)) return "?";
  const wchar_t* name = path;
  for (const wchar_t* p = path; *p != L'\0'; ++p) {
    if (*p == L'\\' || *p == L'/') name = p + 1;
  }
  const int bytes = WideCharToMultiByte(CP_ACP, 0, name, -1, out, static_cast<int>(sizeof out),
                                        nullptr, nullptr);
  return bytes > 1 ? std::string_view(out, static_cast<std::size_t>(bytes - 1)) : "?";
}

template <typename Char>
void Emit(ReportKind kind, const Char* fileName, RefusingList list) noexcept {
  const DWORD lastError = GetLastError();
  char nameBytes[kNameRoom];
  const std::string_view name = AnsiBytes(fileName, nameBytes);
  const ReportVerdict verdict = reportLimiter.Count(name);
  if (verdict != ReportVerdict::silent) {
    char process[kReportProcessBytes + 1];
    char text[kReportBytes];
    FormatLoadReport(verdict == ReportVerdict::report ? kind : ReportKind::suppressed, name, list,
                     ProcessName(process), text);
    OutputDebugStringA(text);
  }
  SetLastError(lastError);
}

template <typename Char>
void EmitUndiverted(const Char* subject, const char* what, const char* reason) noexcept {
  const DWORD lastError = GetLastError();
  char subjectBytes[kNameRoom];
  char process[kReportProcessBytes + 1];
  char text[kReportBytes];
  FormatUndivertedReport(AnsiBytes(subject, subjectBytes), what, reason, ProcessName(process), text);
  OutputDebugStringA(text);
  SetLastError(lastError);
}

}  // namespace

void ReportRefusedLoad(const char* fileName, RefusingList list) noexcept {
  Emit(ReportKind::refused, fileName, list);
}

void ReportRefusedLoad(const wchar_t* fileName, RefusingList list) noexcept {
  Emit(ReportKind::refused, fileName, list);
}

void ReportReportOnlyLoad(const char* fileName) noexcept {
  Emit(ReportKind::reportOnly, fileName, RefusingList::builtIn);
}

void ReportReportOnlyLoad(const wchar_t* fileName) noexcept {
  Emit(ReportKind::reportOnly, fileName, RefusingList::builtIn);
}

void ReportUndiverted(const char* subject, const char* what, const char* reason) noexcept {
  EmitUndiverted(subject, what, reason);
}

void ReportUndiverted(const wchar_t* subject, const char* what, const char* reason) noexcept {
  EmitUndiverted(subject, what, reason);
}
