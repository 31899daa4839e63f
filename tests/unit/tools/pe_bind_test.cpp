// qorn-bind's reader and writer on hand-made images (every refusal, every
// thing the change drops) and on real files: this test program itself, the
// module, a host built bound to it, and the prefix's own programs, of the
// architecture this test is built for.
#include <gtest/gtest.h>

#include <windows.h>
#include <imagehlp.h>

#include <cstdio>
#include <string>
#include <vector>

#include "pe_builder.h"
#include "qorn-bind/pe_bind.h"
#include "qorn-bind/pe_image.h"
#include "support/host_process.h"
#include "support/temp_dir.h"

namespace {

using qornbind::BindImage;
using qornbind::ReadPe;
using qornbind::Refusal;

std::vector<std::string> Names(const qornbind::ImportDescriptor& d) { return d.functions; }

// Searches for a fragment within each line, so the tests depend on a telling phrase and not on the
// full wording.
bool Mentions(const std::vector<std::string>& lines, const std::string& word) {
  for (const std::string& line : lines) {
    if (line.find(word) != std::string::npos) return true;
  }
  return false;
}

// What every bound copy must hold, whatever the input was.
void ExpectSoundlyBound(const std::vector<std::uint8_t>& in, const qornbind::BindResult& r) {
  // A failed ASSERT leaves only this helper. The calling test continues with its own checks.
  ASSERT_EQ(r.refusal, Refusal::kNone) << r.message;
  const auto before = ReadPe(in);
  const auto after = ReadPe(r.file);
  ASSERT_TRUE(before.ok) << before.error;
  ASSERT_TRUE(after.ok) << after.error;
  const qornbind::PeImage& a = after.image;
  const qornbind::PeImage& b = before.image;
  // The module first, then every DLL and function imported before, in order.
  ASSERT_EQ(a.imports.size(), b.imports.size() + 1);
  // The module sits at index 0, so each import of the input is found one place further on in the
  // bound copy.
  EXPECT_EQ(a.imports[0].dll, "qorn.dll");
  EXPECT_EQ(Names(a.imports[0]),
            std::vector<std::string>{qornbind::ModuleExportFor(a.machine)});
  for (std::size_t i = 0; i < b.imports.size(); ++i) {
    EXPECT_EQ(a.imports[i + 1].dll, b.imports[i].dll);
    // The program's code calls through the old address tables, so these must stay where they were.
    EXPECT_EQ(a.imports[i + 1].firstThunk, b.imports[i].firstThunk);
    EXPECT_EQ(a.imports[i + 1].timeDateStamp, 0u);
    // Without a name table, a nonzero time stamp means that the address table holds addresses
    // already resolved. No names can be read from it, so there is nothing to compare with.
    if (b.imports[i].originalFirstThunk != 0 || b.imports[i].timeDateStamp == 0) {
      EXPECT_EQ(Names(a.imports[i + 1]), Names(b.imports[i]));
    }
  }
  EXPECT_TRUE(qornbind::CheckBound(a).bound);
  // One more section, after every other in memory and at the end of the file.
  ASSERT_EQ(a.sections.size(), b.sections.size() + 1);
  const qornbind::Section& s = a.sections.back();
  EXPECT_EQ(std::string(s.name.begin(), s.name.begin() + 5), ".qorn");
  EXPECT_EQ(s.virtualAddress % a.sectionAlignment, 0u);
  EXPECT_EQ(s.rawOffset % a.fileAlignment, 0u);
  EXPECT_EQ(std::size_t{s.rawOffset} + s.rawSize, r.file.size());
  // A section can have more file data than its virtual size, or the reverse, so the larger of the
  // two decides where the new section may begin.
  for (const qornbind::Section& old : b.sections) {
    EXPECT_GE(s.virtualAddress, old.virtualAddress + std::max(old.virtualSize, old.rawSize));
  }
  // The end of the last section, rounded up to the section alignment. A section at 0x3000 of size
  // 0x150 with alignment 0x1000 gives 0x414F / 0x1000 = 4, so 0x4000.
  EXPECT_EQ(a.sizeOfImage,
            (s.virtualAddress + s.virtualSize + a.sectionAlignment - 1) / a.sectionAlignment *
                a.sectionAlignment);
  EXPECT_EQ(a.dirs[qornbind::kDirImport].rva, s.virtualAddress);
  EXPECT_EQ(a.dirs[qornbind::kDirBoundImport].rva, 0u);
  // Binding changes bytes that an Authenticode signature covers, so the copy must not refer to the
  // old one.
  EXPECT_EQ(a.dirs[qornbind::kDirSecurity].rva, 0u);
  EXPECT_EQ(a.checksum, qornbind::PeChecksum(r.file, a.ChecksumOffset()));
  // The old sections keep their place in memory and their bytes, wherever
  // grown headers moved them in the file.
  for (std::size_t k = 0; k < b.sections.size(); ++k) {
    const qornbind::Section& old = b.sections[k];
    const qornbind::Section& now = a.sections[k];
    EXPECT_EQ(now.virtualAddress, old.virtualAddress) << k;
    EXPECT_EQ(now.rawSize, old.rawSize) << k;
    // A section without file data has no bytes to compare, and its file offset need not move with
    // the others.
    if (old.rawSize == 0) continue;
    // All file data moves by the same distance, the growth of the headers. This is zero when the
    // new section header fitted into the old ones.
    EXPECT_EQ(now.rawOffset - old.rawOffset, a.sizeOfHeaders - b.sizeOfHeaders) << k;
    // A section may declare more raw data than the file holds, so the comparison stops at the end
    // of the input.
    const std::size_t end = std::min<std::size_t>(std::size_t{old.rawOffset} + old.rawSize, in.size());
    // Samples every 97th byte, which keeps the check short on real programs. The output index is
    // rebased because the section may have moved.
    for (std::size_t i = old.rawOffset; i < end; i += 97) {
      ASSERT_EQ(r.file[i - old.rawOffset + now.rawOffset], in[i]) << k << " " << i;
    }
  }
  // Binding twice is refused.
  EXPECT_EQ(BindImage(r.file).refusal, Refusal::kAlreadyBound);
}

// Returns an empty vector if the file can't be opened. Callers notice this through their own check
// for empty input or because ReadPe rejects it.
std::vector<std::uint8_t> ReadBytes(const std::wstring& path) {
  std::vector<std::uint8_t> bytes;
  FILE* f = _wfopen(path.c_str(), L"rb");
  if (f == nullptr) return bytes;
  std::uint8_t block[65536];
  for (size_t got; (got = std::fread(block, 1, sizeof block, f)) > 0;) {
    bytes.insert(bytes.end(), block, block + got);
  }
  std::fclose(f);
  return bytes;
}

TEST(PeBind, PlainExecutableGetsTheModuleFirst) {
  const auto in = pe_builder::Build({});
  const auto r = BindImage(in);
  ExpectSoundlyBound(in, r);
  EXPECT_TRUE(r.dropped.empty());
  // Build writes "Stub text" at 0x40, straight after the 64-byte DOS header.
  EXPECT_EQ(r.file[0x40], 'S');  // the DOS stub is kept
}

pe_builder::Options Pe32Plus(std::uint16_t machine) {
  pe_builder::Options o;
  o.pe32Plus = true;
  o.machine = machine;
  // Executable (0x02) and large address aware (0x20). The builder's default of 0x0102 would mark
  // the image as one for a 32-bit machine.
  o.characteristics = 0x22;
  return o;
}

TEST(PeBind, Pe32PlusImportsTheUndecoratedExport) {
  for (const std::uint16_t machine : {qornbind::kMachineAmd64, qornbind::kMachineArm64}) {
    SCOPED_TRACE(qornbind::MachineName(machine));
    const auto in = pe_builder::Build(Pe32Plus(machine));
    const auto r = BindImage(in);
    ExpectSoundlyBound(in, r);
    const auto image = ReadPe(r.file).image;
    EXPECT_EQ(image.machine, machine);
    EXPECT_EQ(image.imports[0].functions, std::vector<std::string>{"_force_link_qorn"});
    // Eight-byte thunks: the name table is the entry's RVA and a zero quadword.
    const auto ilt = qornbind::RvaToOffset(image, r.file.size(), image.imports[0].originalFirstThunk, 16);
    ASSERT_TRUE(ilt.has_value());
    // The RVA fills bytes 0 to 3. Bytes 4 to 7 are the upper half of that first thunk and 8 to 15
    // are the terminator. A writer using four-byte thunks would leave other data here.
    for (std::size_t i = 4; i < 16; ++i) EXPECT_EQ(r.file[*ilt + i], 0) << i;
  }
}

// A load configuration without hybrid metadata is an ordinary image's: the
// field is zero, or lies past the size the configuration declares.
TEST(PeBind, LoadConfigurationWithoutHybridCodeBinds) {
  struct Case {
    const char* name;
    pe_builder::Options options;
  };
  // Takes the options by value and returns the changed copy. A size of 0 lets Build declare a
  // configuration that just covers the field.
  const auto with = [](pe_builder::Options o, std::uint64_t metadata, std::uint32_t size) {
    o.loadConfig = true;
    o.hybridMetadata = metadata;
    o.loadConfigSize = size;
    return o;
  };
  // In the last two cases the declared size, 200 or 124, ends exactly where the field begins.
  // Build leaves nonzero code bytes there, so a reader that ignored the size would take them for
  // hybrid metadata.
  const Case cases[] = {
      {"x86, field zero", with({}, 0, 0)},
      {"x64, field zero", with(Pe32Plus(qornbind::kMachineAmd64), 0, 0)},
      {"ARM64, field zero", with(Pe32Plus(qornbind::kMachineArm64), 0, 0)},
      {"ARM64, configuration ends before the field", with(Pe32Plus(qornbind::kMachineArm64), 0x140001000, 200)},
      {"x86, configuration ends before the field", with({}, 0x401000, 124)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto in = pe_builder::Build(c.options);
    ASSERT_TRUE(ReadPe(in).ok);
    EXPECT_FALSE(ReadPe(in).image.hybrid);
    ExpectSoundlyBound(in, BindImage(in));
  }
}

TEST(PeBind, ImageWithoutImportsGetsOneDescriptor) {
  pe_builder::Options o;
  // Build still writes the empty descriptor that ends the list, so the image has an import
  // directory with nothing in it.
  o.imports.clear();
  const auto in = pe_builder::Build(o);
  const auto r = BindImage(in);
  ExpectSoundlyBound(in, r);
  EXPECT_EQ(ReadPe(r.file).image.imports.size(), 1u);
}

TEST(PeBind, SignatureAtTheEndIsCutOff) {
  pe_builder::Options o;
  o.signature = std::string(300, '\x5A');
  const auto in = pe_builder::Build(o);
  const auto r = BindImage(in);
  ExpectSoundlyBound(in, r);
  ASSERT_TRUE(Mentions(r.dropped, "Authenticode signature (300 bytes at the end"));
  // The new section starts where the certificate was (both are aligned there).
  const auto unsigned_ = pe_builder::Build({});
  // The default image is 0x800 bytes long: headers 0x400, code 0x200 and imports 0x200. The
  // certificate started at that offset, and the new section now does.
  EXPECT_EQ(ReadPe(r.file).image.sections.back().rawOffset, unsigned_.size());
}

TEST(PeBind, SignatureBeforeOtherDataStaysUnreferenced) {
  pe_builder::Options o;
  o.signature = std::string(64, '\x5A');
  auto in = pe_builder::Build(o);
  // Four bytes after the certificate mean that it no longer ends the file. Cutting it off would
  // move or lose them, so its bytes remain and only the directory entry is cleared.
  in.insert(in.end(), {'t', 'a', 'i', 'l'});
  const auto r = BindImage(in);
  ExpectSoundlyBound(in, r);
  EXPECT_TRUE(Mentions(r.dropped, "stay in the file"));
  EXPECT_GT(r.file.size(), in.size());
}

TEST(PeBind, BoundImportsAreUnboundAndTheirDirectoryCleared) {
  pe_builder::Options o;
  o.bindImports = true;
  const auto in = pe_builder::Build(o);
  const auto r = BindImage(in);
  ExpectSoundlyBound(in, r);
  EXPECT_TRUE(Mentions(r.dropped, "bound imports"));
  // The new section header took the bound directory's place in the headers.
  const std::size_t header = pe_builder::SectionTable(false) + 2 * 40;
  EXPECT_EQ(std::string(r.file.begin() + static_cast<std::ptrdiff_t>(header),
                        r.file.begin() + static_cast<std::ptrdiff_t>(header) + 5),
            ".qorn");
  // The bytes after the new header stay zero, as a loader or a tool expects behind the last entry
  // of the table.
  for (std::size_t i = header + 40; i < header + 56; ++i) EXPECT_EQ(r.file[i], 0) << i;
}

TEST(PeBind, OverlayAfterTheSectionsStaysInPlace) {
  pe_builder::Options o;
  o.overlay = "an installer's appended payload";
  const auto in = pe_builder::Build(o);
  const auto r = BindImage(in);
  ExpectSoundlyBound(in, r);
  // There is no signature, so the overlay is the end of the input. The headers have room and don't
  // grow, so the same offset holds in the output.
  const std::size_t at = in.size() - o.overlay.size();
  EXPECT_EQ(std::string(r.file.begin() + static_cast<std::ptrdiff_t>(at),
                        r.file.begin() + static_cast<std::ptrdiff_t>(at + o.overlay.size())),
            o.overlay);
}

struct RefusalCase {
  const char* name;
  pe_builder::Options options;
  Refusal expected;
  // A fragment the refusal's message must contain, so that the user is told the actual reason and
  // not just given a code.
  const char* says;
};

// Starts from the default options and applies one change. The parameter is a plain function
// pointer, so the lambdas passed in can't capture anything.
pe_builder::Options With(void (*change)(pe_builder::Options&)) {
  pe_builder::Options o;
  change(o);
  return o;
}

TEST(PeBind, RefusesWhatItCannotBindSoundly) {
  // Each image is changed just enough to be refused. For the full section table, 93 headers of 40
  // bytes after 0x178 end at exactly 0x1000, where the first section is mapped, so the headers
  // can't grow. The image that is already bound names the module in capitals, which shows that DLL
  // names are compared without regard to case. 0x2000 is the DLL flag and 0x80 is FORCE_INTEGRITY.
  const RefusalCase cases[] = {
      {"DLL", With([](pe_builder::Options& o) { o.characteristics |= 0x2000; }), Refusal::kDll, "DLL"},
      {".NET", With([](pe_builder::Options& o) { o.comDescriptor = true; }), Refusal::kDotNet, ".NET"},
      {"x64 machine, PE32 header", With([](pe_builder::Options& o) { o.machine = 0x8664; }), Refusal::kNoModule, "PE32)"},
      {"ARM", With([](pe_builder::Options& o) { o.machine = 0x01C4; }), Refusal::kNoModule, "0x01C4"},
      {"x86 machine, PE32+ header", With([](pe_builder::Options& o) { o.pe32Plus = true; }), Refusal::kNoModule, "PE32+"},
      {"ARM64 machine, PE32 header", With([](pe_builder::Options& o) { o.machine = 0xAA64; }), Refusal::kNoModule, "ARM64 (PE32)"},
      {"ARM64EC machine", With([](pe_builder::Options& o) { o = Pe32Plus(0xA641); }), Refusal::kNoModule, "ARM64EC (PE32+)"},
      {"ARM64X: ARM64 with hybrid metadata", With([](pe_builder::Options& o) { o = Pe32Plus(0xAA64); o.loadConfig = true; o.hybridMetadata = 0x140003000; }),
       Refusal::kHybrid, "ARM64X"},
      {"ARM64EC: x64 with hybrid metadata", With([](pe_builder::Options& o) { o = Pe32Plus(0x8664); o.loadConfig = true; o.hybridMetadata = 0x140003000; }),
       Refusal::kHybrid, "ARM64EC"},
      {"CHPE: x86 with hybrid metadata", With([](pe_builder::Options& o) { o.loadConfig = true; o.hybridMetadata = 0x403000; }),
       Refusal::kHybrid, "CHPE"},
      {"section table up to the first section", With([](pe_builder::Options& o) { o.sizeOfHeaders = 0x1000; o.extraSections = 91; }),
       Refusal::kNoRoom, "room"},
      {"already bound", With([](pe_builder::Options& o) { o.imports.push_back({"QORN.DLL", {"__force_link_qorn@0"}}); }),
       Refusal::kAlreadyBound, "already"},
      {"signature demanded", With([](pe_builder::Options& o) { o.dllCharacteristics |= 0x80; }),
       Refusal::kNeedsSignature, "FORCE_INTEGRITY"},
      {"bound without name table", With([](pe_builder::Options& o) { o.bindImports = true; o.noNameTable = true; }),
       Refusal::kUnsound, "no name table"},
      {"odd alignment", With([](pe_builder::Options& o) { o.fileAlignment = 0x300; }), Refusal::kUnsound, "alignment"},
  };
  for (const RefusalCase& c : cases) {
    const auto r = BindImage(pe_builder::Build(c.options));
    EXPECT_EQ(r.refusal, c.expected) << c.name << ": " << r.message;
    EXPECT_NE(r.message.find(c.says), std::string::npos) << c.name << ": " << r.message;
    // A refusal must come without output, so that no half-bound file can be written.
    EXPECT_TRUE(r.file.empty()) << c.name;
  }
}

// Linkers that size the headers to the section table leave no room; the
// headers grow below the first section and the sections' file data moves.
TEST(PeBind, FullHeadersGrowBelowTheFirstSection) {
  // In each case less than the 40 bytes of one section header is left. The first has 16 sections,
  // so its table ends at 0x178 + 640 = 0x3F8, 8 bytes before the end of the headers at 0x400. The
  // second ends at 0x1F0 of 0x200, and the two PE32+ images at 0x3E0 of 0x400.
  const pe_builder::Options cases[] = {
      With([](pe_builder::Options& o) { o.extraSections = 14; }),
      With([](pe_builder::Options& o) { o.sizeOfHeaders = 0x200; o.extraSections = 1; }),
      With([](pe_builder::Options& o) { o.pe32Plus = true; o.machine = 0x8664; o.characteristics = 0x0022; o.extraSections = 13; }),
      With([](pe_builder::Options& o) { o = Pe32Plus(0xAA64); o.extraSections = 13; }),
  };
  for (const pe_builder::Options& o : cases) {
    const auto in = pe_builder::Build(o);
    const auto r = BindImage(in);
    ExpectSoundlyBound(in, r);
    // Compares with the input to prove that the headers really grew. Without this the case might
    // have had room after all.
    EXPECT_GT(ReadPe(r.file).image.sizeOfHeaders, ReadPe(in).image.sizeOfHeaders);
    EXPECT_TRUE(Mentions(r.notes, "headers grown")) << r.message;
  }
}

TEST(PeBind, DataAfterTheSectionTableLeavesNoRoom) {
  auto in = pe_builder::Build({});
  // Sets the last byte of the slot behind the two section headers. One nonzero byte is enough to
  // treat the slot as taken, since the new header would overwrite it.
  in[pe_builder::SectionTable(false) + 2 * 40 + 39] = 1;
  EXPECT_EQ(BindImage(in).refusal, Refusal::kNoRoom);
}

TEST(PeRead, DamagedFilesAreNoImages) {
  const auto good = pe_builder::Build({});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  // The cuts fall at different stages of reading. 64 bytes end before the PE header at 0x80, 0x150
  // ends inside the optional header, and 0x610 leaves only 16 bytes of the import section, less
  // than one descriptor.
  std::vector<Case> cases = {
      {"empty", {}},
      {"text", std::vector<std::uint8_t>(200, 'x')},
      {"MZ only", std::vector<std::uint8_t>(good.begin(), good.begin() + 64)},
      {"headers cut", std::vector<std::uint8_t>(good.begin(), good.begin() + 0x150)},
      {"imports cut", std::vector<std::uint8_t>(good.begin(), good.begin() + 0x610)},
  };
  auto bad = good;
  bad[pe_builder::kPeOffset + 1] = 'X';
  cases.push_back({"no PE signature", bad});
  bad = good;
  // Offset 0x3C of the DOS header holds the position of the PE header, here far beyond the end of
  // the file.
  pe_builder::Put32(bad, 0x3C, 0x7FFFFFF0);
  cases.push_back({"PE header far away", bad});
  bad = good;
  // 0x107 is the optional header magic of a ROM image, neither PE32 (0x10B) nor PE32+ (0x20B).
  pe_builder::Put16(bad, pe_builder::kOptionalHeader, 0x107);
  cases.push_back({"ROM image", bad});
  bad = good;
  // The image ends at 0x3000, so no section contains the RVA 0x9000.
  pe_builder::Put32(bad, pe_builder::DirOffset(false, 1), 0x9000);
  cases.push_back({"import directory outside the image", bad});
  bad = good;
  // The first DLL name points past the import section's data.
  pe_builder::Put32(bad, 0x400 + 0x200 + 12, 0x2000 + 0x1F0 + 0x100);
  // The name field now holds 0x22F0, while the import section covers only 0x2000 to 0x21FF.
  cases.push_back({"DLL name outside", bad});
  for (const Case& c : cases) {
    const auto r = ReadPe(c.bytes);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_FALSE(r.error.empty()) << c.name;
    // Whatever ReadPe can't read, BindImage must refuse as well, under one common reason.
    EXPECT_EQ(BindImage(c.bytes).refusal, Refusal::kNotPe) << c.name;
  }
  EXPECT_TRUE(ReadPe(good).ok);
}

TEST(PeRead, ImportsByOrdinalAndNameAreRead) {
  const auto r = ReadPe(pe_builder::Build({}));
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.image.imports.size(), 2u);
  EXPECT_EQ(r.image.imports[0].dll, "KERNEL32.dll");
  // Build stores a two-byte hint before each function name. The reader has to skip it and keep the
  // order of the table.
  EXPECT_EQ(Names(r.image.imports[0]), (std::vector<std::string>{"ExitProcess", "GetLastError"}));
  EXPECT_EQ(Names(r.image.imports[1]), std::vector<std::string>{"printf"});
}

TEST(PeChecksum, MatchesTheSystemsComputation) {
  // The system's own computation, on a real file and on a hand-made one.
  for (const std::wstring& file : {BinFile(L"qorn.dll"), BinFile(L"qorn-bind.exe")}) {
    DWORD header = 0, computed = 0;
    // The call returns 0 on success and gives both the checksum stored in the header and the one
    // it computed.
    ASSERT_EQ(MapFileAndCheckSumW(file.c_str(), &header, &computed), 0u);
    const std::vector<std::uint8_t> bytes = ReadBytes(file);
    const auto r = ReadPe(bytes);
    ASSERT_TRUE(r.ok);
    // Compared with the computed value, not the stored one, so the test doesn't depend on whether
    // the linker filled in the field.
    EXPECT_EQ(qornbind::PeChecksum(bytes, r.image.ChecksumOffset()), computed);
  }
}

std::wstring SystemFile(const wchar_t* name) {
  // The buffer starts as zeros, so if the call below fails the path is only a backslash and the
  // name.
  wchar_t dir[MAX_PATH] = {};
  GetSystemDirectoryW(dir, MAX_PATH);
  return std::wstring(dir) + L"\\" + name;
}

TEST(PeBindReal, ProgramsOfTheBuildAndOfThePrefix) {
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  for (const std::wstring& path : {std::wstring(self), BinFile(L"qorn-bind.exe"),
                                   SystemFile(L"cmd.exe"), SystemFile(L"reg.exe"),
                                   SystemFile(L"cscript.exe")}) {
    const auto in = ReadBytes(path);
    // An unreadable file stops the test here with its path, before it could show up as a puzzling
    // refusal.
    ASSERT_FALSE(in.empty()) << Utf8(path);
    const auto r = BindImage(in);
    ExpectSoundlyBound(in, r);
  }
}

TEST(PeBindReal, ModuleAndBoundHostAreRecognised) {
  const auto dll = ReadBytes(BinFile(L"qorn.dll"));
  // The module itself is a DLL, so it is refused for that reason.
  EXPECT_EQ(BindImage(dll).refusal, Refusal::kDll);
  const auto host = ReadPe(ReadBytes(BinFile(L"bound_host.exe")));
  ASSERT_TRUE(host.ok) << host.error;
  // The host got its import from the linker and not from BindImage, so CheckBound must recognise a
  // binding made by other means.
  const auto state = qornbind::CheckBound(host.image);
  EXPECT_TRUE(state.bound);
  // The import the linker writes for the module is the one the binder writes.
  EXPECT_EQ(state.functions, std::vector<std::string>{qornbind::ModuleExportFor(host.image.machine)});
}

}  // namespace
