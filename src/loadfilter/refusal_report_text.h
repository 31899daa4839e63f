#pragma once
// The texts of the load filter's reports on the debugger channel. No header
// of the platform here: the shell hands in the names as ANSI bytes.
#include <cstddef>
#include <string_view>

// Which list refused a load, as a report names it; `plantedSystemDll` is the
// image step's refusal of a protected system DLL's name mapped from a file
// that is not the system directory's copy.
enum class RefusingList { builtIn, iniFile, iniVersionPattern, registryList, plantedSystemDll };

enum class ReportKind {
  refused,     // "qorn: refused NAME (LIST) in PROCESS"
  reportOnly,  // "qorn: would refuse NAME (report only) in PROCESS"
  suppressed,  // "qorn: further reports of NAME suppressed"
};

std::string_view RefusingListText(RefusingList list) noexcept;

// Room for one report: a name longer than kReportNameBytes is cut there and
// ends in "...", so that every report fits whatever a caller asked for.
constexpr std::size_t kReportNameBytes = 600;
constexpr std::size_t kReportProcessBytes = 300;
// The fixed words around them: "qorn: would refuse ", the longest list
// text (" (protected system DLL outside the system directory) in "), CR LF
// and the NUL, with room to spare.
constexpr std::size_t kReportBytes = kReportNameBytes + kReportProcessBytes + 128;

// The report's text, ending in "\r\n" and NUL-terminated, into `out`; its
// length without the NUL. `list` counts only for `refused`.
std::size_t FormatLoadReport(ReportKind kind, std::string_view name, RefusingList list,
                             std::string_view process, char (&out)[kReportBytes]) noexcept;

// "qorn: SUBJECT WHAT (REASON) in PROCESS": what the module could not do
// about one of its diversions, or about a module loaded before it; SUBJECT
// is cut as a name is.
std::size_t FormatUndivertedReport(std::string_view subject, std::string_view what,
                                   std::string_view reason, std::string_view process,
                                   char (&out)[kReportBytes]) noexcept;
