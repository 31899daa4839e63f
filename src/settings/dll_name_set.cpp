#include "settings/dll_name_set.h"

#include <algorithm>

DllNameSet& DllNameSet::operator=(std::initializer_list<std::wstring_view> names) {
  clear();
  for (std::wstring_view name : names) insert(name);
  return *this;
}

std::size_t DllNameSet::KeyLength(std::wstring_view entry) const noexcept {
  if (!keyPart_) return entry.size();
  const std::size_t star = entry.find(L'*');
  return star == std::wstring_view::npos ? entry.size() : star;
}

std::uint32_t DllNameSet::HashOf(std::wstring_view units) noexcept {
  std::uint32_t hash = kNameHashSeed;
  for (wchar_t unit : units) hash = NameHashStep(hash, static_cast<std::uint32_t>(unit));
  return hash;
}

// Out of line: the INI reader makes room for the whole file first, so the
// lines never come here.
void DllNameSet::GrowText(std::size_t units) {
  text_.resize(std::max(used_ + units, text_.size() * 2));
}

// Out of line, so that the loop over the line's bytes has the registers to
// itself: inlined into the reader, the 32-bit build kept three of its
// values on the stack.
DllNameSet::IniLine DllNameSet::AddIniLine(const unsigned char* from, const unsigned char* to,
                                           bool takeUnended) {
  const std::size_t offset = used_;
  const std::size_t n = static_cast<std::size_t>(to - from);
  // Room for the rest of the file: a reader that made room for the whole
  // file first never grows the text here.
  wchar_t* const out = Room(n);
  std::uint32_t hash = kNameHashSeed;
  std::size_t i = 0;
  for (;;) {
    // LF, CR and "*" all lie at or below "*", and few bytes of a name do:
    // each of the others takes one test.
    unsigned byte = 0;
    for (; i != n && (byte = from[i]) > '*'; ++i) {
      const std::uint32_t unit = kFoldedBytes[byte];
      out[i] = static_cast<wchar_t>(unit);
      hash = NameHashStep(hash, unit);
    }
    if (i == n) break;
    const std::size_t ending =
        byte == '\n' ? 1 : (byte == '\r' && i + 1 != n && from[i + 1] == '\n') ? 2 : 0;
    if (ending != 0) {
      if (i == 0) return {from + ending, 0, Outcome::nothing};
      return {from + i + ending, i, Commit(offset, i, i, hash) ? Outcome::added : Outcome::present};
    }
    if (byte == '*') return PatternLine(from, to, from + i, takeUnended);
    // Below "*", A-Z folding leaves a byte as it is.
    out[i] = static_cast<wchar_t>(byte);
    hash = NameHashStep(hash, byte);
    ++i;
  }
  if (n == 0 || !takeUnended) return {to, n, Outcome::nothing};
  return {to, n, Commit(offset, n, n, hash) ? Outcome::added : Outcome::present};
}

// A line with "*": only its end is found here; the reader hands it to the
// patterns, which fold it themselves.
DllNameSet::IniLine DllNameSet::PatternLine(const unsigned char* from, const unsigned char* to,
                                            const unsigned char* star, bool takeUnended) noexcept {
  const unsigned char* lf = star;
  while (lf != to && *lf != '\n') ++lf;
  if (lf == to) {
    return {to, static_cast<std::size_t>(to - from),
            takeUnended ? Outcome::holdsStar : Outcome::nothing};
  }
  return {lf + 1, static_cast<std::size_t>(lf - from) - (lf[-1] == '\r'), Outcome::holdsStar};
}

bool DllNameSet::insert(std::wstring_view entry) {
  const std::size_t offset = used_;
  std::copy(entry.begin(), entry.end(), Room(entry.size()));
  return Commit(offset, entry.size());
}

bool DllNameSet::Commit(std::size_t offset, std::size_t length) {
  const std::wstring_view entry(text_.data() + offset, length);
  const std::size_t keyLength = KeyLength(entry);
  return Commit(offset, length, keyLength, HashOf(entry.substr(0, keyLength)));
}

bool DllNameSet::Commit(std::size_t offset, std::size_t length, std::size_t keyLength,
                        std::uint32_t hash) {
  if (slots_.empty()) Grow(1);
  const std::wstring_view entry(text_.data() + offset, length);
  // One probe: an equal entry ends it, else the free slot it stops at is
  // where the new entry goes.
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = SlotOf(hash);
  for (;; slot = (slot + 1) & mask) {
    const std::uint64_t value = slots_[slot];
    if (value == kEmpty) break;
    if (static_cast<std::uint32_t>(value >> 32) == hash &&
        At(static_cast<std::size_t>(value & 0xffffffffu) - 1) == entry) {
      return false;
    }
  }
  used_ = offset + length;
  entries_.push_back({static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(length),
                      static_cast<std::uint32_t>(keyLength), hash});
  if (entries_.size() * 2 > slots_.size()) {
    Grow(entries_.size());
  } else {
    slots_[slot] = (static_cast<std::uint64_t>(hash) << 32) | entries_.size();
  }
  return true;
}

void DllNameSet::Place(std::size_t index) {
  const std::size_t mask = slots_.size() - 1;
  const std::uint32_t hash = entries_[index].hash;
  std::size_t slot = SlotOf(hash);
  while (slots_[slot] != kEmpty) slot = (slot + 1) & mask;
  slots_[slot] = (static_cast<std::uint64_t>(hash) << 32) | (index + 1);
}

void DllNameSet::Grow(std::size_t wanted) {
  std::size_t size = 16;
  unsigned bits = 4;
  while (size < wanted * 2) {
    size *= 2;
    ++bits;
  }
  if (size <= slots_.size()) return;
  slots_.assign(size, kEmpty);
  shift_ = 32 - bits;
  for (std::size_t i = 0; i < entries_.size(); ++i) Place(i);
}

void DllNameSet::reserve(std::size_t count, std::size_t units) {
  entries_.reserve(count);
  if (units > text_.size()) text_.resize(units);
  Grow(count);
}

void DllNameSet::clear() noexcept {
  text_.clear();
  used_ = 0;
  entries_.clear();
  slots_.clear();
  shift_ = 32;
}

DllNameSet::iterator DllNameSet::find(std::wstring_view entry) const {
  return FindHashed(entry, HashOf(entry.substr(0, KeyLength(entry))));
}

DllNameSet::iterator DllNameSet::FindHashed(std::wstring_view entry, std::uint32_t hash) const {
  if (slots_.empty()) return end();
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = SlotOf(hash);; slot = (slot + 1) & mask) {
    const std::uint64_t value = slots_[slot];
    if (value == kEmpty) return end();
    if (static_cast<std::uint32_t>(value >> 32) != hash) continue;
    const std::size_t index = static_cast<std::size_t>(value & 0xffffffffu) - 1;
    if (At(index) == entry) return iterator(this, index);
  }
}

bool DllNameSet::operator==(const DllNameSet& other) const {
  if (size() != other.size()) return false;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (other.find(At(i)) == other.end()) return false;
  }
  return true;
}
