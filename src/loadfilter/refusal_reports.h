#pragma once
// The load filter's reports on the debugger channel: one ANSI line per
// request, bounded per name (report_limit.h). Out of line and cold: only a
// refusal that is reported, or a load of a report-only name, comes here.
// Each leaves the thread's last-error value as it found it.
#include "loadfilter/refusal_report_text.h"
#include "settings/name_hash.h"

// "qorn: refused NAME (LIST) in PROCESS", NAME as the caller wrote it.
void ReportRefusedLoad(const char* fileName, RefusingList list) noexcept;
void ReportRefusedLoad(const wchar_t* fileName, RefusingList list) noexcept;
// "qorn: would refuse NAME (report only) in PROCESS".
void ReportReportOnlyLoad(const char* fileName) noexcept;
void ReportReportOnlyLoad(const wchar_t* fileName) noexcept;
// "qorn: SUBJECT WHAT (REASON) in PROCESS", whatever the report switch: a
// diversion not made or not taken back, a module loaded before the module.
void ReportUndiverted(const char* subject, const char* what, const char* reason) noexcept;
void ReportUndiverted(const wchar_t* subject, const char* what, const char* reason) noexcept;
