#pragma once
// The name sets of the settings: exact sets of UTF-16 texts (same length,
// same units) in one flat table, so that a load request probes them with a
// key it has hashed while finding it, and builds no string. Entries live in
// one shared text buffer, so reading a long list costs no allocation per
// entry. No header of the platform here, so this also builds natively.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "settings/name_hash.h"

// An allocator whose containers grow without filling the new room with
// zeros: the name sets keep room beyond their used text and write each unit
// of it before they use it.
template <typename T>
struct UnfilledAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UnfilledAllocator<U>;
  };
  UnfilledAllocator() = default;
  template <typename U>
  UnfilledAllocator(const UnfilledAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

class DllNameSet {
 public:
  // What an entry is looked up under by the load path: the whole entry, or
  // (for name-and-version patterns) its text before the first "*", so that
  // the patterns of one name are found without a walk over all of them.
  enum class Key { wholeEntry, namePart };

  class iterator {
   public:
    using value_type = std::wstring;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const DllNameSet* set, std::size_t index) : set_(set), index_(index) {}
    std::wstring operator*() const { return std::wstring(set_->At(index_)); }
    iterator& operator++() {
      ++index_;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++index_;
      return old;
    }
    bool operator==(const iterator& other) const { return index_ == other.index_; }
    bool operator!=(const iterator& other) const { return index_ != other.index_; }
    std::size_t index() const { return index_; }

   private:
    const DllNameSet* set_ = nullptr;
    std::size_t index_ = 0;
  };
  using const_iterator = iterator;

  explicit DllNameSet(Key key = Key::wholeEntry) : keyPart_(key == Key::namePart) {}
  DllNameSet(std::initializer_list<std::wstring_view> names) { *this = names; }
  DllNameSet& operator=(std::initializer_list<std::wstring_view> names);

  // False when the entry was there already.
  bool insert(std::wstring_view entry);
  bool insert(const wchar_t* entry) { return insert(std::wstring_view(entry)); }
  bool insert(const std::wstring& entry) { return insert(std::wstring_view(entry)); }
  // The entry with A-Z folded to a-z, from units of any width (the INI
  // file's bytes), without a string of its own first.
  template <typename Unit>
  bool InsertLowered(const Unit* units, std::size_t length);
  // One line of the INI file's bytes, from `from` up to the first LF (a CR
  // just before it is not part of the line) or `to`, folded and added in
  // the same pass that finds its end: a long file is read in every process
  // start, and a scan for the line's end first would pass over each byte
  // twice. A line with "*" is not added here but told apart, so that the
  // reader can hand it to a set of patterns; an empty line, and one that
  // runs into `to` when `takeUnended` is false, add nothing.
  enum class Outcome { added, present, holdsStar, nothing };
  struct IniLine {
    const unsigned char* next;  // past the line's LF, or `to`
    std::size_t length;         // of the line, without the CR before its LF
    Outcome outcome;
  };
  IniLine AddIniLine(const unsigned char* from, const unsigned char* to, bool takeUnended);

  // Exact look-ups of a whole entry.
  iterator find(std::wstring_view entry) const;
  std::size_t count(std::wstring_view entry) const { return find(entry) != end() ? 1 : 0; }

  // The load path's look-up: is there an entry whose key (see Key) equals
  // the folded units of `key`?
  bool ContainsKey(const NameKey& key) const noexcept {
    return AnyWithKey(key, [](std::wstring_view) noexcept { return true; });
  }
  // Calls `visit(entry)` for every entry whose key equals the folded key,
  // until it returns true; true when one did.
  template <typename Visit>
  bool AnyWithKey(const NameKey& key, Visit&& visit) const;

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  void clear() noexcept;
  // Room for `count` entries and `units` units of text in all.
  void reserve(std::size_t count, std::size_t units = 0);

  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, entries_.size()); }
  std::wstring_view At(std::size_t index) const noexcept {
    const Entry& e = entries_[index];
    return std::wstring_view(text_.data() + e.offset, e.length);
  }
  // The hash of the entry's key (see Key), as a request's key of the same
  // folded units hashes.
  std::uint32_t KeyHashAt(std::size_t index) const noexcept { return entries_[index].hash; }

  // Same entries, whatever their order.
  bool operator==(const DllNameSet& other) const;
  bool operator!=(const DllNameSet& other) const { return !(*this == other); }

 private:
  struct Entry {
    std::uint32_t offset;
    std::uint32_t length;
    std::uint32_t keyLength;
    std::uint32_t hash;  // of the key
  };
  static constexpr std::uint64_t kEmpty = 0;

  std::size_t KeyLength(std::wstring_view entry) const noexcept;
  static std::uint32_t HashOf(std::wstring_view units) noexcept;
  std::size_t SlotOf(std::uint32_t hash) const noexcept {
    return static_cast<std::size_t>((hash * 2654435769u) >> shift_);
  }
  // Adds the `length` units written at `offset`, the end of the used text,
  // unless an equal entry is there already (the units then stay room); its
  // key's length and hash are found here unless the caller found them on
  // its way.
  bool Commit(std::size_t offset, std::size_t length);
  bool Commit(std::size_t offset, std::size_t length, std::size_t keyLength, std::uint32_t hash);
  // Room for `units` more units of text after the used ones.
  wchar_t* Room(std::size_t units) {
    if (text_.size() - used_ < units) GrowText(units);
    return text_.data() + used_;
  }
  void GrowText(std::size_t units);
  static IniLine PatternLine(const unsigned char* from, const unsigned char* to,
                             const unsigned char* star, bool takeUnended) noexcept;
  template <typename Unit>
  static std::uint32_t FoldUnit(Unit unit) noexcept {
    if constexpr (sizeof(Unit) == 1) {
      return kFoldedBytes[static_cast<unsigned char>(unit)];
    } else {
      return FoldAscii(static_cast<std::uint32_t>(unit));
    }
  }
  iterator FindHashed(std::wstring_view entry, std::uint32_t hash) const;
  void Grow(std::size_t wanted);
  void Place(std::size_t index);

  bool keyPart_ = false;
  // Text of the entries in [0, used_); the rest is room, not yet filled.
  std::vector<wchar_t, UnfilledAllocator<wchar_t>> text_;
  std::size_t used_ = 0;
  std::vector<Entry> entries_;
  // Open addressing: the hash in the high half, the entry's index + 1 in the
  // low half, 0 for a free slot. At most half full.
  std::vector<std::uint64_t> slots_;
  unsigned shift_ = 32;
};

template <typename Unit>
bool DllNameSet::InsertLowered(const Unit* units, std::size_t length) {
  const std::size_t offset = used_;
  wchar_t* const out = Room(length);
  // One pass: folded, copied, and the key's length and hash found on the
  // way. The first "*" ends the key of a pattern; a whole entry's key takes
  // it and goes on. What is written beyond the used text stays room until
  // Commit takes it.
  std::uint32_t hash = kNameHashSeed;
  std::size_t i = 0;
  for (; i < length; ++i) {
    const std::uint32_t unit = FoldUnit(units[i]);
    out[i] = static_cast<wchar_t>(unit);
    if (unit == '*') break;
    hash = NameHashStep(hash, unit);
  }
  const std::size_t star = i;
  for (; i < length; ++i) {
    const std::uint32_t unit = FoldUnit(units[i]);
    out[i] = static_cast<wchar_t>(unit);
    if (!keyPart_) hash = NameHashStep(hash, unit);
  }
  return Commit(offset, length, keyPart_ ? star : length, hash);
}

template <typename Visit>
bool DllNameSet::AnyWithKey(const NameKey& key, Visit&& visit) const {
  if (slots_.empty()) return false;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = SlotOf(key.hash);; slot = (slot + 1) & mask) {
    const std::uint64_t value = slots_[slot];
    if (value == kEmpty) return false;
    if (static_cast<std::uint32_t>(value >> 32) != key.hash) continue;
    const Entry& e = entries_[static_cast<std::size_t>(value & 0xffffffffu) - 1];
    if (!FoldedEquals(key, text_.data() + e.offset, e.keyLength)) continue;
    if (visit(std::wstring_view(text_.data() + e.offset, e.length))) return true;
  }
}
