#pragma once
// Reads the headers, sections and import table of a PE32 or PE32+ file held
// as bytes. No platform header: the reader builds natively and is fuzzed, and
// it never trusts an offset, size or count of the file before checking it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qornbind {

constexpr std::uint16_t kMachineI386 = 0x014C;
constexpr std::uint16_t kMachineAmd64 = 0x8664;
constexpr std::uint16_t kMachineArm64 = 0xAA64;
// Machines of hybrid code, named when a file says them outright.
constexpr std::uint16_t kMachineChpeX86 = 0x3A64;
constexpr std::uint16_t kMachineArm64Ec = 0xA641;
constexpr std::uint16_t kMachineArm64X = 0xA64E;
constexpr std::uint16_t kMagicPe32 = 0x010B;
constexpr std::uint16_t kMagicPe32Plus = 0x020B;
constexpr std::uint16_t kFileDll = 0x2000;
constexpr std::uint16_t kDllForceIntegrity = 0x0080;

// Data directory slots the binder reads or changes.
constexpr std::size_t kDirImport = 1;
constexpr std::size_t kDirSecurity = 4;
constexpr std::size_t kDirDebug = 6;
constexpr std::size_t kDirLoadConfig = 10;
constexpr std::size_t kDirBoundImport = 11;
constexpr std::size_t kDirComDescriptor = 14;
constexpr std::size_t kDirCount = 16;

constexpr std::size_t kSectionHeaderSize = 40;
constexpr std::size_t kImportDescriptorSize = 20;
constexpr std::size_t kDebugEntrySize = 28;
// Where the load configuration keeps the address of the metadata of hybrid
// code (ARM64X, ARM64EC, x86 compiled for ARM64): a pointer-sized field.
constexpr std::size_t kLoadConfigHybridField32 = 124;
constexpr std::size_t kLoadConfigHybridField64 = 200;

// Bounds that keep a hostile file from making the reader walk for ever.
constexpr std::size_t kMaxImportDescriptors = 4096;
constexpr std::size_t kMaxThunksPerImport = 65536;
constexpr std::size_t kMaxImportedNames = 1 << 20;
constexpr std::size_t kMaxNameBytes = 4096;

struct DataDirectory {
  std::uint32_t rva = 0;  // a file offset for the security directory
  std::uint32_t size = 0;
};

struct Section {
  std::array<std::uint8_t, 8> name{};
  std::uint32_t virtualSize = 0;
  std::uint32_t virtualAddress = 0;
  std::uint32_t rawSize = 0;
  std::uint32_t rawOffset = 0;
  std::uint32_t characteristics = 0;
};

struct ImportDescriptor {
  std::uint32_t originalFirstThunk = 0;  // the name table (ILT); 0 in old images
  std::uint32_t timeDateStamp = 0;       // non-zero: bound
  std::uint32_t forwarderChain = 0;
  std::uint32_t nameRva = 0;
  std::uint32_t firstThunk = 0;  // the address table (IAT)
  std::string dll;
  // Imported names as written; an import by ordinal as "#<number>".
  std::vector<std::string> functions;
};

struct PeImage {
  std::uint16_t machine = 0;
  std::uint16_t magic = 0;
  std::uint16_t characteristics = 0;
  std::uint16_t dllCharacteristics = 0;
  std::uint32_t peOffset = 0;
  std::uint32_t optionalHeaderOffset = 0;
  std::uint16_t optionalHeaderSize = 0;
  std::uint32_t sectionTableOffset = 0;
  std::uint32_t sectionAlignment = 0;
  std::uint32_t fileAlignment = 0;
  std::uint32_t sizeOfImage = 0;
  std::uint32_t sizeOfHeaders = 0;
  std::uint32_t checksum = 0;
  std::uint32_t dirCount = 0;  // NumberOfRvaAndSizes, at most kDirCount
  std::uint32_t dirOffset = 0;  // file offset of the first data directory
  std::array<DataDirectory, kDirCount> dirs{};
  std::vector<Section> sections;
  std::vector<ImportDescriptor> imports;
  // Some import data lies in the header space after the section table.
  bool importDataInHeaders = false;
  // The load configuration names hybrid metadata: the image holds code of a
  // second instruction set beside (or instead of) its machine's.
  bool hybrid = false;

  bool Is64() const { return magic == kMagicPe32Plus; }
  std::uint32_t ChecksumOffset() const { return optionalHeaderOffset + 64; }
};

struct ReadResult {
  bool ok = false;
  std::string error;  // why the file is no PE image the reader can use
  PeImage image;
};

// Headers, sections and the import table. The import table must be whole:
// a descriptor, name or thunk outside the file's data is an error.
ReadResult ReadPe(std::span<const std::uint8_t> file);

// Where the bytes [rva, rva + length) lie in the file, when they lie wholly
// in the headers or in one section's raw data.
std::optional<std::size_t> RvaToOffset(const PeImage& image, std::size_t fileSize,
                                       std::uint32_t rva, std::size_t length);

// The image checksum as the system computes it: 16-bit sums of the file,
// the checksum field itself counted as zero, plus the file's length.
std::uint32_t PeChecksum(std::span<const std::uint8_t> file, std::size_t checksumOffset);

// ASCII-only case folding, the way DLL names compare.
bool SameDllName(const std::string& a, const std::string& b);

}  // namespace qornbind
