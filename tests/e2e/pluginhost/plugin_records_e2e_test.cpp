// Plug-in records, end to end: what a qualifying start reports and loads for
// each kind of record. Every case also has a good plug-in "zeta" registered
// last, which must load whatever the case's own record does.
#include <gtest/gtest.h>

#include <windows.h>

#include "pluginhost/file_checksum.h"
#include "pluginhost/plugin_record.h"
#include "tamsk_fixture.h"

namespace {

const std::string kStarted = "Tamsk not exist crash flag \r\n";

class PluginRecords : public TamskTest {
 protected:
  void SetUp() override {
    TamskTest::SetUp();
    zeta = PlaceFile(L"zeta.dll");
    Fresh();
  }
  // A clean registry and log for the next row of a table.
  void Fresh() {
    reg::DeleteTree(reg::kSuiteRoot);
    DeleteFileW(TermLogPath().c_str());
    Qualify();
    RegisterGood(L"zz-zeta", zeta);
  }
  // The case's own messages, then zeta's; the onTamskTerm log likewise.
  void ExpectRun(const std::vector<std::string>& own, const std::string& ownLog) {
    const HostResult run = Start(L"loadqorn|term,7");
    std::vector<std::string> expected{kStarted};
    expected.insert(expected.end(), own.begin(), own.end());
    expected.push_back(LoadOk(zeta));
    EXPECT_EQ(TamskMessages(run), expected);
    EXPECT_EQ(TermLog(), ownLog + "zeta:7\n");
  }
  static void SetPat(const std::wstring& subkey, DWORD type, const std::vector<unsigned char>& d) {
    ASSERT_TRUE(reg::SetRaw(kGroupKey + L"\\" + subkey, L"pat", type, d.data(),
                            static_cast<DWORD>(d.size())));
  }
  std::wstring zeta;
};

TEST_F(PluginRecords, GoodRecordLoadsAndIsListed) {
  const std::wstring alpha = PlaceFile(L"alpha.dll");
  RegisterGood(L"alpha", alpha);
  ExpectRun({LoadOk(alpha)}, "alpha:7\n");
}

TEST_F(PluginRecords, RecordsThatFailTheChecksum) {
  const struct {
    const char* why;
    std::string bytes;  // empty: no file at all
    bool rightChecksum;
    std::uint32_t recordChecksum;  // when not the right one
  } cases[] = {
      {"wrong checksum", "", true, 0},  // replaced below by a copied DLL
      {"missing file", "", false, 0x1234},
      {"three-byte file whose zero-extended word matches", "abc", false, 0x00636261},
      {"one-byte file", "a", false, 0x61},
      {"checksum 0 for a file that sums to 0", std::string("\x01\0\0\0\xFF\xFF\xFF\xFF", 8),
       false, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Fresh();
    const std::wstring name = L"bad" + std::to_wstring(n++) + L".dll";
    std::wstring path;
    std::uint32_t checksum = c.recordChecksum;
    if (c.rightChecksum) {
      path = PlaceFile(name);
      checksum = FileChecksum(path) + 1;
    } else if (c.bytes.empty()) {
      path = dir / name;
    } else {
      path = WriteBytes(name, c.bytes);
    }
    Register(L"bad", path, checksum);
    ExpectRun({ChecksumError(path)}, "");
  }
}

TEST_F(PluginRecords, RightChecksumButNotADllFails) {
  const std::wstring text = WriteBytes(L"notes.dll", "this is not a portable executable");
  RegisterGood(L"notes", text);
  ExpectRun({LoadFail(text)}, "");
}

// The host's loads pass through the load filter: a plug-in whose base name is
// blocked (built in, or listed for the role) fails to load like any other
// refused DLL, though its checksum is right.
TEST_F(PluginRecords, PluginWithABlockedNameIsRefusedByTheFilter) {
  const std::wstring builtIn = PlaceFile(L"MenuShell.dll");
  RegisterGood(L"builtin", builtIn);
  reg::SetString(reg::kPlugins + L"\\qorn", L"Common", L"badplugin");
  const std::wstring listed = PlaceFile(L"badplugin.dll");
  RegisterGood(L"listed", listed);
  ExpectRun({LoadFail(builtIn), LoadFail(listed)}, "");
}

// The load filter's reports go beside the plug-in host's messages, which
// stay as they are: a refused plug-in is reported as refused, a report-only
// one loads and is reported, each before the host's own line about it.
TEST_F(PluginRecords, RefusalReportsBesideTheHostsMessages) {
  reg::SetString(reg::kCommon, L"reportrefusals", L"1");
  const std::wstring builtIn = PlaceFile(L"MenuShell.dll");
  RegisterGood(L"builtin", builtIn);
  reg::SetString(reg::kPlugins + L"\\qorn", L"CommonReport", L"watched");
  const std::wstring watched = PlaceFile(L"watched.dll");
  RegisterGood(L"watched", watched);
  const HostResult run = Start(L"loadqorn|term,7");
  std::vector<std::string> channel;
  for (const std::string& text : run.debugStrings) {
    if (text.rfind("Tamsk", 0) == 0 || text.rfind("qorn: ", 0) == 0) channel.push_back(text);
  }
  EXPECT_EQ(channel, (std::vector<std::string>{
                         kStarted,
                         "qorn: refused " + Utf8(builtIn) + " (built-in) in dovra.exe\r\n",
                         LoadFail(builtIn),
                         "qorn: would refuse " + Utf8(watched) + " (report only) in dovra.exe\r\n",
                         LoadOk(watched),
                         LoadOk(zeta),
                     }));
  EXPECT_EQ(TermLog(), "watched:7\nzeta:7\n");
}

TEST_F(PluginRecords, RecordsPassedOverSilently) {
  const std::wstring alpha = PlaceFile(L"alpha.dll");
  const std::vector<unsigned char> good = EncodePluginRecord(FileChecksum(alpha), alpha);
  const struct {
    const char* why;
    DWORD type;
    std::vector<unsigned char> data;
  } cases[] = {
      {"pat of exactly 4 bytes", REG_BINARY, std::vector<unsigned char>(good.begin(), good.begin() + 4)},
      {"pat as REG_SZ", REG_SZ, good},
      {"pat as REG_NONE", REG_NONE, good},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Fresh();
    SetPat(L"alpha", c.type, c.data);
    ExpectRun({}, "");
  }
  Fresh();
  ASSERT_TRUE(reg::SetDword(kGroupKey + L"\\alpha", L"other", 1));
  ExpectRun({}, "");  // a subkey without any "pat"
}

// Values are enumerated by name; "aaa..." comes before "pat".
TEST_F(PluginRecords, AnOversizedValueBeforePatEndsThatSubkeysWalk) {
  const std::wstring alpha = PlaceFile(L"alpha.dll");
  const struct {
    const char* why;
    std::wstring name;
    size_t bytes;
    bool alphaLoads;
  } cases[] = {
      {"data of 2047 bytes", L"aaa", 2047, false},
      {"name of 1100 units", std::wstring(1100, L'a'), 4, false},
      {"data of exactly 2046 bytes is read", L"aaa", 2046, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Fresh();
    const std::vector<unsigned char> filler(c.bytes, 0x41);
    ASSERT_TRUE(reg::SetRaw(kGroupKey + L"\\alpha", c.name, REG_BINARY, filler.data(),
                            static_cast<DWORD>(filler.size())));
    RegisterGood(L"alpha", alpha);
    if (c.alphaLoads) {
      ExpectRun({LoadOk(alpha)}, "alpha:7\n");
    } else {
      ExpectRun({}, "");
    }
  }
}

TEST_F(PluginRecords, PathIsBoundedByItsOwnValueNotAnEarlierLongerOne) {
  // A long value read first leaves its bytes in the host's buffer; a record
  // stored without its NUL must still end where its own data ends.
  const std::wstring alpha = PlaceFile(L"alpha.dll");
  const std::vector<unsigned char> filler(2000, 0x41);
  ASSERT_TRUE(reg::SetRaw(kGroupKey + L"\\alpha", L"aaa", REG_BINARY, filler.data(),
                          static_cast<DWORD>(filler.size())));
  std::vector<unsigned char> noNul = EncodePluginRecord(FileChecksum(alpha), alpha);
  noNul.resize(noNul.size() - 2);
  SetPat(L"alpha", REG_BINARY, noNul);
  ExpectRun({LoadOk(alpha)}, "alpha:7\n");
}

TEST_F(PluginRecords, RecordVariantsThatStillLoad) {
  const std::wstring alpha = PlaceFile(L"alpha.dll");
  std::vector<unsigned char> odd = EncodePluginRecord(FileChecksum(alpha), alpha);
  odd.push_back(0x77);
  ASSERT_TRUE(reg::SetRaw(kGroupKey + L"\\alpha", L"PAT", REG_BINARY, odd.data(),
                          static_cast<DWORD>(odd.size())));
  ExpectRun({LoadOk(alpha)}, "alpha:7\n");  // value name in capitals, odd trailing byte
}

TEST_F(PluginRecords, GroupNameInAnotherCase) {
  reg::DeleteTree(kGroupKey);
  const std::wstring alpha = PlaceFile(L"alpha.dll");
  RegisterGood(L"alpha", alpha, L"SorVaneX");
  RegisterGood(L"zz-zeta", zeta, L"SorVaneX");
  ExpectRun({LoadOk(alpha)}, "alpha:7\n");
}

TEST_F(PluginRecords, NoGroupLoadsNothingAndSaysNothing) {
  reg::DeleteTree(kGroupKey);
  RegisterGood(L"zeta", zeta, L"sorvanex2");
  const HostResult run = Start(L"loadqorn|term,7");
  EXPECT_EQ(TamskMessages(run), std::vector<std::string>{kStarted});
  EXPECT_EQ(TermLog(), "");
}

TEST_F(PluginRecords, SameDllUnderTwoSubkeysIsLoadedAndListedTwice) {
  const std::wstring alpha = PlaceFile(L"alpha.dll");
  RegisterGood(L"alpha1", alpha);
  RegisterGood(L"alpha2", alpha);
  ExpectRun({LoadOk(alpha), LoadOk(alpha)}, "alpha:7\nalpha:7\n");
}

TEST_F(PluginRecords, FileWithoutExtensionIsTheFileLoaded) {
  // The loader would otherwise look for "plain.dll", a file never checked.
  const std::wstring checked = PlaceFile(L"plain");
  PlaceFile(L"plain.dll", L"pluginhost_plain_plugin.dll");
  RegisterGood(L"plain", checked);
  ExpectRun({LoadOk(checked)}, "plain:7\n");
}

}  // namespace
