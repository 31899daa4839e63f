#include "loadfilter/mapped_image.h"

namespace {

constexpr std::uint32_t kSectionReadable = 0x40000000u;  // IMAGE_SCN_MEM_READ
constexpr std::uint16_t kResourceTypeVersion = 16;       // RT_VERSION
constexpr std::uint16_t kVersionInfoId = 1;              // VS_VERSION_INFO
constexpr std::uint32_t kSubdirectory = 0x80000000u;
// The loader maps the headers in whole pages, at least one.
constexpr std::uint64_t kPage = 4096;

struct Section {
  std::uint64_t begin;
  std::uint64_t end;
  bool readable;
};

// The image as read so far: the view and the table that says which of its
// bytes may be read.
class ImageView {
 public:
  explicit ImageView(std::span<const unsigned char> view) noexcept : view_(view) {}

  // Little-endian reads at an offset already checked with Readable.
  std::uint16_t U16(std::uint64_t at) const noexcept {
    return static_cast<std::uint16_t>(view_[at] | (view_[at + 1] << 8));
  }
  std::uint32_t U32(std::uint64_t at) const noexcept {
    return static_cast<std::uint32_t>(view_[at]) | (static_cast<std::uint32_t>(view_[at + 1]) << 8) |
           (static_cast<std::uint32_t>(view_[at + 2]) << 16) |
           (static_cast<std::uint32_t>(view_[at + 3]) << 24);
  }
  unsigned char Byte(std::uint64_t at) const noexcept { return view_[at]; }

  // The headers' pages as the loader maps them: SizeOfHeaders rounded up to
  // a page, at least one page, never past the view.
  void SetHeaders(std::uint64_t sizeOfHeaders) noexcept {
    std::uint64_t end = (sizeOfHeaders + kPage - 1) & ~(kPage - 1);
    if (end < kPage) end = kPage;
    headerEnd_ = end < view_.size() ? end : view_.size();
  }
  // A section's own protection replaces the headers' where a crafted
  // SizeOfHeaders claims its bytes, so the headers end at the lowest section
  // at the latest. False when the section table itself reaches past that end:
  // such headers do not lie where headers are.
  bool SetSections(std::uint64_t table, std::uint16_t count) noexcept {
    table_ = table;
    sectionCount_ = count;
    for (std::uint16_t i = 0; i < count; ++i) {
      const Section s = SectionAt(i);
      if (s.begin < headerEnd_) headerEnd_ = s.begin;
    }
    return table + 40u * count <= headerEnd_;
  }

  // The end of the readable run that holds `at` (0 when `at` is not
  // readable), never beyond the view. Sections may overlap in a crafted
  // image: a section without read access leaves its bytes unreadable
  // whichever other section also claims them.
  std::uint64_t ReadableEnd(std::uint64_t at) const noexcept {
    const std::uint64_t size = view_.size();
    if (at >= size) return 0;
    // No section reaches into the headers (nor past the view).
    if (at < headerEnd_) return headerEnd_;
    // Each check goes over the whole table: the walks below make a bounded
    // number of checks, so that a table of 65535 sections costs
    // milliseconds, not the life of a load.
    std::uint64_t end = 0;
    for (std::uint16_t i = 0; end == 0 && i < sectionCount_; ++i) {
      const Section s = SectionAt(i);
      if (s.readable && at >= s.begin && at < s.end) end = s.end;
    }
    for (std::uint16_t i = 0; end != 0 && i < sectionCount_; ++i) {
      const Section s = SectionAt(i);
      if (s.readable || s.end <= at || s.begin >= end) continue;
      end = s.begin > at ? s.begin : 0;
    }
    return end < size ? end : size;
  }
  bool Readable(std::uint64_t at, std::uint64_t length) const noexcept {
    return at + length <= ReadableEnd(at);
  }

 private:
  Section SectionAt(std::uint16_t i) const noexcept {
    const std::uint64_t at = table_ + 40u * i;
    const std::uint32_t virtualSize = U32(at + 8);
    const std::uint32_t address = U32(at + 12);
    const std::uint32_t rawSize = U32(at + 16);
    const std::uint32_t characteristics = U32(at + 36);
    const std::uint64_t extent = virtualSize != 0 ? virtualSize : rawSize;
    const bool readable = (characteristics & kSectionReadable) != 0;
    std::uint64_t begin = address;
    std::uint64_t end = begin + extent;
    // Protection is set in whole pages: those a section without read access
    // touches are unreadable throughout.
    if (!readable) {
      begin &= ~(kPage - 1);
      end = (end + kPage - 1) & ~(kPage - 1);
    }
    return {begin, end, readable};
  }

  std::span<const unsigned char> view_;
  // Until SizeOfHeaders is read only the first page counts.
  std::uint64_t headerEnd_ = view_.size() < kPage ? view_.size() : kPage;
  std::uint64_t table_ = 0;
  std::uint16_t sectionCount_ = 0;
};

struct DataDirectory {
  std::uint32_t address = 0;
  std::uint32_t size = 0;
};

struct Headers {
  DataDirectory exports;
  DataDirectory resources;
};

bool ReadHeaders(ImageView& image, Headers& headers) noexcept {
  if (!image.Readable(0, 64) || image.Byte(0) != 'M' || image.Byte(1) != 'Z') return false;
  const std::uint64_t nt = image.U32(0x3C);
  // Signature, file header and the optional header up to SizeOfHeaders.
  if (!image.Readable(nt, 4 + 20 + 64)) return false;
  if (image.U32(nt) != 0x00004550u) return false;  // "PE\0\0"
  const std::uint16_t sectionCount = image.U16(nt + 4 + 2);
  const std::uint16_t optionalSize = image.U16(nt + 4 + 16);
  const std::uint64_t optional = nt + 24;
  const std::uint16_t magic = image.U16(optional);
  std::uint64_t countAt = 0;
  if (magic == 0x10B) {
    countAt = 92;
  } else if (magic == 0x20B) {
    countAt = 108;
  } else {
    return false;
  }
  image.SetHeaders(image.U32(optional + 60));
  const std::uint64_t table = optional + optionalSize;
  if (!image.Readable(optional, optionalSize) || !image.Readable(table, 40u * sectionCount) ||
      !image.SetSections(table, sectionCount)) {
    return false;
  }
  // Directories the optional header does not hold stay empty.
  std::uint32_t directoryCount = 0;
  if (countAt + 4 <= optionalSize) directoryCount = image.U32(optional + countAt);
  const auto directory = [&](std::uint32_t index) {
    DataDirectory d;
    const std::uint64_t at = countAt + 4 + 8u * index;
    if (index < directoryCount && at + 8 <= optionalSize) {
      d.address = image.U32(optional + at);
      d.size = image.U32(optional + at + 4);
    }
    return d;
  };
  headers.exports = directory(0);
  headers.resources = directory(2);
  return true;
}

std::string_view ReadExportName(const ImageView& image, std::span<const unsigned char> view,
                                const DataDirectory& exports) noexcept {
  if (exports.address == 0 || !image.Readable(exports.address, 40)) return {};
  const std::uint64_t name = image.U32(exports.address + 12u);
  const std::uint64_t end = image.ReadableEnd(name);
  for (std::uint64_t at = name; at < end && at - name <= kMaxExportNameBytes; ++at) {
    if (image.Byte(at) == 0) {
      if (at == name) return {};
      return std::string_view(reinterpret_cast<const char*>(view.data() + name),
                              static_cast<std::size_t>(at - name));
    }
  }
  return {};
}

// The entry of a resource directory with the given identifier (or the first
// entry of all, for the language level, as the version functions fall back
// to); its OffsetToData, or false.
bool FindResourceEntry(const ImageView& image, std::uint64_t directory, bool anyEntry,
                       std::uint16_t id, std::uint32_t& offsetToData) noexcept {
  if (!image.Readable(directory, 16)) return false;
  const std::uint32_t named = image.U16(directory + 12);
  const std::uint32_t ids = image.U16(directory + 14);
  const std::uint64_t entries = directory + 16;
  if (anyEntry) {
    if (named + ids == 0 || !image.Readable(entries, 8)) return false;
    offsetToData = image.U32(entries + 4);
    return true;
  }
  // Entries named by a string come first; the identifiers follow them in
  // ascending order, which the loader's own lookup relies on too. Halving
  // visits at most 17 of the 65535 entries a count can claim.
  std::uint32_t low = named;
  std::uint32_t high = named + ids;
  while (low < high) {
    const std::uint32_t middle = low + (high - low) / 2;
    const std::uint64_t at = entries + 8u * middle;
    if (!image.Readable(at, 8)) return false;
    const std::uint32_t name = image.U32(at);
    if (name == id) {
      offsetToData = image.U32(at + 4);
      return true;
    }
    if (name < id) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return false;
}

void ReadVersion(const ImageView& image, const DataDirectory& resources,
                 MappedImageFacts& facts) noexcept {
  if (resources.address == 0) return;
  const std::uint64_t root = resources.address;
  std::uint32_t offset = 0;
  // Type, name, language: the first two lead to subdirectories, the last
  // to the data entry. Three levels and no more, whatever the offsets say.
  if (!FindResourceEntry(image, root, false, kResourceTypeVersion, offset) ||
      (offset & kSubdirectory) == 0) {
    return;
  }
  if (!FindResourceEntry(image, root + (offset & ~kSubdirectory), false, kVersionInfoId, offset) ||
      (offset & kSubdirectory) == 0) {
    return;
  }
  if (!FindResourceEntry(image, root + (offset & ~kSubdirectory), true, 0, offset) ||
      (offset & kSubdirectory) != 0) {
    return;
  }
  const std::uint64_t entry = root + offset;
  if (!image.Readable(entry, 8)) return;
  const std::uint64_t block = image.U32(entry);
  const std::uint64_t size = image.U32(entry + 4);
  if (size < 6 || !image.Readable(block, size)) return;
  // The 16-bit form, whose key is ANSI text right after its two lengths, is
  // not a 32-bit image's.
  if (image.Byte(block + 4) >= ' ') return;
  // The value follows the NUL-terminated UTF-16 key, aligned to 4 bytes from
  // the start of the block, as the version functions find it.
  std::uint64_t at = block + 6;
  while (at + 2 <= block + size && image.U16(at) != 0) at += 2;
  if (at + 2 > block + size) return;
  const std::uint64_t value = block + ((at + 2 - block + 3) & ~std::uint64_t{3});
  // Signature and structure version, then the two file-version words.
  if (value + 16 > block + size) return;
  facts.fileVersionMS = image.U32(value + 8);
  facts.fileVersionLS = image.U32(value + 12);
  facts.hasVersion = true;
}

}  // namespace

MappedImageFacts ReadMappedImage(std::span<const unsigned char> view, bool withVersion) noexcept {
  MappedImageFacts facts;
  ImageView image(view);
  Headers headers;
  if (!ReadHeaders(image, headers)) return facts;
  facts.headersValid = true;
  facts.exportName = ReadExportName(image, view, headers.exports);
  if (withVersion) ReadVersion(image, headers.resources, facts);
  return facts;
}
