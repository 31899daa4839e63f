#pragma once
// The hash of a DLL name's UTF-16 units, shared by the name sets (which hash
// their lower-case entries) and the load path (which folds and hashes a
// request's base name in the same pass that finds it). No header of the
// platform here, so this also builds natively.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

inline constexpr std::uint32_t kNameHashSeed = 2166136261u;

// One unit more; a run of steps over the units of a text is its hash. A
// rotation and an exclusive or: two cycles a unit on the load path's chain of
// steps, where a multiplication would take four. Its few collisions cost a
// comparison more; the table spreads the values by a multiplication of its
// own (DllNameSet::SlotOf).
constexpr std::uint32_t NameHashStep(std::uint32_t hash, std::uint32_t unit) noexcept {
  return std::rotl(hash, 7) ^ unit;
}

// A-Z to a-z, inline for the loops that fold as they go.
constexpr std::uint32_t FoldAscii(std::uint32_t unit) noexcept {
  return unit - 'A' < 26u ? unit + ('a' - 'A') : unit;
}

// FoldAscii of every byte, for the loops over the INI file's bytes: one load
// where the test takes three steps.
inline constexpr std::array<unsigned char, 256> kFoldedBytes = [] {
  std::array<unsigned char, 256> table{};
  for (unsigned i = 0; i < 256; ++i) table[i] = static_cast<unsigned char>(FoldAscii(i));
  return table;
}();

// The key a request is looked up under: its base name as written (not yet
// folded) and the hash of its folded units. Equal to a set entry when every
// folded unit equals the entry's unit.
struct NameKey {
  const wchar_t* units = nullptr;
  std::size_t length = 0;
  std::uint32_t hash = kNameHashSeed;
};

inline bool FoldedEquals(const NameKey& key, const wchar_t* lower, std::size_t length) noexcept {
  if (key.length != length) return false;
  for (std::size_t i = 0; i < length; ++i) {
    if (FoldAscii(static_cast<std::uint32_t>(key.units[i])) != static_cast<std::uint32_t>(lower[i])) {
      return false;
    }
  }
  return true;
}
