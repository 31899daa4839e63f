// The mapped-image reader on arbitrary bytes, as a view may hold anything:
// nothing is read outside the view (AddressSanitizer sees the input's exact
// bounds), nor any byte the loader would leave unreadable (poisoned in a copy),
// and every answer is one the bytes allow.
#include "loadfilter/mapped_image.h"

#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "fuzz_support.h"

namespace {

void Expect(bool condition, const char* what) {
  if (!condition) fuzz::Fail(what, std::wstring_view());
}

std::uint32_t U32(const std::uint8_t* data, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, data + at, 4);
  return v;
}

// Which bytes of a view the loader leaves readable: the header pages
// (SizeOfHeaders rounded up to a page, at least one), then each section in
// table order with its own protection over the whole pages it touches.
std::vector<bool> LoaderReadable(const std::uint8_t* data, std::size_t size) {
  const std::size_t nt = U32(data, 0x3C);
  const std::size_t count = data[nt + 6] | (data[nt + 7] << 8);
  const std::size_t optional = nt + 24;
  const std::size_t table = optional + (data[nt + 20] | (data[nt + 21] << 8));
  const std::uint64_t headers = (std::uint64_t{U32(data, optional + 60)} + 4095) & ~std::uint64_t{4095};
  std::vector<bool> readable(size, false);
  for (std::size_t at = 0; at < size && (at < headers || at < 4096); ++at) readable[at] = true;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = table + 40 * i;
    const std::uint64_t address = U32(data, entry + 12);
    const std::uint64_t extent = U32(data, entry + 8) != 0 ? U32(data, entry + 8) : U32(data, entry + 16);
    const std::uint64_t begin = address & ~std::uint64_t{4095};
    const std::uint64_t end = (address + extent + 4095) & ~std::uint64_t{4095};
    const bool canRead = (U32(data, entry + 36) & 0x40000000u) != 0;
    for (std::uint64_t at = begin; at < end && at < size; ++at) readable[at] = canRead;
  }
  return readable;
}

// The reader once more on a copy whose unreadable bytes are poisoned: any
// read of one is a finding. The same facts come back.
void ExpectOnlyReadableBytesRead(const std::uint8_t* data, std::size_t size,
                                 const MappedImageFacts& facts) {
  const std::vector<bool> readable = LoaderReadable(data, size);
  std::vector<unsigned char> copy(data, data + size);
  // From the end down: the sanitizer poisons the tail of an 8-byte granule
  // only while the bytes after it are poisoned already (a run that ends
  // inside a granule keeps that granule's bytes readable).
  for (std::size_t end = size; end > 0;) {
    if (readable[end - 1]) {
      --end;
      continue;
    }
    std::size_t begin = end - 1;
    while (begin > 0 && !readable[begin - 1]) --begin;
    ASAN_POISON_MEMORY_REGION(copy.data() + begin, end - begin);
    end = begin;
  }
  const MappedImageFacts again = ReadMappedImage(copy);
  ASAN_UNPOISON_MEMORY_REGION(copy.data(), copy.size());
  Expect(again.headersValid && again.exportName == facts.exportName &&
             again.hasVersion == facts.hasVersion && again.fileVersionMS == facts.fileVersionMS &&
             again.fileVersionLS == facts.fileVersionLS,
         "other facts from a copy of the view");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const unsigned char> view(data, size);
  const MappedImageFacts facts = ReadMappedImage(view);
  const MappedImageFacts headerOnly = ReadMappedImage(view, false);

  Expect(facts.headersValid == headerOnly.headersValid, "headers depend on the version read");
  Expect(facts.exportName == headerOnly.exportName, "export name depends on the version read");
  Expect(!headerOnly.hasVersion, "version read when not asked for");
  if (facts.headersValid) {
    Expect(size >= 64 && data[0] == 'M' && data[1] == 'Z', "headers valid without MZ");
    ExpectOnlyReadableBytesRead(data, size, facts);
  } else {
    Expect(facts.exportName.empty() && !facts.hasVersion, "facts of an image with no headers");
  }
  if (!facts.exportName.empty()) {
    const auto* begin = reinterpret_cast<const std::uint8_t*>(facts.exportName.data());
    Expect(begin >= data && begin + facts.exportName.size() < data + size,
           "export name outside the view, or with no NUL inside it");
    Expect(begin[facts.exportName.size()] == 0, "export name not ended by its NUL");
    Expect(facts.exportName.size() <= kMaxExportNameBytes, "export name too long");
    Expect(facts.exportName.find('\0') == std::string_view::npos, "NUL inside the export name");
  }
  if (!facts.hasVersion) Expect(facts.fileVersionMS == 0 && facts.fileVersionLS == 0,
                                "a version without hasVersion");
  return 0;
}
