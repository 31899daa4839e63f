// The load filter's report texts and their per-name bound, for any name and
// process text a caller can hand in: every report fits its buffer, ends in
// CR LF, shows the name whole or cut visibly, and the bound holds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "loadfilter/refusal_report_text.h"
#include "loadfilter/report_limit.h"

namespace {

std::string_view Shown(std::string_view text, std::size_t limit) {
  return text.size() <= limit ? text : text.substr(0, limit - 3);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto kind = static_cast<ReportKind>(data[0] % 3);
  const auto list = static_cast<RefusingList>(data[1] % 5);
  const std::string input(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::size_t split = input.find('\x01');
  const std::string_view name = std::string_view(input).substr(0, split);
  const std::string_view process =
      split == std::string::npos ? std::string_view() : std::string_view(input).substr(split + 1);

  char out[kReportBytes];
  std::memset(out, 0x55, sizeof out);
  const std::size_t length = FormatLoadReport(kind, name, list, process, out);
  const std::string text(out, length);
  const std::wstring wide(text.begin(), text.end());
  FUZZ_EXPECT(length < kReportBytes && out[length] == '\0', wide);
  FUZZ_EXPECT(text.size() >= 2 && text.substr(text.size() - 2) == "\r\n", wide);
  const std::string_view lead = kind == ReportKind::refused      ? "qorn: refused "
                                : kind == ReportKind::reportOnly ? "qorn: would refuse "
                                                                 : "qorn: further reports of ";
  FUZZ_EXPECT(text.rfind(lead, 0) == 0, wide);
  const std::string_view shown = Shown(name, kReportNameBytes);
  FUZZ_EXPECT(text.compare(lead.size(), shown.size(), shown) == 0, wide);
  if (kind == ReportKind::refused) {
    const std::string tail = std::string(" (") + std::string(RefusingListText(list)) + ") in " +
                             std::string(Shown(process, kReportProcessBytes));
    FUZZ_EXPECT(text.find(tail, lead.size() + shown.size()) != std::string::npos, wide);
  }

  // The same name counted again and again: 16 reports, one suppression line.
  ReportLimiter limiter;
  int reports = 0, suppressions = 0;
  for (int i = 0; i < 40; ++i) {
    const ReportVerdict v = limiter.Count(name);
    reports += v == ReportVerdict::report;
    suppressions += v == ReportVerdict::reportSuppression;
  }
  FUZZ_EXPECT(reports == 16 && suppressions == 1, wide);
  FUZZ_EXPECT(ReportNameHash(name) != 0, wide);
  return 0;
}
