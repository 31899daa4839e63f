// The flat name set against a plain set of strings: the input is a list of
// operations on short texts (insert, exact look-up, the load path's folded
// look-up), run on both key forms; every answer must be the plain set's.
#include "settings/dll_name_set.h"

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"

namespace {

std::wstring_view KeyPart(std::wstring_view entry, bool namePart) {
  if (!namePart) return entry;
  const std::size_t star = entry.find(L'*');
  return star == std::wstring_view::npos ? entry : entry.substr(0, star);
}

std::wstring Folded(std::wstring_view text) {
  std::wstring out(text);
  for (wchar_t& unit : out) unit = static_cast<wchar_t>(FoldAscii(static_cast<std::uint32_t>(unit)));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Texts of a small alphabet, so that entries collide and repeat.
  static const wchar_t kAlphabet[] = L"aAbB*.~z";
  std::vector<std::pair<int, std::wstring>> operations;
  std::size_t i = 0;
  while (i < size) {
    const int op = data[i] % 3;
    const std::size_t length = (data[i] / 3) % 6;
    ++i;
    std::wstring text;
    for (std::size_t k = 0; k < length && i < size; ++k, ++i) text.push_back(kAlphabet[data[i] % 8]);
    operations.emplace_back(op, text);
  }
  const std::wstring shown(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + size);
  for (bool namePart : {false, true}) {
    DllNameSet set(namePart ? DllNameSet::Key::namePart : DllNameSet::Key::wholeEntry);
    std::set<std::wstring> reference;
    for (const auto& [op, text] : operations) {
      if (op == 0) {
        // Entries as the sources give them: lower-cased, or (from a test)
        // as written; the INI reader's form leaves an entry with "*" out.
        const std::size_t form = text.size() % 3;
        const std::wstring entry = form == 0 ? text : Folded(text);
        if (form == 2) {
          // An INI line: its bytes, ended by CRLF or by the end of the input.
          std::string line(text.begin(), text.end());
          if (line.size() % 2 == 1) line += "\r\n";
          const auto* bytes = reinterpret_cast<const unsigned char*>(line.data());
          const DllNameSet::IniLine got = set.AddIniLine(bytes, bytes + line.size(), true);
          FUZZ_EXPECT(got.next == bytes + line.size() && got.length == text.size(), shown);
          if (text.empty()) {
            FUZZ_EXPECT(got.outcome == DllNameSet::Outcome::nothing, shown);
          } else if (entry.find(L'*') != std::wstring::npos) {
            FUZZ_EXPECT(got.outcome == DllNameSet::Outcome::holdsStar, shown);
          } else {
            const bool added = got.outcome == DllNameSet::Outcome::added;
            FUZZ_EXPECT(added == reference.insert(entry).second, shown);
          }
          continue;
        }
        const bool inserted = form == 0 ? set.insert(text) : set.InsertLowered(text.data(), text.size());
        FUZZ_EXPECT(inserted == reference.insert(entry).second, shown);
      } else if (op == 1) {
        FUZZ_EXPECT(set.count(text) == reference.count(text), shown);
      } else {
        NameKey key;
        key.units = text.data();
        key.length = text.size();
        for (wchar_t unit : Folded(text)) key.hash = NameHashStep(key.hash, static_cast<std::uint32_t>(unit));
        std::set<std::wstring> expected;
        for (const std::wstring& entry : reference) {
          if (KeyPart(entry, namePart) == Folded(text)) expected.insert(entry);
        }
        std::set<std::wstring> visited;
        set.AnyWithKey(key, [&](std::wstring_view entry) {
          visited.insert(std::wstring(entry));
          return false;
        });
        FUZZ_EXPECT(visited == expected, shown);
        FUZZ_EXPECT(set.ContainsKey(key) == !expected.empty(), shown);
      }
    }
    FUZZ_EXPECT(set.size() == reference.size(), shown);
    FUZZ_EXPECT(std::set<std::wstring>(set.begin(), set.end()) == reference, shown);
  }
  return 0;
}
