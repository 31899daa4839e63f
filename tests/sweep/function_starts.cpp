#include "function_starts.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#if defined(_WIN64) && !defined(__aarch64__)
#include "intercept/x64/decode.h"
#endif

FunctionExtents::FunctionExtents(HMODULE module) {
#ifdef _WIN64
  const auto* base = reinterpret_cast<const BYTE*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXCEPTION];
  if (dir.VirtualAddress == 0) return;
  const auto* words = reinterpret_cast<const DWORD*>(base + dir.VirtualAddress);
#if defined(__aarch64__)
  // Begin and unwind word: the length packed into the word (flag 1 or 2),
  // or in the first word of the .xdata record it names (flag 0). A packed
  // fragment (flag 2), and a record whose codes begin with end_c, continue
  // a function whose prologue lies elsewhere.
  for (std::size_t i = 0; i + 1 < dir.Size / 4; i += 2) {
    const DWORD unwind = words[i + 1];
    const DWORD flag = unwind & 3;
    DWORD length = 0;
    bool start = flag == 1;
    if (flag == 1 || flag == 2) length = ((unwind >> 2) & 0x7FF) * 4;
    if (flag == 0) {
      const auto* x = reinterpret_cast<const DWORD*>(base + unwind);
      length = (x[0] & 0x3FFFF) * 4;
      DWORD epilogs = (x[0] >> 22) & 0x1F, codeWords = (x[0] >> 27) & 0x1F;
      std::size_t at = 1;
      if (epilogs == 0 && codeWords == 0) {
        epilogs = x[1] & 0xFFFF;
        codeWords = (x[1] >> 16) & 0xFF;
        at = 2;
      }
      const bool single = (x[0] >> 21) & 1;  // E: the epilog count is an index, no scopes follow
      if (!single) at += epilogs;
      const auto* codes = reinterpret_cast<const BYTE*>(x + at);
      start = codeWords == 0 || codes[0] != 0xE5;
    }
    list.push_back({words[i], words[i] + length, start});
  }
#else
  // Begin, end and unwind data; a chained entry's UNWIND_INFO has flag
  // UNW_FLAG_CHAININFO (an odd unwind address points at another entry).
  for (std::size_t i = 0; i + 2 < dir.Size / 4; i += 3) {
    const DWORD unwind = words[i + 2];
    bool start = (unwind & 1) == 0;
    if (start) start = ((base[unwind] >> 3) & UNW_FLAG_CHAININFO) == 0;
    list.push_back({words[i], words[i + 1], start});
  }
#endif
#else
  (void)module;
#endif
}

const FunctionExtent* FunctionExtents::Holding(DWORD rva) const {
  // Sorted by start; the last one starting at or before rva.
  auto it = std::upper_bound(list.begin(), list.end(), rva,
                             [](DWORD r, const FunctionExtent& f) { return r < f.begin; });
  if (it == list.begin()) return nullptr;
  --it;
  return rva < it->end ? &*it : nullptr;
}

bool FunctionExtents::Within(DWORD from, DWORD to, const FunctionExtent* own) const {
  if (own != nullptr) {
    // A chained entry or fragment right after `own` is more of the same function.
    DWORD end = own->end;
    for (auto it = list.begin() + (own - list.data()) + 1; it != list.end() && !it->start && it->begin == end; ++it) {
      end = it->end;
    }
    return own->begin <= from && to <= end;
  }
  // The extents do not overlap: only the last one starting at or before
  // `from` and the first one after it can meet [from, to).
  auto it = std::upper_bound(list.begin(), list.end(), from,
                             [](DWORD r, const FunctionExtent& f) { return r < f.begin; });
  if (it != list.end() && it->begin < to) return false;
  return it == list.begin() || std::prev(it)->end <= from;
}

FunctionStarts ListFunctionStarts(HMODULE module, const FunctionExtents& table) {
  FunctionStarts out;
  (void)module;
  out.tableEntries = table.list.size();
  char name[32];
  DWORD last = 0;
  for (const FunctionExtent& f : table.list) {
    if (!f.start || (f.begin == last && !out.starts.empty())) {
      ++out.continuations;
      continue;
    }
    std::snprintf(name, sizeof name, "fn_%lx", static_cast<unsigned long>(f.begin));
    ExportEntry e;
    e.name = name;
    e.rva = f.begin;
    e.names = 1;
    out.starts.push_back(e);
    last = f.begin;
  }
  return out;
}

BranchTargets ListBranchTargets(HMODULE module, const FunctionExtents& table) {
  BranchTargets out;
#ifdef _WIN64
  const auto base = reinterpret_cast<std::uintptr_t>(module);
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> found;  // target, source
  for (const FunctionExtent& f : table.list) {
    const auto* code = reinterpret_cast<const std::uint8_t*>(base + f.begin);
    const std::size_t size = f.end > f.begin ? f.end - f.begin : 0;
#if defined(__aarch64__)
    for (std::size_t at = 0; at + 4 <= size; at += 4) {
      std::uint32_t w;
      std::memcpy(&w, code + at, 4);
      std::int64_t offset;
      if ((w & 0x7C000000u) == 0x14000000u) {  // b, bl
        offset = static_cast<std::int64_t>(static_cast<std::int32_t>(w << 6) >> 6) * 4;
      } else if ((w & 0xFF000010u) == 0x54000000u || (w & 0x7E000000u) == 0x34000000u) {  // b.cond, cbz, cbnz
        offset = static_cast<std::int64_t>(static_cast<std::int32_t>(w << 8) >> 13) * 4;
      } else if ((w & 0x7E000000u) == 0x36000000u) {  // tbz, tbnz
        offset = static_cast<std::int64_t>(static_cast<std::int32_t>(w << 13) >> 18) * 4;
      } else {
        continue;
      }
      const std::uintptr_t from = base + f.begin + at;
      found.push_back({from + static_cast<std::uintptr_t>(offset), from});
    }
#else
    // Up to the first instruction the library's decoder does not know: past
    // it the decoding would be a guess.
    for (std::size_t at = 0; at < size;) {
      const intercept::x64::Instruction ins =
          intercept::x64::DecodeInstruction(std::span<const std::uint8_t>(code + at, std::min<std::size_t>(15, size - at)));
      if (ins.kind == intercept::InstructionKind::Unknown || ins.length == 0) break;
      const std::uintptr_t from = base + f.begin + at;
      if (intercept::IsRelativeBranch(ins.kind)) {
        found.push_back({from + ins.length + static_cast<std::uintptr_t>(std::int64_t{ins.displacement}), from});
      }
      at += ins.length;
    }
#endif
  }
  std::sort(found.begin(), found.end());
  out.targets.reserve(found.size());
  out.sources.reserve(found.size());
  for (const auto& [target, source] : found) {
    out.targets.push_back(target);
    out.sources.push_back(source);
  }
#else
  (void)module, (void)table;
#endif
  return out;
}

std::size_t BranchTargets::Into(std::uintptr_t from, std::uintptr_t to) const {
  std::size_t n = 0;
  for (auto it = std::upper_bound(targets.begin(), targets.end(), from); it != targets.end() && *it < to; ++it) {
    const std::uintptr_t source = sources[static_cast<std::size_t>(it - targets.begin())];
    if (source < from || source >= to) ++n;
  }
  return n;
}
