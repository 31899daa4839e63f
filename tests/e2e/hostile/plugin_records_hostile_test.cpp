// Plug-in records and registry layouts at and over their limits, seen from
// the debugger channel of the word processor started with qorn.dll: records
// of every length from 0 to 2048 bytes, "pat" at 2046 and 2047 bytes, values
// before "pat" at the name and data sizes the host reads, and group and
// plug-in subkeys with names of 255 units, the registry's own limit.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "pluginhost/file_checksum.h"
#include "pluginhost/plugin_record.h"
#include "support/host_process.h"
#include "support/registry_fixture.h"
#include "support/temp_dir.h"

namespace {

const std::wstring kTamsk = reg::kPlugins + L"\\tamsk";
const std::wstring kGroup = kTamsk + L"\\sorvanex";

class PluginRecordLimits : public SuiteRegistryTest {
 protected:
  void SetUp() override {
    SuiteRegistryTest::SetUp();
    reg::SetDword(kTamsk, L"enabletamsk", 1);
    reg::SetDword(reg::kCommon, L"DefaultLanguage", 2052);
    reg::SetString(reg::kCommon, L"category", L"personal");
  }

  std::wstring Plugin(const std::wstring& fileName) {
    const std::wstring path = dir / fileName;
    EXPECT_TRUE(CopyFileTo(BinFile(L"pluginhost_plain_plugin.dll"), path));
    return path;
  }

  // The stored record of `path`, then scrambled filler after its NUL, cut
  // or padded to `bytes`.
  static std::vector<unsigned char> Stored(const std::wstring& path, size_t bytes) {
    std::vector<unsigned char> stored = EncodePluginRecord(FileChecksum(path), path);
    EXPECT_FALSE(stored.empty());
    stored.resize(bytes, static_cast<unsigned char>('A' ^ kPluginRecordMask));
    return stored;
  }

  static void SetPat(const std::wstring& key, const std::vector<unsigned char>& stored) {
    ASSERT_TRUE(reg::SetRaw(key, L"pat", REG_BINARY, stored.data(),
                            static_cast<DWORD>(stored.size())));
  }

  // The plug-in messages of one start, in order.
  std::vector<std::string> Start() {
    const std::wstring exe = PlaceHost(dir.path(), L"dovra.exe", L"pluginhost_host.exe");
    HostOptions options = WithActions(L"loadqorn");
    options.timeoutMs = 120000;
    const HostResult run = RunHost(exe, Quoted(exe) + L" /sorvane ", options);
    EXPECT_TRUE(run.started);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_EQ(run.Line("loadqorn: "), "ok");
    std::vector<std::string> messages;
    for (const std::string& text : run.debugStrings) {
      if (text.rfind("Tamsk load ", 0) == 0 || text.rfind("Tamsk checksum error ", 0) == 0) {
        messages.push_back(text);
      }
    }
    return messages;
  }

  static std::string LoadOk(const std::wstring& path) {
    return "Tamsk load " + Utf8(path) + " ok \r\n";
  }

  TempDir dir;
};

TEST_F(PluginRecordLimits, RecordsOfEveryLengthFromNoneTo2048Bytes) {
  const std::wstring path = Plugin(L"every_length.dll");
  const std::vector<unsigned char> full = Stored(path, 2048);
  std::vector<std::string> expected;
  for (size_t length = 0; length <= 2048; ++length) {
    wchar_t subkey[16];
    std::swprintf(subkey, 16, L"len%04u", static_cast<unsigned>(length));
    SetPat(kGroup + L"\\" + subkey,
           std::vector<unsigned char>(full.begin(), full.begin() + static_cast<long>(length)));
    // 4 bytes or fewer: passed over; over 2046: the value does not fit the
    // host's read, which ends that subkey's walk. Both without a message.
    if (length <= 4 || length > 2046) continue;
    // The path is the whole units after the checksum, up to the NUL; an odd
    // last byte is no part of it.
    const size_t units = (length - 4) / 2;
    if (units >= path.size()) {
      expected.push_back(LoadOk(path));
    } else {
      expected.push_back("Tamsk checksum error " + Utf8(path.substr(0, units)) + " \r\n");
    }
  }
  const std::vector<std::string> messages = Start();
  ASSERT_EQ(messages.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(messages[i], expected[i]);
  }
}

TEST_F(PluginRecordLimits, PatAtAndOverTheHostsRead) {
  const std::wstring first = Plugin(L"pat_2046.dll");
  const std::wstring second = Plugin(L"pat_2047.dll");
  const std::wstring third = Plugin(L"pat_plain.dll");
  SetPat(kGroup + L"\\a", Stored(first, 2046));
  SetPat(kGroup + L"\\b", Stored(second, 2047));
  SetPat(kGroup + L"\\c", Stored(third, 4 + 2 * (third.size() + 1)));
  EXPECT_EQ(Start(), (std::vector<std::string>{LoadOk(first), LoadOk(third)}));
}

TEST_F(PluginRecordLimits, ValuesBeforePatAtTheNameAndDataSizes) {
  // Values enumerate in name order, so an "a..." value comes before "pat".
  struct Before {
    const char* why;
    std::wstring name;
    size_t dataBytes;
    bool loads;
  };
  const Before cases[] = {
      {"value name of 1022 units", std::wstring(1022, L'a'), 4, true},
      {"value name of 1023 units ends the walk", std::wstring(1023, L'a'), 4, false},
      {"value data of 2046 bytes", L"a", 2046, true},
      {"value data of 2047 bytes ends the walk", L"a", 2047, false},
  };
  std::vector<std::string> expected;
  char subkey = 'a';
  for (const Before& c : cases) {
    const std::wstring key = kGroup + L"\\" + static_cast<wchar_t>(subkey++);
    const std::wstring path = Plugin(std::wstring(L"before_") + key.back() + L".dll");
    const std::vector<unsigned char> data(c.dataBytes, 7);
    ASSERT_TRUE(reg::SetRaw(key, c.name, REG_BINARY, data.data(),
                            static_cast<DWORD>(data.size())));
    SetPat(key, Stored(path, 4 + 2 * (path.size() + 1)));
    if (c.loads) expected.push_back(LoadOk(path));
  }
  const std::wstring last = Plugin(L"before_last.dll");
  SetPat(kGroup + L"\\z", Stored(last, 4 + 2 * (last.size() + 1)));
  expected.push_back(LoadOk(last));
  EXPECT_EQ(Start(), expected);
}

TEST_F(PluginRecordLimits, SubkeysWithNamesOf255Units) {
  // Both sort before what follows them: a host subkey before "sorvanex", a
  // plug-in subkey before "b".
  ASSERT_TRUE(reg::CreateKey(kTamsk + L"\\" + std::wstring(255, L'a')));
  const std::wstring first = Plugin(L"long_subkey.dll");
  const std::wstring second = Plugin(L"after_long_subkey.dll");
  SetPat(kGroup + L"\\" + std::wstring(255, L'a'), Stored(first, 4 + 2 * (first.size() + 1)));
  SetPat(kGroup + L"\\b", Stored(second, 4 + 2 * (second.size() + 1)));
  EXPECT_EQ(Start(), (std::vector<std::string>{LoadOk(first), LoadOk(second)}));
}

}  // namespace
