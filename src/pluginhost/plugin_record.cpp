/*
 * Converts between a checksum with its path and the masked bytes kept in the registry. Encoding
 * builds the plain bytes and masks them in one last pass; decoding unmasks each byte as it reads
 * it and leaves its input untouched.
 */
#include "pluginhost/plugin_record.h"

void ScramblePluginBytes(std::span<unsigned char> bytes) noexcept {
  for (unsigned char& byte : bytes) byte ^= kPluginRecordMask;
}

std::optional<PluginRecord> DecodePluginRecord(std::span<const unsigned char> stored) {
  // Exactly 4 bytes is refused too, while 5 bytes pass and give an empty path, since (5 - 4) / 2
  // is 0.
  if (stored.size() <= kPluginRecordChecksumBytes || stored.size() > kPluginRecordMaxBytes) {
    return std::nullopt;
  }
  auto plain = [&](std::size_t i) {
    return static_cast<unsigned char>(stored[i] ^ kPluginRecordMask);
  };
  PluginRecord record;
  record.expectedChecksum = static_cast<std::uint32_t>(plain(0)) |
                            static_cast<std::uint32_t>(plain(1)) << 8 |
                            static_cast<std::uint32_t>(plain(2)) << 16 |
                            static_cast<std::uint32_t>(plain(3)) << 24;
  // Bounded by this record's own length: the host's read buffer may still
  // hold bytes of a longer value read before it.
  const std::size_t units = (stored.size() - kPluginRecordChecksumBytes) / 2;
  for (std::size_t u = 0; u < units; ++u) {
    const std::size_t at = kPluginRecordChecksumBytes + 2 * u;
    const wchar_t unit = static_cast<wchar_t>(plain(at) | plain(at + 1) << 8);
    if (unit == L'\0') break;
    record.path.push_back(unit);
  }
  return record;
}

std::vector<unsigned char> EncodePluginRecord(std::uint32_t checksum, std::wstring_view path) {
  std::vector<unsigned char> bytes;
  // The longest path, 1020 units, takes 4 + 2 * (1020 + 1) = 2046 bytes, exactly what the decoder
  // still accepts.
  if (path.empty() || path.size() > kPluginRecordMaxPathUnits ||
      path.find(L'\0') != std::wstring_view::npos) {
    return bytes;
  }
  bytes.reserve(kPluginRecordChecksumBytes + 2 * (path.size() + 1));
  for (int shift = 0; shift < 32; shift += 8) {
    bytes.push_back(static_cast<unsigned char>(checksum >> shift));
  }
  for (wchar_t unit : path) {
    bytes.push_back(static_cast<unsigned char>(unit & 0xFF));
    bytes.push_back(static_cast<unsigned char>((unit >> 8) & 0xFF));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  // Masking comes after the terminator is added, so its two zeros are stored as 0x3C bytes.
  ScramblePluginBytes(bytes);
  return bytes;
}
