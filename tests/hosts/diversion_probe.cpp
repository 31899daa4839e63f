#include "diversion_probe.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

struct Entry {
  const wchar_t* module;
  const char* function;
};

const Entry kEntries[11] = {
    {L"kernel32.dll", "LoadLibraryA"},
    {L"kernel32.dll", "LoadLibraryW"},
    {L"kernel32.dll", "LoadLibraryExA"},
    {L"kernel32.dll", "LoadLibraryExW"},
    {L"Kernelbase.dll", "LoadLibraryA"},
    {L"Kernelbase.dll", "LoadLibraryW"},
    {L"Kernelbase.dll", "LoadLibraryExA"},
    {L"Kernelbase.dll", "LoadLibraryExW"},
    {L"kernel32.dll", "WerRegisterRuntimeExceptionModule"},
    {L"kernel32.dll", "SetUnhandledExceptionFilter"},
    {L"ntdll.dll", "NtMapViewOfSection"},
};

const std::uint8_t* Lookup(const Entry& e) {
  const HMODULE module = GetModuleHandleW(e.module);
  if (module == nullptr) return nullptr;
  return reinterpret_cast<const std::uint8_t*>(GetProcAddress(module, e.function));
}

#if defined(__aarch64__)
std::uint32_t Word(const std::uint8_t* p) {
  std::uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// ldr x16, #8; br x16; and the address: the cell's address, else null.
const std::uint8_t* RelayCell(const std::uint8_t* p) {
  return Word(p) == 0x58000050 && Word(p + 4) == 0xD61F0200 ? p + 8 : nullptr;
}

// Where the entry's first instruction leads: a `b`, to the replacement or to
// a relay in a trampoline slot, or the absolute branch over four
// instructions; null when the entry starts otherwise.
const std::uint8_t* JumpDestination(const std::uint8_t* p) {
  const std::uint8_t* cell = RelayCell(p);
  if (cell == nullptr && (Word(p) & 0xFC000000) == 0x14000000) {
    const std::int64_t words = static_cast<std::int32_t>(Word(p) << 6) >> 6;
    p += words * 4;
    cell = RelayCell(p);
    if (cell == nullptr) return p;
  }
  if (cell == nullptr) return nullptr;
  const std::uint8_t* to;
  std::memcpy(&to, cell, sizeof to);
  return to;
}
#else
std::int32_t Rel32(const std::uint8_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Where the entry's first jump leads: a near jump, or a short jump to a near
// jump (the hot-patch form); null when the entry starts otherwise. On x64 the
// near jump may lead to a relay, jmp [rip+disp32], whose cell holds the
// replacement: then the cell's address.
const std::uint8_t* JumpDestination(const std::uint8_t* p) {
  if (p[0] == 0xEB) {
    p = p + 2 + static_cast<std::int8_t>(p[1]);
    if (p[0] != 0xE9) return nullptr;
  }
  if (p[0] != 0xE9) return nullptr;
  const std::uint8_t* to = p + 5 + Rel32(p + 1);
  if (sizeof(void*) == 8 && to[0] == 0xFF && to[1] == 0x25) {
    const std::uint8_t* cell = to + 6 + Rel32(to + 2);
    std::memcpy(&to, cell, sizeof to);
  }
  return to;
}
#endif

bool InsideModule(const std::uint8_t* p, HMODULE module) {
  if (module == nullptr || p == nullptr) return false;
  const auto* base = reinterpret_cast<const std::uint8_t*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  return p >= base && p < base + nt->OptionalHeader.SizeOfImage;
}

}  // namespace

std::string DivertedRows(HMODULE module) {
  std::string rows;
  for (const Entry& e : kEntries) {
    const std::uint8_t* p = Lookup(e);
    rows += p == nullptr ? '-' : InsideModule(JumpDestination(p), module) ? '1' : '0';
  }
  return rows;
}

std::string EntryCode() {
  std::string out;
  for (const Entry& e : kEntries) {
    if (!out.empty()) out += '/';
    const std::uint8_t* p = Lookup(e);
    if (p == nullptr) {
      out += "none";
      continue;
    }
    char hex[3];
    for (int i = 0; i < 8; ++i) {
      std::snprintf(hex, sizeof hex, "%02x", p[i]);
      out += hex;
    }
  }
  return out;
}
