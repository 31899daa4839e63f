#include "loadfilter/refusal_report_text.h"

#include <cstring>

namespace {

class Writer {
 public:
  explicit Writer(char (&out)[kReportBytes]) noexcept : out_(out) {}
  void Put(std::string_view text) noexcept {
    const std::size_t room = kReportBytes - 1 - used_;
    const std::size_t n = text.size() < room ? text.size() : room;
    // An empty view may have no data at all: memcpy must not see it.
    if (n != 0) std::memcpy(out_ + used_, text.data(), n);
    used_ += n;
  }
  // A name cut to `limit` bytes ends in "..." so that a reader sees it was cut.
  void PutCut(std::string_view text, std::size_t limit) noexcept {
    if (text.size() <= limit) return Put(text);
    Put(text.substr(0, limit - 3));
    Put("...");
  }
  std::size_t End() noexcept {
    out_[used_] = '\0';
    return used_;
  }

 private:
  char* out_;
  std::size_t used_ = 0;
};

}  // namespace

std::string_view RefusingListText(RefusingList list) noexcept {
  switch (list) {
    case RefusingList::builtIn: return "built-in";
    case RefusingList::iniFile: return "qorn.ini";
    case RefusingList::iniVersionPattern: return "qorn.ini version pattern";
    case RefusingList::registryList: return "registry";
    case RefusingList::plantedSystemDll: return "protected system DLL outside the system directory";
  }
  return "built-in";
}

std::size_t FormatLoadReport(ReportKind kind, std::string_view name, RefusingList list,
                             std::string_view process, char (&out)[kReportBytes]) noexcept {
  Writer w(out);
  w.Put(kind == ReportKind::refused      ? "qorn: refused "
        : kind == ReportKind::reportOnly ? "qorn: would refuse "
                                         : "qorn: further reports of ");
  w.PutCut(name, kReportNameBytes);
  if (kind == ReportKind::suppressed) {
    w.Put(" suppressed");
  } else {
    if (kind == ReportKind::refused) {
      w.Put(" (");
      w.Put(RefusingListText(list));
      w.Put(")");
    } else {
      w.Put(" (report only)");
    }
    w.Put(" in ");
    w.PutCut(process, kReportProcessBytes);
  }
  w.Put("\r\n");
  return w.End();
}

std::size_t FormatUndivertedReport(std::string_view subject, std::string_view what,
                                   std::string_view reason, std::string_view process,
                                   char (&out)[kReportBytes]) noexcept {
  Writer w(out);
  w.Put("qorn: ");
  w.PutCut(subject, kReportNameBytes);
  w.Put(" ");
  w.Put(what);
  w.Put(" (");
  w.Put(reason);
  w.Put(") in ");
  w.PutCut(process, kReportProcessBytes);
  w.Put("\r\n");
  return w.End();
}
