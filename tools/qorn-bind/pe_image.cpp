#include "qorn-bind/pe_image.h"

#include <algorithm>

namespace qornbind {

namespace {

std::uint16_t Get16(std::span<const std::uint8_t> f, std::size_t at) {
  return static_cast<std::uint16_t>(f[at] | (f[at + 1] << 8));
}

std::uint32_t Get32(std::span<const std::uint8_t> f, std::size_t at) {
  return static_cast<std::uint32_t>(f[at]) | (static_cast<std::uint32_t>(f[at + 1]) << 8) |
         (static_cast<std::uint32_t>(f[at + 2]) << 16) |
         (static_cast<std::uint32_t>(f[at + 3]) << 24);
}

std::uint64_t Get64(std::span<const std::uint8_t> f, std::size_t at) {
  return Get32(f, at) | (static_cast<std::uint64_t>(Get32(f, at + 4)) << 32);
}

bool Fits(std::size_t size, std::size_t at, std::size_t length) {
  return at <= size && length <= size - at;
}

ReadResult Fail(std::string why) {
  ReadResult r;
  r.error = std::move(why);
  return r;
}

// How many bytes of file data follow rva in its region (headers or one
// section), and where they start.
struct FileRun {
  std::size_t offset = 0;
  std::size_t length = 0;
};

std::optional<FileRun> RunAt(const PeImage& image, std::size_t fileSize, std::uint32_t rva) {
  if (rva < image.sizeOfHeaders && !image.sections.empty() && rva < fileSize) {
    // The headers are mapped as they stand.
    return FileRun{rva, std::min<std::size_t>(image.sizeOfHeaders, fileSize) - rva};
  }
  for (const Section& s : image.sections) {
    if (rva < s.virtualAddress) continue;
    const std::uint64_t inSection = rva - s.virtualAddress;
    const std::uint64_t mapped = std::max(s.virtualSize, s.rawSize);
    if (inSection >= mapped) continue;
    // Only bytes that the file holds; the rest of a section is zeros in memory,
    // which the reader never needs.
    const std::uint64_t at = static_cast<std::uint64_t>(s.rawOffset) + inSection;
    if (inSection >= s.rawSize || at >= fileSize) return std::nullopt;
    const std::uint64_t inRaw = std::min<std::uint64_t>(s.rawSize - inSection, mapped - inSection);
    return FileRun{static_cast<std::size_t>(at),
                   static_cast<std::size_t>(std::min<std::uint64_t>(inRaw, fileSize - at))};
  }
  return std::nullopt;
}

// A NUL-terminated name at rva, wholly inside the file's data.
std::optional<std::string> NameAt(const PeImage& image, std::span<const std::uint8_t> f,
                                  std::uint32_t rva) {
  const auto run = RunAt(image, f.size(), rva);
  if (!run) return std::nullopt;
  const std::size_t limit = std::min(run->length, kMaxNameBytes);
  for (std::size_t i = 0; i < limit; ++i) {
    if (f[run->offset + i] == 0) {
      return std::string(reinterpret_cast<const char*>(f.data() + run->offset), i);
    }
  }
  return std::nullopt;
}

std::string ImportError(const std::string& what) { return "the import table is damaged: " + what; }

bool ReadImports(PeImage& image, std::span<const std::uint8_t> f, std::string& error) {
  const DataDirectory dir = image.dirs[kDirImport];
  if (dir.rva == 0) return true;
  const std::size_t thunkSize = image.Is64() ? 8 : 4;
  const std::uint64_t ordinalFlag = image.Is64() ? (1ull << 63) : (1ull << 31);
  std::size_t names = 0;
  // Import data in the header space after the section table would be
  // overwritten by one more section header.
  std::uint64_t slackFrom = image.sectionTableOffset +
                            static_cast<std::uint64_t>(image.sections.size()) * kSectionHeaderSize;
  std::uint64_t slackTo = 0xFFFFFFFFull;
  for (const Section& s : image.sections) slackTo = std::min<std::uint64_t>(slackTo, s.virtualAddress);
  const auto note = [&](std::uint64_t rva) {
    if (rva >= slackFrom && rva < slackTo) image.importDataInHeaders = true;
  };
  note(dir.rva);
  for (std::size_t i = 0;; ++i) {
    if (i == kMaxImportDescriptors) {
      error = ImportError("too many descriptors");
      return false;
    }
    const std::uint64_t rva = dir.rva + static_cast<std::uint64_t>(i) * kImportDescriptorSize;
    if (rva > 0xFFFFFFFFull) {
      error = ImportError("no terminating descriptor");
      return false;
    }
    const auto at = RvaToOffset(image, f.size(), static_cast<std::uint32_t>(rva),
                                kImportDescriptorSize);
    if (!at) {
      error = ImportError("a descriptor lies outside the file");
      return false;
    }
    ImportDescriptor d;
    d.originalFirstThunk = Get32(f, *at);
    d.timeDateStamp = Get32(f, *at + 4);
    d.forwarderChain = Get32(f, *at + 8);
    d.nameRva = Get32(f, *at + 12);
    d.firstThunk = Get32(f, *at + 16);
    // The loader stops at the first descriptor without a name or an address table.
    if (d.nameRva == 0 || d.firstThunk == 0) return true;
    const auto dll = NameAt(image, f, d.nameRva);
    if (!dll) {
      error = ImportError("a DLL name lies outside the file");
      return false;
    }
    d.dll = *dll;
    note(d.nameRva);
    note(d.firstThunk);
    note(d.originalFirstThunk != 0 ? d.originalFirstThunk : d.firstThunk);
    const std::uint32_t table = d.originalFirstThunk != 0 ? d.originalFirstThunk : d.firstThunk;
    // A bound table without a name table holds addresses, not names.
    const bool namesReadable = d.originalFirstThunk != 0 || d.timeDateStamp == 0;
    for (std::size_t t = 0; namesReadable; ++t) {
      if (t == kMaxThunksPerImport || names == kMaxImportedNames) {
        error = ImportError("too many imported functions");
        return false;
      }
      const std::uint64_t thunkRva = table + static_cast<std::uint64_t>(t) * thunkSize;
      const auto thunkAt = thunkRva > 0xFFFFFFFFull
                               ? std::nullopt
                               : RvaToOffset(image, f.size(), static_cast<std::uint32_t>(thunkRva),
                                             thunkSize);
      if (!thunkAt) {
        error = ImportError("a thunk of " + d.dll + " lies outside the file");
        return false;
      }
      const std::uint64_t thunk = image.Is64() ? Get64(f, *thunkAt) : Get32(f, *thunkAt);
      if (thunk == 0) break;
      ++names;
      if (thunk & ordinalFlag) {
        d.functions.push_back("#" + std::to_string(thunk & 0xFFFF));
        continue;
      }
      // The hint/name entry: two bytes of hint, then the name.
      if ((thunk & 0x7FFFFFFFull) != thunk || thunk + 2 > 0xFFFFFFFFull) {
        error = ImportError("a name entry of " + d.dll + " lies outside the file");
        return false;
      }
      note(thunk);
      const auto name = NameAt(image, f, static_cast<std::uint32_t>(thunk + 2));
      if (!name) {
        error = ImportError("a name entry of " + d.dll + " lies outside the file");
        return false;
      }
      d.functions.push_back(*name);
    }
    image.imports.push_back(std::move(d));
  }
}

// A load configuration whose declared size covers the hybrid metadata field,
// with a non-zero address there. A field the file does not hold is zeros in
// memory, so no address.
bool ReadHybrid(const PeImage& image, std::span<const std::uint8_t> f) {
  if (image.dirCount <= kDirLoadConfig) return false;
  const DataDirectory config = image.dirs[kDirLoadConfig];
  if (config.rva == 0 || config.size == 0) return false;
  const auto sizeAt = RvaToOffset(image, f.size(), config.rva, 4);
  if (!sizeAt) return false;
  const std::size_t field = image.Is64() ? kLoadConfigHybridField64 : kLoadConfigHybridField32;
  const std::size_t width = image.Is64() ? 8 : 4;
  if (Get32(f, *sizeAt) < field + width) return false;
  const auto at = RvaToOffset(image, f.size(), config.rva, field + width);
  if (!at) return false;
  return (image.Is64() ? Get64(f, *at + field) : Get32(f, *at + field)) != 0;
}

}  // namespace

std::optional<std::size_t> RvaToOffset(const PeImage& image, std::size_t fileSize,
                                       std::uint32_t rva, std::size_t length) {
  const auto run = RunAt(image, fileSize, rva);
  if (!run || run->length < length) return std::nullopt;
  return run->offset;
}

ReadResult ReadPe(std::span<const std::uint8_t> f) {
  if (f.size() < 64 || f[0] != 'M' || f[1] != 'Z') return Fail("no MZ header");
  PeImage image;
  image.peOffset = Get32(f, 0x3C);
  if (!Fits(f.size(), image.peOffset, 24)) return Fail("the PE header lies outside the file");
  if (Get32(f, image.peOffset) != 0x00004550) return Fail("no PE signature");
  const std::size_t fileHeader = image.peOffset + 4;
  image.machine = Get16(f, fileHeader);
  const std::uint16_t sectionCount = Get16(f, fileHeader + 2);
  image.optionalHeaderSize = Get16(f, fileHeader + 16);
  image.characteristics = Get16(f, fileHeader + 18);
  image.optionalHeaderOffset = static_cast<std::uint32_t>(fileHeader + 20);
  if (!Fits(f.size(), image.optionalHeaderOffset, 2)) return Fail("no optional header");
  image.magic = Get16(f, image.optionalHeaderOffset);
  if (image.magic != kMagicPe32 && image.magic != kMagicPe32Plus) {
    return Fail("the optional header is neither PE32 nor PE32+");
  }
  const std::size_t countField = image.Is64() ? 108 : 92;
  const std::size_t dirStart = countField + 4;
  if (image.optionalHeaderSize < dirStart ||
      !Fits(f.size(), image.optionalHeaderOffset, image.optionalHeaderSize)) {
    return Fail("the optional header is cut short");
  }
  const std::size_t oh = image.optionalHeaderOffset;
  image.sectionAlignment = Get32(f, oh + 32);
  image.fileAlignment = Get32(f, oh + 36);
  image.sizeOfImage = Get32(f, oh + 56);
  image.sizeOfHeaders = Get32(f, oh + 60);
  image.checksum = Get32(f, oh + 64);
  image.dllCharacteristics = Get16(f, oh + 70);
  // Directories past the optional header's end do not exist, whatever the count says.
  const std::uint32_t declared = Get32(f, oh + countField);
  const std::uint32_t room = static_cast<std::uint32_t>((image.optionalHeaderSize - dirStart) / 8);
  image.dirCount = std::min({declared, room, static_cast<std::uint32_t>(kDirCount)});
  image.dirOffset = static_cast<std::uint32_t>(oh + dirStart);
  for (std::uint32_t i = 0; i < image.dirCount; ++i) {
    image.dirs[i].rva = Get32(f, image.dirOffset + 8 * i);
    image.dirs[i].size = Get32(f, image.dirOffset + 8 * i + 4);
  }
  image.sectionTableOffset = static_cast<std::uint32_t>(oh + image.optionalHeaderSize);
  if (!Fits(f.size(), image.sectionTableOffset,
            static_cast<std::size_t>(sectionCount) * kSectionHeaderSize)) {
    return Fail("the section table lies outside the file");
  }
  for (std::uint16_t i = 0; i < sectionCount; ++i) {
    const std::size_t at = image.sectionTableOffset + i * kSectionHeaderSize;
    Section s;
    std::copy_n(f.begin() + static_cast<std::ptrdiff_t>(at), 8, s.name.begin());
    s.virtualSize = Get32(f, at + 8);
    s.virtualAddress = Get32(f, at + 12);
    s.rawSize = Get32(f, at + 16);
    s.rawOffset = Get32(f, at + 20);
    s.characteristics = Get32(f, at + 36);
    image.sections.push_back(s);
  }
  ReadResult r;
  if (!ReadImports(image, f, r.error)) return r;
  image.hybrid = ReadHybrid(image, f);
  r.ok = true;
  r.image = std::move(image);
  return r;
}

std::uint32_t PeChecksum(std::span<const std::uint8_t> f, std::size_t checksumOffset) {
  // The field counts as zero byte by byte: headers at an odd offset put it
  // across the 16-bit words, and a word half in the field would change with
  // the checksum written into it.
  const auto byteAt = [&](std::size_t i) -> std::uint32_t {
    if (i >= f.size() || (i >= checksumOffset && i < checksumOffset + 4)) return 0;
    return f[i];
  };
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < f.size(); i += 2) {
    sum += byteAt(i) | (byteAt(i + 1) << 8);
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint32_t>(sum + f.size());
}

bool SameDllName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace qornbind
