// The plug-in record decoder against a reference that descrambles first and
// then reads the fields, plus the encoder's round trip: whatever it encodes
// decodes to the same checksum and path.
#include "pluginhost/plugin_record.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

// Two routes to one record are compared on each input: the decoder under test against RefDecode,
// which unmasks its own copy of the whole buffer and only then reads a little-endian checksum and
// 16-bit path units. The scrambler must then undo itself, and the encoder's output must decode to
// what went in. The same input bytes serve first as a stored record and then, unmasked, as a
// checksum and path.
std::optional<PluginRecord> RefDecode(std::vector<unsigned char> bytes) {
  // Five bytes is the least accepted: a checksum and one odd byte, which the loop below never
  // reads, giving an empty path. The most is 2046, room for (2046 - 4) / 2 = 1021 units.
  if (bytes.size() <= 4 || bytes.size() > 2046) return std::nullopt;
  for (unsigned char& byte : bytes) byte ^= kPluginRecordMask;
  PluginRecord record;
  // The top byte is widened to unsigned first, since 0x80 or more shifted left by 24 does not fit
  // an int.
  record.expectedChecksum = bytes[0] | bytes[1] << 8 | bytes[2] << 16 |
                            static_cast<std::uint32_t>(bytes[3]) << 24;
  for (std::size_t i = 4; i + 1 < bytes.size(); i += 2) {
    const wchar_t unit = static_cast<wchar_t>(bytes[i] | bytes[i + 1] << 8);
    if (unit == 0) break;
    record.path.push_back(unit);
  }
  return record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<unsigned char> stored(data, data + size);
  const std::wstring shown = fuzz::WideUnits(data, size);

  const std::optional<PluginRecord> got = DecodePluginRecord(stored);
  const std::optional<PluginRecord> want = RefDecode(stored);
  FUZZ_EXPECT(got.has_value() == want.has_value(), shown);
  if (got) {
    FUZZ_EXPECT(got->expectedChecksum == want->expectedChecksum, shown);
    FUZZ_EXPECT(got->path == want->path, shown);
  }

  std::vector<unsigned char> twice = stored;
  ScramblePluginBytes(twice);
  ScramblePluginBytes(twice);
  FUZZ_EXPECT(twice == stored, shown);

  // The input read as a checksum and a path, encoded and decoded again.
  if (size >= 4) {
    const std::uint32_t checksum = data[0] | data[1] << 8 | data[2] << 16 |
                                   static_cast<std::uint32_t>(data[3]) << 24;
    const std::wstring path = fuzz::WideUnits(data + 4, size - 4);
    const std::vector<unsigned char> encoded = EncodePluginRecord(checksum, path);
    // A path with a zero unit could not survive the round trip, because decoding stops there, so
    // the encoder must answer with an empty vector.
    const bool encodable = !path.empty() && path.find(L'\0') == std::wstring::npos &&
                           path.size() <= kPluginRecordMaxPathUnits;
    FUZZ_EXPECT(encoded.empty() != encodable, shown);
    if (encodable) {
      FUZZ_EXPECT(encoded.size() <= kPluginRecordMaxBytes, shown);
      const std::optional<PluginRecord> back = DecodePluginRecord(encoded);
      FUZZ_EXPECT(back.has_value(), shown);
      FUZZ_EXPECT(back->expectedChecksum == checksum && back->path == path, shown);
    }
  }
  return 0;
}
