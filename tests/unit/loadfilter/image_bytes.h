#pragma once
// A mapped image built byte by byte, for the cases of the mapped-image reader
// and of the image-mapping decision: two sections, exports at 0x1000 naming
// menushell.dll, resources at 0x2000 holding a version resource of file
// version 1.2.3.4. Cases break or change one part at a time.
#include <cstdint>
#include <cstring>
#include <vector>

namespace image_bytes {

constexpr std::uint32_t kReadable = 0x40000040;  // initialised data, readable
constexpr std::uint32_t kNotReadable = 0x00000040;

// Offsets of the sound image's parts, for the cases that break one of them.
constexpr std::uint32_t kNt = 0x80;
constexpr std::uint32_t kOptional = kNt + 24;
constexpr std::uint32_t kExports = 0x1000;
constexpr std::uint32_t kExportName = 0x1050;
constexpr std::uint32_t kResources = 0x2000;
constexpr std::uint32_t kTypeEntry = kResources + 16;
constexpr std::uint32_t kNameDirectory = kResources + 0x18;
constexpr std::uint32_t kNameEntry = kNameDirectory + 16;
constexpr std::uint32_t kLanguageDirectory = kResources + 0x30;
constexpr std::uint32_t kLanguageEntry = kLanguageDirectory + 16;
constexpr std::uint32_t kDataEntry = kResources + 0x48;
constexpr std::uint32_t kVersionBlock = 0x2100;
constexpr std::uint32_t kViewSize = 0x3000;

struct Image {
  std::vector<unsigned char> bytes = std::vector<unsigned char>(kViewSize, 0);
  bool plus = false;

  void U16(std::uint32_t at, std::uint16_t v) { std::memcpy(&bytes[at], &v, 2); }
  void U32(std::uint32_t at, std::uint32_t v) { std::memcpy(&bytes[at], &v, 4); }
  void Text(std::uint32_t at, const char* text) { std::memcpy(&bytes[at], text, std::strlen(text) + 1); }
  std::uint32_t OptionalSize() const { return plus ? 0xF0 : 0xE0; }
  std::uint32_t Directories() const { return kOptional + (plus ? 112 : 96); }
  std::uint32_t SectionTable() const { return kOptional + OptionalSize(); }
  std::uint32_t Section(int i) const { return SectionTable() + 40 * i; }
};

inline Image SoundImage(bool plus) {
  Image m;
  m.plus = plus;
  m.bytes[0] = 'M';
  m.bytes[1] = 'Z';
  m.U32(0x3C, kNt);
  m.U32(kNt, 0x00004550);
  m.U16(kNt + 4, plus ? 0x8664 : 0x14C);
  m.U16(kNt + 6, 2);
  m.U16(kNt + 20, static_cast<std::uint16_t>(m.OptionalSize()));
  m.U16(kOptional, plus ? 0x20B : 0x10B);
  m.U32(kOptional + 60, 0x400);  // SizeOfHeaders
  m.U32(kOptional + (plus ? 108 : 92), 16);
  m.U32(m.Directories() + 0, kExports);
  m.U32(m.Directories() + 4, 0x100);
  m.U32(m.Directories() + 16, kResources);
  m.U32(m.Directories() + 20, 0x200);
  const std::uint32_t s0 = m.Section(0);
  std::memcpy(&m.bytes[s0], ".edata", 6);
  m.U32(s0 + 8, 0x1000);
  m.U32(s0 + 12, 0x1000);
  m.U32(s0 + 16, 0x200);
  m.U32(s0 + 36, kReadable);
  const std::uint32_t s1 = m.Section(1);
  std::memcpy(&m.bytes[s1], ".rsrc", 5);
  m.U32(s1 + 8, 0x1000);
  m.U32(s1 + 12, 0x2000);
  m.U32(s1 + 16, 0x200);
  m.U32(s1 + 36, kReadable);
  m.U32(kExports + 12, kExportName);
  m.Text(kExportName, "menushell.dll");
  // Type RT_VERSION -> name 1 -> language 0x409 -> data entry.
  m.U16(kResources + 14, 1);
  m.U32(kTypeEntry, 16);
  m.U32(kTypeEntry + 4, 0x80000000u | (kNameDirectory - kResources));
  m.U16(kNameDirectory + 14, 1);
  m.U32(kNameEntry, 1);
  m.U32(kNameEntry + 4, 0x80000000u | (kLanguageDirectory - kResources));
  m.U16(kLanguageDirectory + 14, 1);
  m.U32(kLanguageEntry, 0x409);
  m.U32(kLanguageEntry + 4, kDataEntry - kResources);
  m.U32(kDataEntry, kVersionBlock);
  m.U32(kDataEntry + 4, 0x5C);
  m.U16(kVersionBlock, 0x5C);
  m.U16(kVersionBlock + 2, 0x34);
  const char16_t key[] = u"VS_VERSION_INFO";
  std::memcpy(&m.bytes[kVersionBlock + 6], key, sizeof key);
  m.U32(kVersionBlock + 40, 0xFEEF04BD);
  m.U32(kVersionBlock + 44, 0x00010000);
  m.U32(kVersionBlock + 48, 0x00010002);  // 1.2
  m.U32(kVersionBlock + 52, 0x00030004);  // .3.4
  return m;
}

// The export directory's name, in place of menushell.dll.
inline void SetExportName(Image& m, const char* name) { m.Text(kExportName, name); }

// The file version, in place of 1.2.3.4.
inline void SetFileVersion(Image& m, std::uint32_t ms, std::uint32_t ls) {
  m.U32(kVersionBlock + 48, ms);
  m.U32(kVersionBlock + 52, ls);
}

}  // namespace image_bytes
