#pragma once
// Small hand-made PE images for the binder's tests: headers, a code
// section, and an import section with descriptors, name and address tables.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace pe_builder {

struct Import {
  std::string dll;
  std::vector<std::string> functions;
};

struct Options {
  bool pe32Plus = false;
  std::uint16_t machine = 0x014C;
  std::uint16_t characteristics = 0x0102;  // executable, 32-bit machine
  std::uint16_t dllCharacteristics = 0x0140;
  std::uint32_t sizeOfHeaders = 0x400;
  std::uint32_t fileAlignment = 0x200;
  std::uint32_t sectionAlignment = 0x1000;
  int extraSections = 0;  // empty sections that fill the section table
  std::vector<Import> imports = {{"KERNEL32.dll", {"ExitProcess", "GetLastError"}},
                                 {"msvcrt.dll", {"printf"}}};
  bool bindImports = false;        // bound: time stamps and a bound import directory
  bool noNameTable = false;        // descriptors without OriginalFirstThunk
  bool comDescriptor = false;      // a .NET image
  std::string signature;           // certificate data after the sections
  std::string overlay;             // data after the sections, before a signature
  std::uint32_t checksum = 0;
  // A load configuration in the code section, naming hybrid metadata at this
  // address (0: the field is zero); its declared size covers the field unless
  // loadConfigSize says otherwise.
  bool loadConfig = false;
  std::uint64_t hybridMetadata = 0;
  std::uint32_t loadConfigSize = 0;
};

// Where the load configuration lies in the code section.
constexpr std::uint32_t kLoadConfigRva = 0x1040;

inline void Put16(std::vector<std::uint8_t>& f, std::size_t at, std::uint32_t v) {
  f[at] = static_cast<std::uint8_t>(v);
  f[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void Put32(std::vector<std::uint8_t>& f, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) f[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint32_t Get32(const std::vector<std::uint8_t>& f, std::size_t at) {
  return f[at] | (f[at + 1] << 8) | (f[at + 2] << 16) | (static_cast<std::uint32_t>(f[at + 3]) << 24);
}

// Offsets of the fields the tests look at.
constexpr std::size_t kPeOffset = 0x80;
constexpr std::size_t kOptionalHeader = kPeOffset + 24;
inline std::size_t DirOffset(bool pe32Plus, int index) {
  return kOptionalHeader + (pe32Plus ? 112 : 96) + 8 * index;
}
inline std::size_t SectionTable(bool pe32Plus) { return kOptionalHeader + (pe32Plus ? 240 : 224); }

inline std::vector<std::uint8_t> Build(const Options& o) {
  const std::size_t thunk = o.pe32Plus ? 8 : 4;
  const std::uint32_t textRva = 0x1000, idataRva = 0x2000;
  const std::uint32_t textRaw = o.sizeOfHeaders;
  const std::uint32_t sectionRaw = 0x200;
  const std::uint32_t idataRaw = textRaw + sectionRaw;
  // The import section: descriptors, then per DLL its name table, address
  // table, hint/name entries and name.
  std::vector<std::uint8_t> idata(0x1000, 0);
  std::size_t at = (o.imports.size() + 1) * 20;
  for (std::size_t i = 0; i < o.imports.size(); ++i) {
    const Import& imp = o.imports[i];
    const std::size_t ilt = at;
    const std::size_t iat = ilt + (imp.functions.size() + 1) * thunk;
    at = iat + (imp.functions.size() + 1) * thunk;
    for (std::size_t k = 0; k < imp.functions.size(); ++k) {
      const std::uint32_t entry = idataRva + static_cast<std::uint32_t>(at);
      Put32(idata, ilt + k * thunk, entry);
      // A bound address table holds addresses, not names.
      Put32(idata, iat + k * thunk, o.bindImports ? 0x77000000u + static_cast<std::uint32_t>(k) : entry);
      Put16(idata, at, static_cast<std::uint32_t>(k));
      std::copy(imp.functions[k].begin(), imp.functions[k].end(), idata.begin() + static_cast<std::ptrdiff_t>(at + 2));
      at += 2 + imp.functions[k].size() + 1;
      at += at & 1;
    }
    const std::size_t name = at;
    std::copy(imp.dll.begin(), imp.dll.end(), idata.begin() + static_cast<std::ptrdiff_t>(name));
    at += imp.dll.size() + 1;
    at = (at + 7) & ~std::size_t{7};
    const std::size_t d = i * 20;
    Put32(idata, d, o.noNameTable ? 0 : idataRva + static_cast<std::uint32_t>(ilt));
    Put32(idata, d + 4, o.bindImports ? 0xFFFFFFFFu : 0);
    Put32(idata, d + 8, o.bindImports ? 0xFFFFFFFFu : 0);
    Put32(idata, d + 12, idataRva + static_cast<std::uint32_t>(name));
    Put32(idata, d + 16, idataRva + static_cast<std::uint32_t>(iat));
  }
  const std::uint32_t idataSize = static_cast<std::uint32_t>((at + sectionRaw - 1) / sectionRaw * sectionRaw);
  idata.resize(idataSize);

  std::vector<std::uint8_t> f(o.sizeOfHeaders, 0);
  f[0] = 'M';
  f[1] = 'Z';
  Put32(f, 0x3C, kPeOffset);
  std::copy_n("Stub text", 9, f.begin() + 0x40);
  Put32(f, kPeOffset, 0x00004550);
  const int sections = 2 + o.extraSections;
  Put16(f, kPeOffset + 4, o.machine);
  Put16(f, kPeOffset + 6, static_cast<std::uint32_t>(sections));
  Put16(f, kPeOffset + 20, o.pe32Plus ? 240 : 224);
  Put16(f, kPeOffset + 22, o.characteristics);
  const std::size_t oh = kOptionalHeader;
  Put16(f, oh, o.pe32Plus ? 0x20B : 0x10B);
  Put32(f, oh + 8, idataSize);  // SizeOfInitializedData
  Put32(f, oh + 16, textRva);   // entry point
  Put32(f, oh + 32, o.sectionAlignment);
  Put32(f, oh + 36, o.fileAlignment);
  Put32(f, oh + 56, idataRva + 0x1000);  // SizeOfImage
  Put32(f, oh + 60, o.sizeOfHeaders);
  Put32(f, oh + 64, o.checksum);
  Put16(f, oh + 68, 3);  // console
  Put16(f, oh + 70, o.dllCharacteristics);
  Put32(f, oh + (o.pe32Plus ? 108 : 92), 16);
  Put32(f, DirOffset(o.pe32Plus, 1), idataRva);
  Put32(f, DirOffset(o.pe32Plus, 1) + 4, static_cast<std::uint32_t>((o.imports.size() + 1) * 20));
  if (o.comDescriptor) {
    Put32(f, DirOffset(o.pe32Plus, 14), idataRva + 0xF00);
    Put32(f, DirOffset(o.pe32Plus, 14) + 4, 72);
  }
  const std::size_t table = SectionTable(o.pe32Plus);
  auto section = [&](int i, const char* name, std::uint32_t rva, std::uint32_t vsize,
                     std::uint32_t rawSize, std::uint32_t raw, std::uint32_t flags) {
    const std::size_t s = table + 40 * static_cast<std::size_t>(i);
    std::copy_n(name, std::char_traits<char>::length(name), f.begin() + static_cast<std::ptrdiff_t>(s));
    Put32(f, s + 8, vsize);
    Put32(f, s + 12, rva);
    Put32(f, s + 16, rawSize);
    Put32(f, s + 20, raw);
    Put32(f, s + 36, flags);
  };
  section(0, ".text", textRva, 0x10, sectionRaw, textRaw, 0x60000020);
  section(1, ".idata", idataRva, idataSize, idataSize, idataRaw, 0xC0000040);
  for (int i = 0; i < o.extraSections; ++i) {
    // Empty, uninitialised, mapped below the import section.
    section(2 + i, ".bss", 0x1100 + static_cast<std::uint32_t>(i) * 0x10, 0x10, 0, 0, 0xC0000080);
  }
  if (o.bindImports) {
    // The bound import directory sits in the headers, after the section table.
    const std::size_t bound = table + 40 * static_cast<std::size_t>(sections) + 8;
    Put32(f, DirOffset(o.pe32Plus, 11), static_cast<std::uint32_t>(bound));
    Put32(f, DirOffset(o.pe32Plus, 11) + 4, 16);
    for (std::size_t i = 0; i < 16; ++i) f[bound + i] = 0xB0;
  }
  std::vector<std::uint8_t> text(sectionRaw, 0xC3);
  if (o.loadConfig) {
    const std::size_t field = o.pe32Plus ? 200 : 124;
    const std::size_t whole = field + (o.pe32Plus ? 8 : 4);
    const std::uint32_t size = o.loadConfigSize != 0 ? o.loadConfigSize : static_cast<std::uint32_t>(whole);
    const std::size_t at = kLoadConfigRva - textRva;
    // Zeros up to the declared size; the code section's bytes after it.
    std::fill_n(text.begin() + static_cast<std::ptrdiff_t>(at), std::min<std::size_t>(size, whole), 0);
    Put32(text, at, size);
    Put32(text, at + field, static_cast<std::uint32_t>(o.hybridMetadata));
    if (o.pe32Plus) Put32(text, at + field + 4, static_cast<std::uint32_t>(o.hybridMetadata >> 32));
    if (size < whole) std::fill(text.begin() + static_cast<std::ptrdiff_t>(at + size), text.begin() + static_cast<std::ptrdiff_t>(at + whole), 0xC3);
    Put32(f, DirOffset(o.pe32Plus, 10), kLoadConfigRva);
    Put32(f, DirOffset(o.pe32Plus, 10) + 4, size);
  }
  f.insert(f.end(), text.begin(), text.end());
  f.insert(f.end(), idata.begin(), idata.end());
  f.insert(f.end(), o.overlay.begin(), o.overlay.end());
  if (!o.signature.empty()) {
    while (f.size() % 8) f.push_back(0);
    Put32(f, DirOffset(o.pe32Plus, 4), static_cast<std::uint32_t>(f.size()));
    Put32(f, DirOffset(o.pe32Plus, 4) + 4, static_cast<std::uint32_t>(o.signature.size()));
    f.insert(f.end(), o.signature.begin(), o.signature.end());
  }
  return f;
}

}  // namespace pe_builder
