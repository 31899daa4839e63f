#pragma once
// The plug-in record stored, scrambled, in a plug-in subkey's "pat" value:
// a little-endian 32-bit checksum, then the DLL's path as UTF-16LE text.
// The module only decodes records; the registration tool encodes them. Both
// use these functions, so the two can never disagree on the format.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Every stored byte is the record byte XOR this mask. Changing it orphans
// every record already written.
inline constexpr unsigned char kPluginRecordMask = 0x3C;

// A record must be longer than the checksum field, and the host reads at most
// this many bytes of data: a path of 1020 units plus its NUL.
inline constexpr std::size_t kPluginRecordChecksumBytes = 4;
inline constexpr std::size_t kPluginRecordMaxBytes = 2046;
inline constexpr std::size_t kPluginRecordMaxPathUnits =
    (kPluginRecordMaxBytes - kPluginRecordChecksumBytes) / 2 - 1;

struct PluginRecord {
  std::uint32_t expectedChecksum = 0;
  std::wstring path;  // may be empty: such a record never verifies
};

// XOR with the mask, in place; its own inverse.
void ScramblePluginBytes(std::span<unsigned char> bytes) noexcept;

// Descrambles stored data. Nothing for 4 bytes or fewer, or more than the
// host reads. The path ends at its first NUL or at the end of the data; an odd
// trailing byte is not part of it.
std::optional<PluginRecord> DecodePluginRecord(std::span<const unsigned char> stored);

// The stored (scrambled) form, path NUL-terminated. Empty when the path is
// empty, holds a NUL, or is too long for the host to read back.
std::vector<unsigned char> EncodePluginRecord(std::uint32_t checksum, std::wstring_view path);
