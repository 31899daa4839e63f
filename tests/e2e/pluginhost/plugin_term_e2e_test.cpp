// onTamskTerm, end to end: the host process calls qorn.dll's export, which
// forwards to the loaded plug-ins' own onTamskTerm. The test plug-in logs
// "<file base name>:<argument>".
#include <gtest/gtest.h>

#include "tamsk_fixture.h"

namespace {

class TamskTerm : public TamskTest {};

TEST_F(TamskTerm, CalledInLoadOrderWithTheArgumentOnEveryCall) {
  Qualify();
  // Subkeys are walked in registry order, not in the order of file names.
  RegisterGood(L"1first", PlaceFile(L"beta.dll"));
  RegisterGood(L"2second", PlaceFile(L"plain.dll", L"pluginhost_plain_plugin.dll"));
  RegisterGood(L"3third", PlaceFile(L"alpha.dll"));
  const HostResult run = Start(L"loadqorn|term,7|term,4294967295");
  EXPECT_EQ(run.Lines("term: "), (std::vector<std::string>{"called", "called"}));
  EXPECT_EQ(TermLog(), "beta:7\nalpha:7\nbeta:4294967295\nalpha:4294967295\n");
}

TEST_F(TamskTerm, NothingLoadedNothingCalled) {
  const struct {
    const char* why;
    bool qualify;
    bool goodChecksum;
  } cases[] = {
      {"host did not start", false, true},
      {"every load refused", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    reg::DeleteTree(reg::kSuiteRoot);
    if (c.qualify) Qualify();
    const std::wstring alpha = PlaceFile(L"alpha.dll");
    if (c.goodChecksum) {
      RegisterGood(L"alpha", alpha);
    } else {
      Register(L"alpha", alpha, 1);
    }
    const HostResult run = Start(L"loadqorn|term,7|term,8");
    EXPECT_EQ(run.Lines("term: "), (std::vector<std::string>{"called", "called"}));
    EXPECT_EQ(TermLog(), "");
  }
}

}  // namespace
