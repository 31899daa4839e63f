#pragma once
// Which request keys the settings' lists may hold, one bit per bucket of the
// key's hash: the blocked names, the patterns' name parts, the report-only
// and the protected system DLLs' names, and rasadhlp.dll's. A request whose
// bucket is clear is on none of them, and its decision (pass on) needs no
// probe of any set, nor any switch: the common case, an ordinary name, reads
// one word here. A set bucket only sends the request through the questions
// as before. No header of the platform here, so this also builds natively.
#include <cstddef>
#include <cstdint>

#include "settings/dll_name_set.h"

class ListedKeys {
 public:
  // 16,384 buckets (2 KiB): the default lists and a long INI file's leave
  // most of them clear; a list of many thousands fills them, and every
  // request then takes the questions, at their cost before this filter.
  static constexpr unsigned kBucketBits = 14;

  void Clear() noexcept;
  void Add(std::uint32_t hash) noexcept {
    const std::uint32_t bucket = Bucket(hash);
    words_[bucket / 32] |= 1u << (bucket % 32);
  }
  // Every entry's key: the whole entry, or a pattern's name part.
  void AddKeysOf(const DllNameSet& set) noexcept;
  bool MayHold(std::uint32_t hash) const noexcept {
    const std::uint32_t bucket = Bucket(hash);
    return (words_[bucket / 32] >> (bucket % 32)) & 1u;
  }

 private:
  // The name hash's low bits are its last units' (a rotation and an
  // exclusive or): a multiplication spreads them over the buckets.
  static std::uint32_t Bucket(std::uint32_t hash) noexcept {
    return (hash * 2654435769u) >> (32 - kBucketBits);
  }
  std::uint32_t words_[(std::size_t{1} << kBucketBits) / 32] = {};
};
