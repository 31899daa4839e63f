// The mapped-image reader on arbitrary bytes, as a view may hold anything:
// nothing is read outside the view (AddressSanitizer sees the input's exact
// bounds), and every answer is one the bytes allow.
#include "loadfilter/mapped_image.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"

namespace {

void Expect(bool condition, const char* what) {
  if (!condition) fuzz::Fail(what, std::wstring_view());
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
