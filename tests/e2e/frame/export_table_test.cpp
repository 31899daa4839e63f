// The export table of the built qorn.dll, read from the file.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "support/host_process.h"

namespace {

// The headers that matter here, read for either architecture: the optional
// header, and with it the place of the data directories, differs in size.
class PeFile {
 public:
  // A file that can't be opened leaves bytes_ empty, which Valid() reports as false.
  explicit PeFile(const std::wstring& path) {
    std::ifstream in(path.c_str(), std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Must hold before the other accessors are used: Machine(), Directory() and At() dereference
  // Nt() without a null check.
  bool Valid() const { return bytes_.size() > 0x400 && Nt() != nullptr; }

  // The 32-bit type serves for both architectures as far as the signature, the file header and the
  // optional header's Magic, which lie at the same offsets in each. Fields further on need the
  // check in Directory().
  const IMAGE_NT_HEADERS32* Nt() const {
    if (bytes_.size() < sizeof(IMAGE_DOS_HEADER)) return nullptr;
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(bytes_.data());
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) return nullptr;
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(bytes_.data() + dos->e_lfanew);
    return nt->Signature == IMAGE_NT_SIGNATURE ? nt : nullptr;
  }
  WORD Machine() const { return Nt()->FileHeader.Machine; }
  const IMAGE_DATA_DIRECTORY& Directory(int index) const {
    // The directories start 96 bytes into the 32-bit optional header and 112 bytes into the 64-bit
    // one, so the wrong type would read other fields. The returned reference points into bytes_
    // and lives as long as this object.
    if (Nt()->OptionalHeader.Magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
      return reinterpret_cast<const IMAGE_NT_HEADERS64*>(Nt())->OptionalHeader.DataDirectory[index];
    }
    return Nt()->OptionalHeader.DataDirectory[index];
  }

  // The file bytes at a relative virtual address, or null.
  const char* At(DWORD rva) const {
    const IMAGE_NT_HEADERS32* nt = Nt();
    // The macro steps over the optional header by the size recorded in the file header, so it
    // finds the section table of a 64-bit image through the 32-bit type too.
    const auto* section = IMAGE_FIRST_SECTION(nt);
    for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
      // Only the part of a section stored in the file counts. For a section at address 0x3000 with
      // raw data at 0x1800, address 0x3010 maps to file offset 0x1810.
      if (rva >= section->VirtualAddress && rva < section->VirtualAddress + section->SizeOfRawData) {
        const DWORD offset = section->PointerToRawData + (rva - section->VirtualAddress);
        return offset < bytes_.size() ? bytes_.data() + offset : nullptr;
      }
    }
    return nullptr;
  }

 private:
  std::vector<char> bytes_;
};

// The module beside the test is built for the test's own architecture. Only
// the first name differs: the 32-bit one carries stdcall's decoration.
#if defined(__aarch64__)
constexpr WORD kMachine = IMAGE_FILE_MACHINE_ARM64;
constexpr char kForceLinkExport[] = "_force_link_qorn";
#elif defined(_WIN64)
constexpr WORD kMachine = IMAGE_FILE_MACHINE_AMD64;
constexpr char kForceLinkExport[] = "_force_link_qorn";
#else
constexpr WORD kMachine = IMAGE_FILE_MACHINE_I386;
// On x86, stdcall puts an underscore before the name and the size of the arguments after it, here
// @0 for none.
constexpr char kForceLinkExport[] = "__force_link_qorn@0";
#endif

TEST(ModuleExportTable, EightExportsByNameWithOrdinalsOneToEight) {
  PeFile pe(BinFile(L"qorn.dll"));
  ASSERT_TRUE(pe.Valid());
  EXPECT_EQ(pe.Machine(), kMachine);
  const IMAGE_DATA_DIRECTORY& dir = pe.Directory(IMAGE_DIRECTORY_ENTRY_EXPORT);
  const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(pe.At(dir.VirtualAddress));
  ASSERT_NE(exports, nullptr);

  EXPECT_STREQ(pe.At(exports->Name), "qorn.dll");
  EXPECT_EQ(exports->Base, 1u);
  EXPECT_EQ(exports->NumberOfFunctions, 8u);
  ASSERT_EQ(exports->NumberOfNames, 8u);

  // Names and name ordinals run in parallel: entry i of the second holds the index into the
  // function table for name i, without the ordinal base added.
  const auto* names = reinterpret_cast<const DWORD*>(pe.At(exports->AddressOfNames));
  const auto* ordinals = reinterpret_cast<const WORD*>(pe.At(exports->AddressOfNameOrdinals));
  const auto* functions = reinterpret_cast<const DWORD*>(pe.At(exports->AddressOfFunctions));
  std::map<std::string, DWORD> byName;
  for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
    const DWORD index = ordinals[i];
    ASSERT_LT(index, exports->NumberOfFunctions);
    const DWORD rva = functions[index];
    // An address inside the export directory itself denotes a forwarder string such as
    // "other.Function" instead of code.
    EXPECT_FALSE(rva >= dir.VirtualAddress && rva < dir.VirtualAddress + dir.Size)
        << pe.At(names[i]) << " is code, not a forwarder";
    // With base 1, index 7 becomes ordinal 8.
    byName[pe.At(names[i])] = exports->Base + index;
  }

  const std::map<std::string, DWORD> expected = {
      {kForceLinkExport, 1},
      {"_qorn_RegisterWERHandler", 2},
      {"_qorn_RemoveDllFilterProtectDetour", 3},
      {"_qorn_RemoveRuntimeProtectDetour", 4},
      {"_qorn_RuntimeProtect", 5},
      {"_qorn_SuspendRuntimeProtect", 6},
      {"_qorn_UnRegisterWERHandler", 7},
      {"onTamskTerm", 8},
  };
  // Comparing whole maps catches a missing, an extra and a renumbered export alike.
  EXPECT_EQ(byName, expected);
}

}  // namespace
