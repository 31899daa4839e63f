// The "pat" record format: what the host decodes and the tool writes.
#include "pluginhost/plugin_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pluginhost/plugin_path.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Plain record bytes, scrambled as stored.
Bytes Stored(Bytes plain) {
  // The scrambling works in place, so the bytes are taken by value and the caller's vector stays
  // plain.
  ScramblePluginBytes(plain);
  return plain;
}

// Lays out the four checksum bytes low byte first, then each path unit low byte first. No
// terminating NUL is added, so a case that wants one has to put it into `units`.
Bytes PlainRecord(std::uint32_t checksum, const std::wstring& units) {
  Bytes bytes{static_cast<unsigned char>(checksum), static_cast<unsigned char>(checksum >> 8),
              static_cast<unsigned char>(checksum >> 16),
              static_cast<unsigned char>(checksum >> 24)};
  for (wchar_t u : units) {
    bytes.push_back(static_cast<unsigned char>(u & 0xFF));
    // A unit is 16 bits wide here: 0x4E2D is stored as 2D 4E.
    bytes.push_back(static_cast<unsigned char>(u >> 8));
  }
  return bytes;
}

TEST(PluginRecord, StoredBytesAreTheRecordXorTheMask) {
  // Pinned bytes: records written by earlier registrations must still read.
  const Bytes expected{0x38, 0x3F, 0x3E, 0x3D, 0x7D, 0x3C, 0x3C, 0x3C};
  // The checksum 0x01020304 is stored as 04 03 02 01, and 04 ^ 3C gives 38. 'A' is 41 00 and
  // becomes 7D 3C. The last two 3C bytes are the NUL unit, which the encoder adds itself.
  EXPECT_EQ(EncodePluginRecord(0x01020304, L"A"), expected);
  EXPECT_EQ(kPluginRecordMask, 0x3C);
}

// With `decodes` false, the checksum and path of a row are placeholders that the test does not
// compare.
struct DecodeCase {
  const char* why;
  Bytes stored;
  bool decodes;
  std::uint32_t checksum;
  std::wstring path;
};

std::vector<DecodeCase> DecodeCases() {
  Bytes odd = PlainRecord(7, L"ab");
  // Half a unit after "ab": 4 + 4 + 1 = 9 bytes, of which the decoder has to leave out the last.
  odd.push_back(0x41);
  Bytes longest = PlainRecord(9, std::wstring(1021, L'x'));  // 2046 bytes, no NUL
  Bytes tooLong = longest;
  tooLong.push_back(0);
  // More than the four checksum bytes are needed for a record, yet one byte more is enough and
  // gives an empty path. The upper end is a matter of size alone: 4 + 1021 * 2 = 2046 bytes pass,
  // one more fails.
  return {
      {"empty data", {}, false, 0, L""},
      {"checksum field only", Stored({1, 2, 3, 4}), false, 0, L""},
      {"one byte past the checksum: empty path", Stored({1, 0, 0, 0, 0x41}), true, 1, L""},
      {"path ends at its first NUL", Stored(PlainRecord(0xA1B2C3D4, std::wstring(L"ab\0cd", 5))),
       true, 0xA1B2C3D4, L"ab"},
      {"path without NUL runs to the end", Stored(PlainRecord(5, L"C:\\p.dll")), true, 5,
       L"C:\\p.dll"},
      {"odd trailing byte is not part of the path", Stored(odd), true, 7, L"ab"},
      {"non-ASCII units survive", Stored(PlainRecord(1, L"C:\\\x00e9\x4e2d.dll")), true, 1,
       L"C:\\\x00e9\x4e2d.dll"},
      {"2046 bytes is the most the host reads", Stored(longest), true, 9,
       std::wstring(1021, L'x')},
      {"2047 bytes is too long", Stored(tooLong), false, 0, L""},
  };
}

TEST(PluginRecord, DecodeTable) {
  for (const DecodeCase& c : DecodeCases()) {
    SCOPED_TRACE(c.why);
    const auto record = DecodePluginRecord(c.stored);
    // A mismatch ends the whole test here, so the record below is read only when it is there and
    // was expected.
    ASSERT_EQ(record.has_value(), c.decodes);
    if (!record) continue;
    EXPECT_EQ(record->expectedChecksum, c.checksum);
    EXPECT_EQ(record->path, c.path);
  }
}

// An empty result is the encoder's refusal. A path with a NUL inside is refused because decoding
// would stop at that NUL and return "a" for "a\0b".
TEST(PluginRecord, EncodeRefusesWhatCannotBeReadBack) {
  const struct {
    const char* why;
    // A string with its own length, since a plain pointer would lose what follows the inner NUL.
    std::wstring path;
    bool encodes;
  } cases[] = {
      {"empty path", L"", false},
      {"NUL inside the path", std::wstring(L"a\0b", 3), false},
      {"longest path that fits", std::wstring(kPluginRecordMaxPathUnits, L'p'), true},
      {"one unit too long", std::wstring(kPluginRecordMaxPathUnits + 1, L'p'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const Bytes stored = EncodePluginRecord(0xDEADBEEF, c.path);
    EXPECT_EQ(!stored.empty(), c.encodes);
    if (stored.empty()) continue;
    EXPECT_LE(stored.size(), kPluginRecordMaxBytes);
    // What was encoded must come back whole, also at the longest length, where a lost last unit
    // would show.
    const auto record = DecodePluginRecord(stored);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->expectedChecksum, 0xDEADBEEFu);
    EXPECT_EQ(record->path, c.path);
  }
}

// A name whose last component has no dot gets one at its end, which tells the Windows loader not
// to append ".dll". Names with an extension, whatever it is, pass unchanged.
TEST(PluginPath, LoaderNameKeepsTheCheckedFile) {
  const struct {
    const wchar_t* full;
    const wchar_t* loaderName;
  } cases[] = {
      {L"C:\\p\\a.dll", L"C:\\p\\a.dll"},
      {L"C:\\p\\a.bin", L"C:\\p\\a.bin"},
      {L"C:\\p\\plugin", L"C:\\p\\plugin."},        // else the loader looks for plugin.dll
      {L"C:\\p.d\\plugin", L"C:\\p.d\\plugin."},    // a dot in a folder is no extension
      {L"\\\\srv\\share\\x", L"\\\\srv\\share\\x."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoaderNameForFile(c.full), c.loaderName);
  }
}

}  // namespace
