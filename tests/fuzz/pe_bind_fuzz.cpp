// The binder's PE reader and writer on arbitrary bytes: nothing read outside
// the input, and every copy it writes is an image it reads back bound, with
// the old imports in order after qorn.dll, its sections and checksum sound.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "qorn-bind/pe_bind.h"
#include "qorn-bind/pe_image.h"

namespace {

[[noreturn]] void Wrong(const char* what) {
  std::fprintf(stderr, "wrong answer: %s\n", what);
  std::abort();
}

#define EXPECT_PE(condition)              \
  do {                                    \
    if (!(condition)) Wrong(#condition);  \
  } while (0)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  const qornbind::ReadResult before = qornbind::ReadPe(in);
  EXPECT_PE(before.ok || !before.error.empty());
  if (before.ok) {
    // Whatever the reader reports as read lies in the input.
    for (const auto& d : before.image.imports) EXPECT_PE(d.dll.size() < qornbind::kMaxNameBytes);
  }
  const qornbind::BindResult r = qornbind::BindImage(in);
  if (r.refusal != qornbind::Refusal::kNone) {
    EXPECT_PE(r.file.empty() && !r.message.empty());
    EXPECT_PE(before.ok || r.refusal == qornbind::Refusal::kNotPe);
    return 0;
  }
  EXPECT_PE(before.ok);
  const qornbind::ReadResult after = qornbind::ReadPe(r.file);
  EXPECT_PE(after.ok);
  const qornbind::PeImage& a = after.image;
  const qornbind::PeImage& b = before.image;
  EXPECT_PE(a.imports.size() == b.imports.size() + 1);
  EXPECT_PE(a.imports[0].dll == qornbind::kModuleDll);
  EXPECT_PE(a.imports[0].functions.size() == 1);
  EXPECT_PE(a.imports[0].functions[0] == qornbind::ModuleExportFor(a.machine));
  for (std::size_t i = 0; i < b.imports.size(); ++i) {
    EXPECT_PE(a.imports[i + 1].dll == b.imports[i].dll);
    EXPECT_PE(a.imports[i + 1].nameRva == b.imports[i].nameRva);
    EXPECT_PE(a.imports[i + 1].firstThunk == b.imports[i].firstThunk);
    EXPECT_PE(a.imports[i + 1].timeDateStamp == 0);
  }
  EXPECT_PE(a.sections.size() == b.sections.size() + 1);
  const qornbind::Section& s = a.sections.back();
  EXPECT_PE(s.virtualAddress % a.sectionAlignment == 0 && s.rawOffset % a.fileAlignment == 0);
  EXPECT_PE(std::uint64_t{s.rawOffset} + s.rawSize == r.file.size());
  EXPECT_PE(s.virtualAddress + s.virtualSize <= a.sizeOfImage);
  for (const qornbind::Section& old : b.sections) {
    EXPECT_PE(s.virtualAddress >= std::uint64_t{old.virtualAddress} + old.virtualSize);
  }
  // The old sections keep their place in memory and their bytes, wherever
  // grown headers moved them in the file; only the debug directory's file
  // offsets move with the data they point to.
  std::vector<bool> moved(size, false);
  const qornbind::DataDirectory debug = b.dirs[qornbind::kDirDebug];
  if (a.sizeOfHeaders != b.sizeOfHeaders && b.dirCount > qornbind::kDirDebug && debug.rva != 0 &&
      debug.size != 0) {
    const auto at = qornbind::RvaToOffset(b, size, debug.rva, debug.size);
    EXPECT_PE(at.has_value());
    for (std::size_t e = 0; e + qornbind::kDebugEntrySize <= debug.size; e += qornbind::kDebugEntrySize) {
      for (std::size_t i = 24; i < 28; ++i) moved[*at + e + i] = true;
    }
  }
  for (std::size_t k = 0; k < b.sections.size(); ++k) {
    const qornbind::Section& old = b.sections[k];
    const qornbind::Section& now = a.sections[k];
    EXPECT_PE(now.virtualAddress == old.virtualAddress && now.rawSize == old.rawSize);
    // Raw data that overlaps the headers shares bytes the binder rewrites.
    if (old.rawSize == 0 || old.rawOffset >= size || old.rawOffset < b.sizeOfHeaders) continue;
    const std::size_t length = std::min<std::size_t>(old.rawSize, size - old.rawOffset);
    EXPECT_PE(std::uint64_t{now.rawOffset} + length <= r.file.size());
    for (std::size_t i = 0; i < length; ++i) {
      EXPECT_PE(moved[old.rawOffset + i] || r.file[now.rawOffset + i] == data[old.rawOffset + i]);
    }
  }
  EXPECT_PE(a.dirs[qornbind::kDirImport].rva == s.virtualAddress);
  EXPECT_PE(a.checksum == qornbind::PeChecksum(r.file, a.ChecksumOffset()));
  EXPECT_PE(qornbind::CheckBound(a).bound);
  EXPECT_PE(qornbind::BindImage(r.file).refusal == qornbind::Refusal::kAlreadyBound);
  return 0;
}
