// The plug-in file checksum, as a sum over bytes and as read from a file.
#include "pluginhost/checksum_sum.h"

#include <gtest/gtest.h>

#include <string>

#include "pluginhost/file_checksum.h"
#include "support/temp_dir.h"

namespace {

struct ChecksumCase {
  const char* why;
  // A std::string with an explicit length, because several cases contain zero bytes that a plain C
  // string would end at.
  std::string bytes;
  std::uint32_t expected;
};

// Words are read low byte first: "abcd" is 0x64636261, and the trailing "e" adds 0x65 to make
// 0x646362C6. A tail counts only after at least one whole word, which is why "abc" alone gives 0.
const ChecksumCase kCases[] = {
    {"empty file", "", 0},
    {"one to three bytes count as nothing", "a", 0},
    {"three bytes", "abc", 0},
    {"one word", "abcd", 0x64636261},
    {"trailing byte is a zero-extended word", "abcde", 0x646362C6},
    {"trailing three bytes", "abcdefg", 0x64636261u + 0x00676665u},
    {"zero bytes after a whole word change nothing", std::string("abcd\0\0", 6), 0x64636261},
    {"a whole zero word changes nothing", std::string("abcd\0\0\0\0", 8), 0x64636261},
    {"sum wraps modulo 2^32", std::string("\xFF\xFF\xFF\xFF\x02\0\0\0", 8), 1},
    {"a sum that is truly 0", std::string("\x01\0\0\0\xFF\xFF\xFF\xFF", 8), 0},
};

TEST(Checksum, SumOverBytes) {
  for (const ChecksumCase& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(ChecksumOfBytes({reinterpret_cast<const unsigned char*>(c.bytes.data()),
                               c.bytes.size()}),
              c.expected);
  }
}

TEST(Checksum, FileChecksumReadsTheWholeFile) {
  TempDir dir;
  int n = 0;
  for (const ChecksumCase& c : kCases) {
    SCOPED_TRACE(c.why);
    // The counter gives each case a file of its own.
    const std::wstring file = dir / (L"f" + std::to_wstring(n++) + L".bin");
    ASSERT_TRUE(WriteFileBytes(file, c.bytes));
    EXPECT_EQ(FileChecksum(file), c.expected);
  }
}

// Zero is also the sum of an empty file and of words that wrap to 0, so the result alone does not
// tell a failure from such a file.
TEST(Checksum, UnreadableFilesGiveZero) {
  TempDir dir;
  EXPECT_EQ(FileChecksum(dir / L"missing.dll"), 0u);
  EXPECT_EQ(FileChecksum(dir.path()), 0u) << "a folder";
  EXPECT_EQ(FileChecksum(L""), 0u);
}

TEST(Checksum, LargeFileInOnePass) {
  // Bigger than one mapping page; every word 0x01010101.
  TempDir dir;
  const std::wstring file = dir / L"large.bin";
  ASSERT_TRUE(WriteFileBytes(file, std::string(1 << 20, '\x01')));
  // 2^20 bytes make 2^18 words. The product wraps modulo 2^32 to 0x04040000, just as the running
  // sum does.
  EXPECT_EQ(FileChecksum(file), static_cast<std::uint32_t>((1u << 18) * 0x01010101u));
}

}  // namespace
