/*
 * Reads a loaded module's export directory straight from memory and sorts its addresses into code,
 * forwarders and data. Names are first gathered by function index; the function table is then
 * walked, and indexes sharing an address are merged into one entry. Offsets are added to the
 * module's base, so the handle must be that of an image mapped by the loader.
 */
#include "export_list.h"

#include <cstring>
#include <map>

namespace {

const IMAGE_NT_HEADERS* Headers(HMODULE module) {
  const auto* base = reinterpret_cast<const BYTE*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  return reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
}

bool InExecutableSection(const IMAGE_NT_HEADERS* nt, DWORD rva) {
  const IMAGE_SECTION_HEADER* s = IMAGE_FIRST_SECTION(nt);
  for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++s) {
    // Some images leave VirtualSize at zero; the raw size then stands in.
    const DWORD size = s->Misc.VirtualSize != 0 ? s->Misc.VirtualSize : s->SizeOfRawData;
    if (rva >= s->VirtualAddress && rva - s->VirtualAddress < size) {
      return (s->Characteristics & IMAGE_SCN_MEM_EXECUTE) != 0;
    }
  }
  // An address in no section, such as one in the headers, counts as not executable.
  return false;
}

}  // namespace

std::vector<ExportEntry> ListExports(HMODULE module, std::size_t& exportCount) {
  std::vector<ExportEntry> out;
  exportCount = 0;
  const auto* base = reinterpret_cast<const BYTE*>(module);
  const IMAGE_NT_HEADERS* nt = Headers(module);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  if (dir.VirtualAddress == 0 || dir.Size == 0) return out;
  const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
  const auto* functions = reinterpret_cast<const DWORD*>(base + exports->AddressOfFunctions);
  const auto* names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
  const auto* ordinals = reinterpret_cast<const WORD*>(base + exports->AddressOfNameOrdinals);

  std::map<DWORD, std::string> firstName;
  std::map<DWORD, int> nameCount;
  for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
    const DWORD index = ordinals[i];
    if (index >= exports->NumberOfFunctions) continue;
    ++nameCount[index];
    if (!firstName.count(index)) {
      firstName[index] = reinterpret_cast<const char*>(base + names[i]);
    }
  }
  // Holds positions in out, not pointers, because the vector moves its elements as it grows.
  std::map<DWORD, std::size_t> byRva;
  for (DWORD index = 0; index < exports->NumberOfFunctions; ++index) {
    const DWORD rva = functions[index];
    // A zero address is a gap in the ordinal range.
    if (rva == 0) continue;
    ++exportCount;
    auto named = firstName.find(index);
    const std::string name = named != firstName.end()
                                 ? named->second
                                 : "#" + std::to_string(index + exports->Base);
    // A nameless export counts once, for its ordinal.
    const int count = nameCount.count(index) ? nameCount[index] : 1;
    auto seen = byRva.find(rva);
    if (seen != byRva.end()) {
      ExportEntry& e = out[seen->second];
      e.names += count;
      // A real name replaces an ordinal placeholder from an earlier index.
      if (e.name[0] == '#' && name[0] != '#') e.name = name;
      continue;
    }
    ExportEntry e;
    e.name = name;
    e.rva = rva;
    e.names = count;
    // Tested before the section, or forwarder strings in a read-only section would be marked as
    // data.
    if (rva >= dir.VirtualAddress && rva - dir.VirtualAddress < dir.Size) {
      e.kind = ExportKind::Forwarder;
    } else if (!InExecutableSection(nt, rva)) {
      e.kind = ExportKind::Data;
    }
    byRva[rva] = out.size();
    out.push_back(e);
  }
  return out;
}

bool IsWineBuiltin(HMODULE module) {
  static const char kMark[] = "Wine builtin DLL";
  // The mark sits right behind the 64-byte DOS header and is compared without its terminator.
  return std::memcmp(reinterpret_cast<const BYTE*>(module) + 0x40, kMark, sizeof kMark - 1) == 0;
}
