// The INI reader and the registry-list splitter over their raw input, both
// roles, with the traps an administrator's file or value can hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "settings/dll_name_set.h"
#include "settings/ini_lines.h"
#include "settings/registry_list.h"

namespace {

using Names = std::vector<std::wstring>;

// One file content with what each role has to get from it. Names and patterns are kept apart, and
// the order within each list is that of the file.
struct IniCase {
  const char* why;
  // Holds its own length, because one case has a NUL byte in the middle of a line.
  std::string bytes;
  Names commonNames, commonPatterns, extensionNames, extensionPatterns;
  // False stands for a read that failed partway, so that the last line may be cut short.
  bool wholeFile = true;
};

// The marker is a line that starts with ";extension" in lower case, whatever follows it; other
// lines starting with a semicolon are comments. So ";Extension" is a mere comment and "foo" after
// it stays common, while a blank, CR or BOM in front turns the marker into an entry. Some literals
// are split in two, as in "\x1A" "bar", because a hex escape would otherwise swallow the letters b
// and a as further digits.
const IniCase kIniCases[] = {
    {"marker splits the roles", "foo\n;extension\nbar\n", {L"foo"}, {}, {L"bar"}, {}},
    {"no marker: all common", "foo\nbar\n", {L"foo", L"bar"}, {}, {}, {}},
    {"marker first: all extension", ";extension\nfoo\n", {}, {}, {L"foo"}, {}},
    {"marker test is case-sensitive", ";Extension\nfoo\n", {L"foo"}, {}, {}, {}},
    {"text after the marker does not matter", ";extension-list\nfoo\n", {}, {}, {L"foo"}, {}},
    {"plural marker", ";extensions\nfoo\n", {}, {}, {L"foo"}, {}},
    {"blank before the marker makes an entry", " ;extension\nfoo\n",
     {L" ;extension", L"foo"}, {}, {}, {}},
    {"second marker changes nothing", "a\n;extension\nb\n;extension\nc\n", {L"a"}, {},
     {L"b", L"c"}, {}},
    {"comments in both parts", ";c1\na\n;extension\n;c2\nb\n", {L"a"}, {}, {L"b"}, {}},
    {"CRLF like LF", "foo\r\n;extension\r\nbar\r\n", {L"foo"}, {}, {L"bar"}, {}},
    {"CR mid-line is kept", "fo\ro\n", {L"fo\ro"}, {}, {}, {}},
    {"only the CR right before LF is dropped", "foo\r\r\n", {L"foo\r"}, {}, {}, {}},
    {"CR at the end of a last line without LF is kept", "foo\r", {L"foo\r"}, {}, {}, {}},
    {"line of a lone CR is an empty line", "\r\nfoo\n", {L"foo"}, {}, {}, {}},
    {"CR before the marker makes an entry", "\r;extension\nfoo\n", {L"\r;extension", L"foo"},
     {}, {}, {}},
    {"trailing blank kept", "foo \n", {L"foo "}, {}, {}, {}},
    {"lower-cased with its extension", "FooBar.DLL\n", {L"foobar.dll"}, {}, {}, {}},
    {"asterisk entries go to the patterns only", "Foo*1.2.3.4\n", {}, {L"foo*1.2.3.4"}, {}, {}},
    {"asterisk anywhere", "*foo\n;extension\nBar*\n", {}, {L"*foo"}, {}, {L"bar*"}},
    {"asterisk entry ended by CRLF", "Foo*1.2\r\nbar\r\n", {L"bar"}, {L"foo*1.2"}, {}, {}},
    {"CR at the end of a pattern without LF is kept", "a*\r", {}, {L"a*\r"}, {}, {}},
    {"bytes at or below the asterisk stay in a name", "a !\"#$%&'()\x01\tz\n",
     {L"a !\"#$%&'()\x01\tz"}, {}, {}, {}},
    {"UTF-8 BOM sticks to the first line", "\xEF\xBB\xBF" "foo\nbar\n",
     {L"\u00EF\u00BB\u00BF" L"foo", L"bar"}, {}, {}, {}},
    {"UTF-8 BOM turns a first-line marker into an entry", "\xEF\xBB\xBF;extension\nfoo\n",
     {L"\u00EF\u00BB\u00BF;extension", L"foo"}, {}, {}, {}},
    {"0x1A ends the file", "foo\nba\x1Ar\n;extension\nbaz\n", {L"foo", L"ba"}, {}, {}, {}},
    {"0x1A at the start of a line", "foo\n\x1A" "bar\n", {L"foo"}, {}, {}, {}},
    {"no final LF", "foo\n;extension\nbar", {L"foo"}, {}, {L"bar"}, {}},
    {"bytes 0x80-0xFF widened, only A-Z folded", "\xC4Z\xFF\x80\n", {L"\u00C4z\u00FF\u0080"},
     {}, {}, {}},
    {"empty lines ignored", "\n\nfoo\n\n", {L"foo"}, {}, {}, {}},
    {"empty file", "", {}, {}, {}, {}},
    {"no section headers", "[x]\n", {L"[x]"}, {}, {}, {}},
    {"NUL byte stays in the line", std::string("a\0b\n", 4), {std::wstring(L"a\0b", 3)}, {}, {},
     {}},
    {"duplicates reach the set, which drops them", "foo\nFOO\n", {L"foo", L"foo"}, {}, {}, {}},
    {"read error: the cut last line is dropped", "foo\nba", {L"foo"}, {}, {}, {}, false},
    {"read error: a cut pattern line is dropped", "foo\nba*1", {L"foo"}, {}, {}, {}, false},
    {"read error: a cut lone CR is dropped", "foo\n\r", {L"foo"}, {}, {}, {}, false},
    {"read error after 0x1A keeps the line before it", "foo\nba\x1Ar", {L"foo", L"ba"}, {}, {},
     {}, false},
    {"read error right after LF keeps every line", "foo\nbar\n", {L"foo", L"bar"}, {}, {}, {},
     false},
};

// A view of the string's own storage, so the string has to outlive it. The bytes are seen as
// unsigned, which lets 0xC4 widen to U+00C4 and not to a negative value.
std::span<const unsigned char> Bytes(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

TEST(ReadIniEntries, ContentAndRoleGiveNamesAndPatterns) {
  for (const IniCase& c : kIniCases) {
    SCOPED_TRACE(c.why);
    // Both roles read the same bytes; the flag alone decides which side of the marker is kept.
    const IniEntries common = ReadIniEntries(Bytes(c.bytes), true, c.wholeFile);
    EXPECT_EQ(common.names, c.commonNames);
    EXPECT_EQ(common.patterns, c.commonPatterns);
    const IniEntries extension = ReadIniEntries(Bytes(c.bytes), false, c.wholeFile);
    EXPECT_EQ(extension.names, c.extensionNames);
    EXPECT_EQ(extension.patterns, c.extensionPatterns);
  }
}

// The start-up reader, which folds each line straight into the sets: the
// same entries as the line reader, and found again under the keys that the
// load path hashes (the patterns under their name part).
TEST(ReadIniIntoSets, SameEntriesAsTheLineReader) {
  for (const IniCase& c : kIniCases) {
    SCOPED_TRACE(c.why);
    for (const bool common : {true, false}) {
      // This set and the expected one below both start with the built-in name, so a reader that
      // dropped what the set already held would fail the comparison.
      DllNameSet names{L"menushell"};
      // Hashed under the name part of an entry and not under its whole text; the expected set has
      // to use the same key to be comparable.
      DllNameSet patterns(DllNameSet::Key::namePart);
      Names tookNames, tookPatterns;
      // The callback is told of every entry, even one that the set already has: "foo" and "FOO"
      // give two calls but one member.
      ReadIniIntoSets(Bytes(c.bytes), common, c.wholeFile, names, patterns,
                      [&](std::span<const unsigned char> line, bool pattern) {
                        std::wstring entry(line.begin(), line.end());
                        // The wanted lists are in lower case, so the line is folded before it is
                        // compared. Only A-Z change; 0xC4 stays as it is.
                        for (wchar_t& unit : entry) unit = static_cast<wchar_t>(FoldAscii(unit));
                        (pattern ? tookPatterns : tookNames).push_back(entry);
                      });
      const Names& wantNames = common ? c.commonNames : c.extensionNames;
      const Names& wantPatterns = common ? c.commonPatterns : c.extensionPatterns;
      EXPECT_EQ(tookNames, wantNames);
      EXPECT_EQ(tookPatterns, wantPatterns);
      DllNameSet expectNames{L"menushell"};
      // Filled one by one through insert, so the hashes stored by the reader are held against
      // those of the ordinary way in.
      for (const std::wstring& name : wantNames) expectNames.insert(name);
      DllNameSet expectPatterns(DllNameSet::Key::namePart);
      for (const std::wstring& pattern : wantPatterns) expectPatterns.insert(pattern);
      // Both ways round: each side's look-ups use its own stored hashes.
      EXPECT_TRUE(names == expectNames && expectNames == names);
      EXPECT_TRUE(patterns == expectPatterns && expectPatterns == patterns);
    }
  }
}

TEST(CountIniByte, EveryOccurrenceAndNoOther) {
  std::string bytes;
  // Neighbours of LF and bytes whose low seven bits are LF's, in runs that
  // end at every offset of a word.
  for (int run = 0; run < 20; ++run) {
    // 0x8A is 0x0A with the top bit set, which a word-wise search that masks off that bit could
    // take for LF.
    bytes += std::string(static_cast<std::size_t>(run), '\x8A');
    // The length is given because the literal has a NUL inside. Three of the seven bytes are LF,
    // so the 20 rounds hold 60 in all.
    bytes.append("\n\x0B\x09\x00\xFF\n\n", 7);  // with its NUL
  }
  // The starts 0 to 8 cover each offset within an eight-byte word. The ends move in steps of 7,
  // which shares no factor with 8, so they fall on each offset too. The first range of each start
  // is empty and must count 0.
  for (std::size_t from = 0; from < 9; ++from) {
    for (std::size_t to = from; to <= bytes.size(); to += 7) {
      const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
      // The standard library's byte-by-byte count is the reference.
      EXPECT_EQ(CountIniByte(data + from, data + to, '\n'),
                static_cast<std::size_t>(std::count(data + from, data + to, '\n')))
          << from << ".." << to;
    }
  }
}

// One line of 100000 characters and 5000 short ones, to show that neither length nor number of
// lines is cut.
TEST(ReadIniEntries, LongLinesAndManyLines) {
  std::string bytes(100000, 'A');
  bytes += "\r\n";
  for (int i = 0; i < 5000; ++i) bytes += "n" + std::to_string(i) + "\r\n";
  const IniEntries common = ReadIniEntries(Bytes(bytes), true);
  // Has to stop the test on a mismatch, since the last check below indexes element 5000.
  ASSERT_EQ(common.names.size(), 5001u);
  EXPECT_EQ(common.names[0], std::wstring(100000, L'a'));
  // The long line takes index 0, so "n" followed by i is found at index i + 1.
  EXPECT_EQ(common.names[5000], L"n4999");
}

// `items` are the pieces in their order in the text, with case and blanks as written.
struct SplitCase {
  const char* why;
  const wchar_t* text;
  Names items;
};

// An item is dropped only when nothing stands between two separators: "a; ;b" has three items, the
// second a single blank. There is no pattern syntax in this list, so an asterisk is a character
// like the others.
const SplitCase kSplitCases[] = {
    {"empty items skipped", L"foo;;bar;", {L"foo", L"bar"}},
    {"empty value", L"", {}},
    {"only separators", L";;;", {}},
    {"leading separator", L";foo", {L"foo"}},
    {"single item", L"foo", {L"foo"}},
    {"blanks kept", L" foo ; bar", {L" foo ", L" bar"}},
    {"blank item is an entry", L"a; ;b", {L"a", L" ", L"b"}},
    {"asterisk not special", L"foo*1.2.3.4;x*", {L"foo*1.2.3.4", L"x*"}},
    {"no folding here", L"Foo", {L"Foo"}},
};

TEST(SplitRegistryList, ItemsBetweenSeparators) {
  for (const SplitCase& c : kSplitCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(SplitRegistryList(c.text), c.items);
  }
}

}  // namespace
