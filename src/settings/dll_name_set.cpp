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

bool DllNameSet::insert(std::wstring_view entry) {
  const std::size_t offset = text_.size();
  text_.insert(text_.end(), entry.begin(), entry.end());
  return Commit(offset);
}

bool DllNameSet::Commit(std::size_t offset) {
  const std::wstring_view entry(text_.data() + offset, text_.size() - offset);
  const std::size_t keyLength = KeyLength(entry);
  return Commit(offset, keyLength, HashOf(entry.substr(0, keyLength)));
}

bool DllNameSet::Commit(std::size_t offset, std::size_t keyLength, std::uint32_t hash) {
  const std::wstring_view entry(text_.data() + offset, text_.size() - offset);
  if (FindHashed(entry, hash) != end()) {
    text_.resize(offset);
    return false;
  }
  entries_.push_back({static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(entry.size()),
                      static_cast<std::uint32_t>(keyLength), hash});
  if (entries_.size() * 2 > slots_.size()) {
    Grow(entries_.size());
  } else {
    Place(entries_.size() - 1);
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
  if (units) text_.reserve(units);
  Grow(count);
}

void DllNameSet::clear() noexcept {
  text_.clear();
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
