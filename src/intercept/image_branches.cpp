// The shell of branch_in.h: the code around a target in its image, and the
// function starts the image's function table gives there.
#include <cstring>

#include "intercept/branch_in.h"
#include "intercept/code_memory.h"

namespace intercept {
namespace {

#if defined(_WIN64)
// Function starts this far on either side of the target are decoded: the
// code of its own source file, where such branches come from (see the
// measure in docs/interception.md).
constexpr std::uintptr_t kScanReach = 16 * 1024;
constexpr std::size_t kMaxStarts = 1024;

// Every byte of [begin, end) committed and readable.
bool Readable(std::uintptr_t begin, std::uintptr_t end) {
  while (begin < end) {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(reinterpret_cast<LPCVOID>(begin), &info, sizeof info) == 0) return false;
    const DWORD readable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                           PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    if (info.State != MEM_COMMIT || (info.Protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0 ||
        (info.Protect & readable) == 0) {
      return false;
    }
    begin = reinterpret_cast<std::uintptr_t>(info.BaseAddress) + info.RegionSize;
  }
  return true;
}

template <typename T>
bool Read(std::uintptr_t at, T& out) {
  return ReadCode(at, reinterpret_cast<std::uint8_t*>(&out), sizeof out);
}

// The image's function table and the executable section that holds
// `target`, both readable; false when there is none.
bool FindTable(std::uintptr_t target, std::uintptr_t& base, const RUNTIME_FUNCTION*& table,
               std::size_t& count, std::uintptr_t& sectionBegin, std::uintptr_t& sectionEnd) {
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(reinterpret_cast<LPCVOID>(target), &info, sizeof info) == 0 || info.Type != MEM_IMAGE) {
    return false;
  }
  base = reinterpret_cast<std::uintptr_t>(info.AllocationBase);
  IMAGE_DOS_HEADER dos;
  IMAGE_NT_HEADERS nt;
  if (!Read(base, dos) || dos.e_magic != IMAGE_DOS_SIGNATURE) return false;
  const std::uintptr_t ntAt = base + static_cast<std::uintptr_t>(dos.e_lfanew);
  if (!Read(ntAt, nt) || nt.Signature != IMAGE_NT_SIGNATURE ||
      nt.OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_EXCEPTION) {
    return false;
  }
  const IMAGE_DATA_DIRECTORY dir = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXCEPTION];
  count = dir.Size / sizeof(RUNTIME_FUNCTION);
  const std::uintptr_t tableAt = base + dir.VirtualAddress;
  if (dir.VirtualAddress == 0 || count == 0 || !Readable(tableAt, tableAt + count * sizeof(RUNTIME_FUNCTION))) {
    return false;
  }
  table = reinterpret_cast<const RUNTIME_FUNCTION*>(tableAt);
  const std::uintptr_t rva = target - base;
  std::uintptr_t sectionAt = ntAt + offsetof(IMAGE_NT_HEADERS, OptionalHeader) + nt.FileHeader.SizeOfOptionalHeader;
  for (WORD i = 0; i < nt.FileHeader.NumberOfSections; ++i, sectionAt += sizeof(IMAGE_SECTION_HEADER)) {
    IMAGE_SECTION_HEADER section;
    if (!Read(sectionAt, section)) return false;
    const std::uintptr_t size = section.Misc.VirtualSize != 0 ? section.Misc.VirtualSize : section.SizeOfRawData;
    if (rva < section.VirtualAddress || rva - section.VirtualAddress >= size) continue;
    if ((section.Characteristics & IMAGE_SCN_MEM_EXECUTE) == 0) return false;
    sectionBegin = base + section.VirtualAddress;
    sectionEnd = sectionBegin + size;
    return true;
  }
  return false;
}
#endif

}  // namespace

std::size_t BranchedIntoFromImage(const NativePlan& plan) {
#if defined(_WIN64)
  const bool several = plan.form == PatchForm::SeveralInstructions || plan.form == PatchForm::ShortFunction ||
                       (plan.form == PatchForm::Plain && plan.movedCount > 1);
  if (!several) return 0;
  std::uintptr_t base = 0, sectionBegin = 0, sectionEnd = 0;
  const RUNTIME_FUNCTION* table = nullptr;
  std::size_t count = 0;
  if (!FindTable(plan.target, base, table, count, sectionBegin, sectionEnd)) return 0;
  const std::uintptr_t begin = plan.target - sectionBegin > kScanReach ? plan.target - kScanReach : sectionBegin;
  const std::uintptr_t end = sectionEnd - plan.target > kScanReach ? plan.target + kScanReach : sectionEnd;
  if (!Readable(begin, end)) return 0;
  // The first function starting in the window, by the table's order.
  std::size_t low = 0, high = count;
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (base + table[mid].BeginAddress < begin) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  std::uintptr_t starts[kMaxStarts];
  std::size_t startCount = 0;
  for (std::size_t i = low; i < count && startCount < kMaxStarts; ++i) {
    const std::uintptr_t start = base + table[i].BeginAddress;
    if (start >= end) break;
    if (startCount == 0 || start > starts[startCount - 1]) starts[startCount++] = start;
  }
  const CodeViewOf<std::uintptr_t> code{
      begin, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(begin), end - begin)};
  const std::size_t skip = plan.movedLength > plan.ChangedEnd() - plan.target ? plan.movedLength
                                                                              : plan.ChangedEnd() - plan.target;
  return BranchedInto<std::uintptr_t>(code, std::span<const std::uintptr_t>(starts, startCount), plan.target,
                                      skip, plan.ChangedEnd() - plan.target, arch::ScanStep);
#else
  (void)plan;
  return 0;
#endif
}

}  // namespace intercept
