// The reader of a mapped image on views built byte by byte: a sound image of
// either optional-header form, and one fault at a time in its headers,
// export directory and version resource. Then the images the loader really
// mapped.
#include "loadfilter/mapped_image.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "image_bytes.h"

namespace {

using namespace image_bytes;

// What a case expects from the reader. An empty export name means that none was accepted, which
// leaves the headers and the version unaffected.
struct Facts {
  bool valid;
  std::string exportName;
  bool hasVersion;
};

// The damage is applied to a fresh sound image, so a row describes one departure from it and the
// facts that remain.
struct ImageCase {
  const char* why;
  std::function<void(Image&)> damage;
  Facts expected;
};

// Moves the sound image's two sections to the end of a table of `count`
// (readable sections beyond the view come first), and what they hold past
// that table; SizeOfHeaders covers the table. Returns how far the sections'
// contents moved.
std::uint32_t BehindSections(Image& m, std::uint32_t count) {
  // Adding 0xFFF and clearing the low 12 bits rounds the end of the table up to a whole page; a
  // section header takes 40 bytes. 65535 of them need 0x27FFD8 bytes, far more than the header
  // page, so what lies at kExports and above has to move.
  const std::uint32_t table = m.SectionTable();
  const std::uint32_t shift = ((table + 40 * count + 0xFFF) & ~0xFFFu) - kExports;
  // Room for the two 40-byte headers. They are saved first because the loop below writes over
  // their slots.
  unsigned char sections[80];
  std::memcpy(sections, &m.bytes[table], sizeof sections);
  // The zeros go in at kExports: the headers below keep their offsets, and everything above moves
  // up by `shift`.
  m.bytes.insert(m.bytes.begin() + kExports, shift, 0);
  // Written as i + 2 < count because count - 2 would wrap for an unsigned count below 2. The loop
  // fills size, address and protection, at offsets 8, 12 and 36 of a section header.
  for (std::uint32_t i = 0; i + 2 < count; ++i) {
    m.U32(m.Section(i) + 8, 0x1000);
    m.U32(m.Section(i) + 12, 0x7FFF0000u);
    m.U32(m.Section(i) + 36, kReadable);
  }
  std::memcpy(&m.bytes[m.Section(count - 2)], sections, sizeof sections);
  // The section count is a 16-bit field, so 0xFFFF is the largest table that can be claimed.
  m.U16(kNt + 6, static_cast<std::uint16_t>(count));
  m.U32(kOptional + 60, kExports + shift);
  // These six fields hold addresses relative to the image base and must follow the move: the
  // export and resource directory entries, the addresses of the two sections, the export
  // directory's name field and the version's data entry. The other links in the resource tree are
  // offsets from its root and stay correct as they are.
  for (const std::uint32_t at : {m.Directories(), m.Directories() + 16, m.Section(count - 2) + 12,
                                 m.Section(count - 1) + 12, kExports + shift + 12,
                                 kDataEntry + shift}) {
    std::uint32_t rva = 0;
    std::memcpy(&rva, &m.bytes[at], 4);
    m.U32(at, rva + shift);
  }
  return shift;
}

// Behind 65535 sections, a resource directory at `directory` claims 65535
// identifier entries inside its section, the given entry no longer naming
// what the version's path needs.
void HugeResourceDirectory(Image& m, std::uint32_t directory, std::uint32_t entry) {
  // Has to come first, because it moves the resources. The two offsets passed in are those of the
  // sound image, so `shift` is added to them from here on.
  const std::uint32_t shift = BehindSections(m, 0xFFFF);
  // Offset 14 of a resource directory is its count of identifier entries.
  m.U16(directory + shift + 14, 0xFFFF);
  // An identifier that matches neither the version type nor the version's name, so the search
  // cannot end at the first entry.
  m.U32(entry + shift, 0x7FFF);
  // Index 0xFFFE is the last of the 65535 sections, the one with the resources. The claimed
  // entries take 65535 * 8 = 0x7FFF8 bytes, so 0x90000 holds them all and the directory is not
  // refused for running out of its section.
  m.U32(m.Section(0xFFFE) + 8, 0x90000);
  m.bytes.resize(kResources + shift + 0x90000);
}

// The usual outcomes. Name and version are read independently: a bad export directory costs only
// the name, and a bad resource only the version.
const Facts kSound{true, "menushell.dll", true};
const Facts kNoHeaders{false, "", false};
const Facts kNoName{true, "", true};
const Facts kNoVersion{true, "menushell.dll", false};

// Each row runs on both optional-header forms, so offsets that differ between them depend on
// m.plus. The version size limit follows from the layout: the value starts at 40 in the block, and
// its file version fields at 8 and 12 end at 40 + 16 = 56, so 56 bytes are enough and 55 are not.
const ImageCase kCases[] = {
    {"sound image", [](Image&) {}, kSound},
    {"empty view", [](Image& m) { m.bytes.clear(); }, kNoHeaders},
    {"shorter than a DOS header", [](Image& m) { m.bytes.resize(40); }, kNoHeaders},
    {"no MZ", [](Image& m) { m.bytes[1] = 'X'; }, kNoHeaders},
    {"NT headers beyond the view", [](Image& m) { m.U32(0x3C, kViewSize - 8); }, kNoHeaders},
    {"NT headers offset that wraps", [](Image& m) { m.U32(0x3C, 0xFFFFFFF0u); }, kNoHeaders},
    {"NT headers beyond the header page", [](Image& m) { m.U32(0x3C, 0x1000); }, kNoHeaders},
    {"no PE signature", [](Image& m) { m.bytes[kNt + 1] = 'X'; }, kNoHeaders},
    {"unknown optional-header magic", [](Image& m) { m.U16(kOptional, 0x107); }, kNoHeaders},
    {"section table beyond the headers",
     [](Image& m) { m.U16(kNt + 6, 0xFFFF); }, kNoHeaders},
    {"optional header larger than the view",
     [](Image& m) { m.U16(kNt + 20, 0xFFFF); m.U32(kOptional + 60, 0xFFFFFFFFu); }, kNoHeaders},
    {"no data directories",
     [](Image& m) { m.U32(kOptional + (m.plus ? 108 : 92), 0); }, {true, "", false}},
    {"directory count beyond the optional header",
     [](Image& m) { m.U16(kNt + 20, static_cast<std::uint16_t>(m.plus ? 112 : 96)); m.U16(kNt + 6, 0); },
     {true, "", false}},
    {"export directory beyond the view",
     [](Image& m) { m.U32(m.Directories(), 0x7FFFFFF0u); }, kNoName},
    {"export directory straddles the end of its section",
     [](Image& m) { m.U32(m.Directories(), 0x1FF0); }, kNoName},
    {"export name beyond the view", [](Image& m) { m.U32(kExports + 12, 0xFFFFFFFFu); }, kNoName},
    {"export name empty", [](Image& m) { m.bytes[kExportName] = 0; }, kNoName},
    {"export name runs to the end of its section",
     [](Image& m) {
       // The 16 letters fill 0x1FF0 to 0x1FFF, the last bytes of the section, with no NUL among
       // them. The search for the end must not go on into the next section.
       m.U32(kExports + 12, 0x1FF0);
       std::memset(&m.bytes[0x1FF0], 'a', 16);
     },
     kNoName},
    {"export name of the longest length read",
     [](Image& m) {
       // The limit counts the characters without the NUL, so a name of exactly this length is
       // still returned whole.
       std::memset(&m.bytes[kExportName], 'a', kMaxExportNameBytes);
       m.bytes[kExportName + kMaxExportNameBytes] = 0;
     },
     {true, std::string(kMaxExportNameBytes, 'a'), true}},
    {"export name one longer",
     [](Image& m) {
       // One character past the limit gives no name at all, rather than one cut short.
       std::memset(&m.bytes[kExportName], 'a', kMaxExportNameBytes + 1);
       m.bytes[kExportName + kMaxExportNameBytes + 1] = 0;
     },
     kNoName},
    {"export section not readable", [](Image& m) { m.U32(m.Section(0) + 36, kNotReadable); },
     kNoName},
    {"export name between the sections",
     [](Image& m) {
       // With its size cut to 0x100 the section no longer covers 0x1800. A proper name is written
       // there, so it is the address and not the text that makes the reader refuse it.
       m.U32(m.Section(0) + 8, 0x100);
       m.U32(kExports + 12, 0x1800);
       m.Text(0x1800, "menushell.dll");
     },
     kNoName},
    {"export name in the headers",
     [](Image& m) { m.U32(kExports + 12, 0x300); m.Text(0x300, "inside.dll"); },
     {true, "inside.dll", true}},
    {"section of raw size only",
     [](Image& m) { m.U32(m.Section(0) + 8, 0); }, kSound},
    {"no version type", [](Image& m) { m.U32(kTypeEntry, 6); }, kNoVersion},
    {"version type is no subdirectory",
     [](Image& m) { m.U32(kTypeEntry + 4, kNameDirectory - kResources); }, kNoVersion},
    {"version resource of another name", [](Image& m) { m.U32(kNameEntry, 2); }, kNoVersion},
    {"language entry is a subdirectory",
     [](Image& m) { m.U32(kLanguageEntry + 4, 0x80000000u | (kLanguageDirectory - kResources)); },
     kNoVersion},
    {"language directory empty", [](Image& m) { m.U16(kLanguageDirectory + 14, 0); }, kNoVersion},
    {"named entries counted beyond the view",
     [](Image& m) { m.U16(kResources + 12, 0xFFFF); }, kNoVersion},
    {"subdirectory offset beyond the view",
     [](Image& m) { m.U32(kTypeEntry + 4, 0xFFFFFFFFu); }, kNoVersion},
    {"resource section not readable", [](Image& m) { m.U32(m.Section(1) + 36, kNotReadable); },
     kNoVersion},
    {"version data beyond the view", [](Image& m) { m.U32(kDataEntry, 0xFFFFFF00u); }, kNoVersion},
    {"version data size too small for the file version",
     [](Image& m) { m.U32(kDataEntry + 4, 55); }, kNoVersion},
    {"version data just large enough", [](Image& m) { m.U32(kDataEntry + 4, 56); }, kSound},
    {"version data larger than its section",
     [](Image& m) { m.U32(kDataEntry + 4, 0x1000); }, kNoVersion},
    {"version key without its NUL",
     [](Image& m) {
       // The size ends the block at 0x20, and the 13 units from offset 6 up to there are all 'V',
       // so no NUL lies within the declared data.
       m.U32(kDataEntry + 4, 0x20);
       for (std::uint32_t at = kVersionBlock + 6; at < kVersionBlock + 0x20; at += 2) m.U16(at, 'V');
     },
     kNoVersion},
    {"16-bit version form", [](Image& m) { m.U16(kVersionBlock + 4, 'V'); }, kNoVersion},
    {"view cut inside the version data", [](Image& m) { m.bytes.resize(kVersionBlock + 44); },
     kNoVersion},
    {"view cut after the export name", [](Image& m) { m.bytes.resize(kExportName + 14); },
     kNoVersion},
    {"view cut inside the export name", [](Image& m) { m.bytes.resize(kExportName + 5); },
     {true, "", false}},
    // A section's protection applies over any header bytes a crafted
    // SizeOfHeaders claims, so the headers end at the lowest section.
    {"SizeOfHeaders claims the sections", [](Image& m) { m.U32(kOptional + 60, 0x3000); }, kSound},
    {"SizeOfHeaders claims an export section not readable",
     [](Image& m) {
       // The header range now claims both sections. If it were taken as claimed, the export
       // directory would count as readable header bytes despite its section's protection.
       m.U32(kOptional + 60, 0x3000);
       m.U32(m.Section(0) + 36, kNotReadable);
     },
     kNoName},
    {"SizeOfHeaders claims a resource section not readable",
     [](Image& m) {
       m.U32(kOptional + 60, 0x3000);
       m.U32(m.Section(1) + 36, kNotReadable);
     },
     kNoVersion},
    {"SizeOfHeaders claims the sections, one not readable, given in either order",
     [](Image& m) {
       // Swaps the two section headers, which puts the export section second in the table. The end
       // of the headers must be found from the lowest address, not from the first entry.
       unsigned char first[40];
       std::memcpy(first, &m.bytes[m.Section(0)], 40);
       std::memmove(&m.bytes[m.Section(0)], &m.bytes[m.Section(1)], 40);
       std::memcpy(&m.bytes[m.Section(1)], first, 40);
       m.U32(kOptional + 60, 0x3000);
       m.U32(m.Section(1) + 36, kNotReadable);
     },
     kNoName},
    {"export name past SizeOfHeaders in the header page",
     [](Image& m) { m.U32(kExports + 12, 0xF00); m.Text(0xF00, "inside.dll"); },
     {true, "inside.dll", true}},
    {"export name in the header page past a section there",
     [](Image& m) {
       // The added section starts at 0x800, so the headers end there. 0xF00 lies past both the
       // headers and that section's 0x100 bytes and belongs to no range; the row before reads the
       // same address because no section lies in the header page.
       m.U16(kNt + 6, 3);
       m.U32(m.Section(2) + 8, 0x100);
       m.U32(m.Section(2) + 12, 0x800);
       m.U32(m.Section(2) + 36, kReadable);
       m.U32(kExports + 12, 0xF00);
       m.Text(0xF00, "inside.dll");
     },
     {true, "", true}},
    // Protection is set in whole pages.
    {"section not readable inside the header page",
     [](Image& m) {
       // The section claims only 0x800 to 0x8FF, but its protection applies to the page from 0 to
       // 0xFFF, which holds the headers themselves.
       m.U16(kNt + 6, 3);
       m.U32(m.Section(2) + 8, 0x100);
       m.U32(m.Section(2) + 12, 0x800);
       m.U32(m.Section(2) + 36, kNotReadable);
     },
     kNoHeaders},
    {"section not readable in the export section's last page",
     [](Image& m) {
       // 16 bytes at 0x1F00 make the page from 0x1000 to 0x1FFF unreadable, and with it the export
       // data there.
       m.U16(kNt + 6, 3);
       m.U32(m.Section(2) + 8, 0x10);
       m.U32(m.Section(2) + 12, 0x1F00);
       m.U32(m.Section(2) + 36, kNotReadable);
     },
     kNoName},
    // A crafted image may claim the same bytes for two sections: one
    // without read access leaves them unreadable, in either order.
    {"export section claimed again by one not readable",
     [](Image& m) {
       // The copy has the same address and size as the export section; only its protection
       // differs. A reader that stopped at the first matching section would accept the bytes.
       m.U16(kNt + 6, 3);
       std::memcpy(&m.bytes[m.Section(2)], &m.bytes[m.Section(0)], 40);
       m.U32(m.Section(2) + 36, kNotReadable);
     },
     kNoName},
    {"resource section claimed before by one not readable",
     [](Image& m) {
       // The opposite order to the row above: the entry without read access comes first and the
       // readable copy after it.
       m.U16(kNt + 6, 3);
       std::memcpy(&m.bytes[m.Section(2)], &m.bytes[m.Section(1)], 40);
       m.U32(m.Section(1) + 36, kNotReadable);
     },
     kNoVersion},
    {"version data in a longer resource section",
     [](Image& m) {
       // View and section both grow, so the 0x1000 bytes of version data fit. The next row uses
       // the same layout and adds only the unreadable section.
       m.bytes.resize(0x4000);
       m.U32(m.Section(1) + 8, 0x2000);
       m.U32(kDataEntry + 4, 0x1000);
     },
     kSound},
    {"version data running into a section not readable",
     [](Image& m) {
       // The data begins in a readable page and runs on past 0x3000, where 16 unreadable bytes
       // close the whole page. The version is refused although its fixed fields lie before that
       // page.
       m.bytes.resize(0x4000);
       m.U32(m.Section(1) + 8, 0x2000);
       m.U32(kDataEntry + 4, 0x1000);
       m.U16(kNt + 6, 3);
       m.U32(m.Section(2) + 8, 0x10);
       m.U32(m.Section(2) + 12, 0x3000);
       m.U32(m.Section(2) + 36, kNotReadable);
     },
     kNoVersion},
    {"header range past the view, no sections",
     [](Image& m) { m.U32(kOptional + 60, 0xFFFFFFFFu); m.U16(kNt + 6, 0); }, kSound},
    {"header range past the view, the export name running to its end",
     [](Image& m) {
       // With no sections, the header range is the only readable one and is cut to the view. The
       // last four bytes are letters without a NUL, so the search must stop at the end of the
       // view.
       m.U32(kOptional + 60, 0xFFFFFFFFu);
       m.U16(kNt + 6, 0);
       m.U32(kExports + 12, kViewSize - 4);
       std::memset(&m.bytes[kViewSize - 4], 'a', 4);
     },
     kNoName},
    {"view ends inside the header page", [](Image& m) { m.bytes.resize(0x300); },
     {true, "", false}},
    {"section at the start of the view", [](Image& m) { m.U32(m.Section(0) + 12, 0); },
     kNoHeaders},
    {"section over the section table",
     [](Image& m) { m.U32(m.Section(1) + 12, m.Section(1)); }, kNoHeaders},
    {"section just past the section table",
     [](Image& m) {
       // Section(2) is the first byte after a table of two entries, the lowest address a section
       // may have. The headers stay valid, but the export directory is now in no section and the
       // name is lost.
       m.U32(m.Section(0) + 12, m.Section(2));
       m.U32(m.Section(0) + 8, 0x10);
     },
     {true, "", true}},
    // The resource walk visits a bounded number of entries, however many a
    // directory claims and however many sections each check goes over (a
    // walk of every entry took some four seconds on each of the last two).
    {"65535 sections, the image's two last", [](Image& m) { BehindSections(m, 0xFFFF); }, kSound},
    {"resource root claiming 65535 entries, behind 65535 sections",
     [](Image& m) { HugeResourceDirectory(m, kResources, kTypeEntry); }, kNoVersion},
    {"name directory claiming 65535 entries, behind 65535 sections",
     [](Image& m) { HugeResourceDirectory(m, kNameDirectory, kNameEntry); }, kNoVersion},
};

// Applies each row to a new sound image of either form and compares what the reader reports.
TEST(MappedImage, SoundAndDamagedImagesOfBothForms) {
  for (const bool plus : {false, true}) {
    for (const ImageCase& c : kCases) {
      SCOPED_TRACE(std::string(c.why) + (plus ? " (PE32+)" : " (PE32)"));
      Image m = SoundImage(plus);
      c.damage(m);
      const MappedImageFacts facts = ReadMappedImage(m.bytes);
      EXPECT_EQ(facts.headersValid, c.expected.valid);
      EXPECT_EQ(std::string(facts.exportName), c.expected.exportName);
      EXPECT_EQ(facts.hasVersion, c.expected.hasVersion);
      if (facts.hasVersion) {
        EXPECT_EQ(facts.fileVersionMS, 0x00010002u);
        EXPECT_EQ(facts.fileVersionLS, 0x00030004u);
      }
      // The name is a view into the image and not a copy, so it must lie within the image's bytes
      // and is usable only as long as they exist. An empty name has no such pointer to check.
      if (!facts.exportName.empty()) {
        EXPECT_GE(reinterpret_cast<const unsigned char*>(facts.exportName.data()), m.bytes.data());
        EXPECT_LE(reinterpret_cast<const unsigned char*>(facts.exportName.data() +
                                                         facts.exportName.size()),
                  m.bytes.data() + m.bytes.size());
      }
    }
  }
}

TEST(MappedImage, VersionIsLeftUnreadWhenNotAskedFor) {
  const Image m = SoundImage(false);
  // The second argument turns off the version part only; headers and name are read as before.
  const MappedImageFacts facts = ReadMappedImage(m.bytes, false);
  EXPECT_TRUE(facts.headersValid);
  EXPECT_EQ(facts.exportName, "menushell.dll");
  EXPECT_FALSE(facts.hasVersion);
}

// The value follows the key at the next 4-byte boundary of the block,
// however long the key is.
TEST(MappedImage, VersionValueFollowsTheKeyAligned) {
  Image m = SoundImage(true);
  const char16_t key[] = u"VS_VERSION_INF";  // 15 units with the NUL: value at 36
  // Clears offsets 6 to 39, the old key and the padding up to the old value at 40, so that nothing
  // of them follows the shorter key.
  std::memset(&m.bytes[kVersionBlock + 6], 0, 34);
  std::memcpy(&m.bytes[kVersionBlock + 6], key, sizeof key);
  // The key ends at 6 + 30 = 36, already a multiple of 4, so the value needs no padding. Its
  // version fields are at 8 and 12. A reader that kept to 40 would look at 48 for the upper half
  // and find 0x00090000.
  m.U32(kVersionBlock + 36 + 8, 0x00070008);
  m.U32(kVersionBlock + 36 + 12, 0x00090000);
  const MappedImageFacts facts = ReadMappedImage(m.bytes);
  ASSERT_TRUE(facts.hasVersion);
  EXPECT_EQ(facts.fileVersionMS, 0x00070008u);
  EXPECT_EQ(facts.fileVersionLS, 0x00090000u);
}

// Images the loader mapped: the test DLLs and a system DLL.
TEST(MappedImage, ImagesTheLoaderMapped) {
  struct Loaded {
    const wchar_t* file;
    const char* exportName;
    bool hasVersion;
    std::uint32_t ms, ls;
  };
  // The second version is 65535.0.10.65534: numbers with the top bit set show that the 16-bit
  // halves are neither mixed up nor treated as signed.
  const Loaded cases[] = {
      {L"lf_version_1234.dll", "lf_version_1234.dll", true, 0x00010002, 0x00030004},
      {L"lf_version_large.dll", "lf_version_large.dll", true, 0xFFFF0000, 0x000AFFFE},
      {L"lf_no_version.dll", "lf_no_version.dll", false, 0, 0},
  };
  for (const Loaded& c : cases) {
    SCOPED_TRACE(std::string(c.exportName));
    const HMODULE module = LoadLibraryW(c.file);
    // ASSERT, because the module's headers are read directly in the next lines.
    ASSERT_NE(module, nullptr);
    const auto* base = reinterpret_cast<const unsigned char*>(module);
    // The process's own header type fits, since a DLL loaded to run has the same bitness.
    // SizeOfImage then gives the length of the mapped view.
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(
        base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const MappedImageFacts facts =
        ReadMappedImage(std::span<const unsigned char>(base, nt->OptionalHeader.SizeOfImage));
    EXPECT_TRUE(facts.headersValid);
    EXPECT_EQ(facts.exportName, c.exportName);
    EXPECT_EQ(facts.hasVersion, c.hasVersion);
    // The zeros in the row without a version are placeholders and are not compared.
    if (c.hasVersion) {
      EXPECT_EQ(facts.fileVersionMS, c.ms);
      EXPECT_EQ(facts.fileVersionLS, c.ls);
    }
    // Comes after the last use of `facts`, whose export name points into the module's memory.
    FreeLibrary(module);
  }
  // This call does not raise the module's reference count, so there is no matching FreeLibrary.
  const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  const auto* base = reinterpret_cast<const unsigned char*>(kernel32);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(
      base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
  const MappedImageFacts facts =
      ReadMappedImage(std::span<const unsigned char>(base, nt->OptionalHeader.SizeOfImage));
  EXPECT_TRUE(facts.headersValid);
  // The length is passed explicitly because the name is a view, while -1 lets the literal end at
  // its NUL. Case is ignored, since the system DLL may spell its own name in capitals.
  EXPECT_EQ(CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, facts.exportName.data(),
                           static_cast<int>(facts.exportName.size()), "kernel32.dll", -1),
            CSTR_EQUAL)
      << std::string(facts.exportName);
}

}  // namespace
