// Entry code of the forms real functions have that the export sweep may not
// meet, built by hand: each is attached, called while diverted and detached,
// or must be refused for its stated reason with its bytes untouched.
#include <windows.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "intercept/diagnosis.h"
#include "intercept/intercept.h"
#include "one_step_transaction.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

[[maybe_unused]] Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Le32(std::uintptr_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

// rel32 of an instruction ending at `next` to `to`.
[[maybe_unused]] Bytes Rel32(std::uintptr_t next, std::uintptr_t to) { return Le32(to - next); }

// AArch64 instructions, one word each, in memory order.
[[maybe_unused]] Bytes Words(std::initializer_list<std::uint32_t> words) {
  Bytes out;
  for (std::uint32_t w : words) {
    const Bytes b = Le32(w);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// Two pages of int3 (AArch64: udf #0), execute-read like a module's code
// section.
class Code {
 public:
  Code() {
    base_ = static_cast<std::uint8_t*>(
        VirtualAlloc(nullptr, kSize, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE));
#if defined(__aarch64__)
    std::memset(base_, 0x00, kSize);
#else
    std::memset(base_, 0xCC, kSize);
#endif
    DWORD old;
    VirtualProtect(base_, kSize, PAGE_EXECUTE_READ, &old);
  }
  ~Code() { VirtualFree(base_, 0, MEM_RELEASE); }
  std::uintptr_t At(std::size_t offset) const { return reinterpret_cast<std::uintptr_t>(base_ + offset); }
  void Put(std::size_t offset, const Bytes& bytes) {
    DWORD old;
    VirtualProtect(base_, kSize, PAGE_EXECUTE_READWRITE, &old);
    std::memcpy(base_ + offset, bytes.data(), bytes.size());
    VirtualProtect(base_, kSize, old, &old);
    FlushInstructionCache(GetCurrentProcess(), base_ + offset, bytes.size());
  }
  Bytes Read(std::size_t offset, std::size_t length) const {
    return Bytes(base_ + offset, base_ + offset + length);
  }
  static constexpr std::size_t kSize = 2 * 4096;

 private:
  std::uint8_t* base_ = nullptr;
};

PVOID real = nullptr;
int calls = 0;
#ifdef _WIN64
using Fn = int (*)(int);
int Counting(int x) {
  ++calls;
  return reinterpret_cast<Fn>(real)(x);
}
#else
using Fn = int(__cdecl*)(int);
using FastFn = int(__fastcall*)(int);
int __cdecl Counting(int x) {
  ++calls;
  return reinterpret_cast<Fn>(real)(x);
}
int __fastcall CountingFast(int x) {
  ++calls;
  return reinterpret_cast<FastFn>(real)(x);
}
#endif

LONG Transact(bool attach, PVOID replacement) { return ::Transact(attach, &real, replacement); }

constexpr std::size_t kEntry = 0x100;
[[maybe_unused]] constexpr std::size_t kHelper = 0x800;  // returns 7
[[maybe_unused]] constexpr std::size_t kData = 0x900;  // a jump table or a constant

struct PrologueCase {
  const char* name;
  std::function<void(Code&)> build;  // writes the entry at kEntry
  bool fastcall;                     // x86: the argument in ecx
  intercept::Refusal refusal;        // None: it must attach in the plain form
  int args[3];
  int results[3];
  std::size_t keep;  // bytes after the entry that must never change (a table)
};

// The form an entry that is not refused must take here: the code lies where
// a trampoline slot is within reach.
#if defined(__aarch64__)
constexpr intercept::AttachOutcome kAttachedForm = intercept::AttachOutcome::OneInstruction;
constexpr std::uint32_t kRet = 0xD65F03C0;
#else
constexpr intercept::AttachOutcome kAttachedForm = intercept::AttachOutcome::Plain;
#endif

const PrologueCase kCases[] = {
#if defined(__aarch64__)
    // adr x1, <constant>; ldr w1, [x1]; add w0, w0, w1; ret: the address
    // computed in the trampoline must be the constant's.
    {"PC-relative address of a constant",
     [](Code& c) {
       c.Put(kData, Le32(1000));
       c.Put(kEntry, Words({0x10004001, 0xB9400021, 0x0B010000, kRet}));
     },
     false, intercept::Refusal::None, {1, 2, -1000}, {1001, 1002, 0}, 0},
    // ldr w1, <constant>; add w0, w0, w1; ret
    {"literal load",
     [](Code& c) {
       c.Put(kData, Le32(1000));
       c.Put(kEntry, Words({0x18004001, 0x0B010000, kRet}));
     },
     false, intercept::Refusal::None, {1, 2, -1000}, {1001, 1002, 0}, 0},
    // cbz w0, <before the entry: mov w0, #55; ret>; add w0, w0, #7; ret
    {"compare and branch backwards out of the entry",
     [](Code& c) {
       c.Put(kEntry - 16, Words({0x528006E0, kRet}));
       c.Put(kEntry, Words({0x34FFFF80, 0x11001C00, kRet}));
     },
     false, intercept::Refusal::None, {0, 3, -5}, {55, 10, 2}, 0},
    // add w0, w0, #1; cmp w0, #256; b.lt <the add>; ret: the loop comes back
    // to the instruction the patch replaces.
    {"conditional branch back to the entry",
     [](Code& c) { c.Put(kEntry, Words({0x11000400, 0x7104001F, 0x54FFFFCB, kRet})); },
     false, intercept::Refusal::BranchIntoMovedBytes, {100, 7, 300}, {256, 256, 301}, 16},
#elif !defined(_WIN64)
    // xor eax, eax; add eax, [esp+4]; cmp eax, 256; jl <the add>; ret: the
    // loop comes back into the bytes the jump replaces.
    {"short backward jump into the first five bytes",
     [](Code& c) {
       c.Put(kEntry, {0x31, 0xC0, 0x03, 0x44, 0x24, 0x04, 0x3D, 0x00, 0x01, 0x00, 0x00, 0x7C, 0xF5,
                      0xC3});
     },
     false, intercept::Refusal::BranchIntoMovedBytes, {100, 7, 300}, {300, 259, 300}, 14},
    // The same loop through a near jump.
    {"near backward jump into the first five bytes",
     [](Code& c) {
       c.Put(kEntry, {0x31, 0xC0, 0x03, 0x44, 0x24, 0x04, 0x3D, 0x00, 0x01, 0x00, 0x00, 0x0F, 0x8C,
                      0xF1, 0xFF, 0xFF, 0xFF, 0xC3});
     },
     false, intercept::Refusal::BranchIntoMovedBytes, {100, 7, 300}, {300, 259, 300}, 18},
    // call <returns 7>; add eax, [esp+4]; ret
    {"call at the entry",
     [](Code& c) {
       c.Put(kHelper, {0xB8, 0x07, 0x00, 0x00, 0x00, 0xC3});
       c.Put(kEntry, Cat({{0xE8}, Rel32(c.At(kEntry) + 5, c.At(kHelper)), {0x03, 0x44, 0x24, 0x04, 0xC3}}));
     },
     false, intercept::Refusal::None, {1, 2, -7}, {8, 9, 0}, 0},
    // test ecx, ecx; je <before the entry>; lea eax, [ecx+5]; ret
    {"short conditional jump backwards out of the entry",
     [](Code& c) {
       c.Put(kEntry - 16, {0xB8, 0x37, 0x00, 0x00, 0x00, 0xC3});
       c.Put(kEntry, {0x85, 0xC9, 0x74, 0xEC, 0x8D, 0x41, 0x05, 0xC3});
     },
     true, intercept::Refusal::None, {0, 3, -5}, {55, 8, 0}, 0},
    // mov eax, [esp+4]; jmp [table + eax*4]; the table right behind it.
    {"jump table right after a short function",
     [](Code& c) {
       const std::uintptr_t table = c.At(kEntry + 11);
       c.Put(kEntry, Cat({{0x8B, 0x44, 0x24, 0x04, 0xFF, 0x24, 0x85}, Le32(table),
                          Le32(c.At(0x400)), Le32(c.At(0x410)), Le32(c.At(0x420))}));
       c.Put(0x400, {0xB8, 0x0A, 0x00, 0x00, 0x00, 0xC3});
       c.Put(0x410, {0xB8, 0x14, 0x00, 0x00, 0x00, 0xC3});
       c.Put(0x420, {0xB8, 0x1E, 0x00, 0x00, 0x00, 0xC3});
     },
     false, intercept::Refusal::None, {0, 1, 2}, {10, 20, 30}, 23},
    // jmp [table + ecx*4] is the whole function.
    {"jump table right after a single indirect jump",
     [](Code& c) {
       const std::uintptr_t table = c.At(kEntry + 7);
       c.Put(kEntry, Cat({{0xFF, 0x24, 0x8D}, Le32(table), Le32(c.At(0x400)), Le32(c.At(0x410)),
                          Le32(c.At(0x420))}));
       c.Put(0x400, {0xB8, 0x0A, 0x00, 0x00, 0x00, 0xC3});
       c.Put(0x410, {0xB8, 0x14, 0x00, 0x00, 0x00, 0xC3});
       c.Put(0x420, {0xB8, 0x1E, 0x00, 0x00, 0x00, 0xC3});
     },
     true, intercept::Refusal::None, {2, 1, 0}, {30, 20, 10}, 19},
    // mov eax, ecx; ret; then a table: four bytes of it would be overwritten.
    {"jump table right after a function shorter than the jump",
     [](Code& c) {
       c.Put(kEntry, Cat({{0x8B, 0xC1, 0xC3}, Le32(c.At(0x400)), Le32(c.At(0x410))}));
     },
     true, intercept::Refusal::TooShort, {1, 2, 3}, {1, 2, 3}, 11},
#else
    // mov eax, [rip+d]; add eax, ecx; ret: the load must reach the same cell
    // from the trampoline.
    {"RIP-relative load",
     [](Code& c) {
       c.Put(kData, Le32(1000));
       c.Put(kEntry, Cat({{0x8B, 0x05}, Rel32(c.At(kEntry) + 6, c.At(kData)), {0x01, 0xC8, 0xC3}}));
     },
     false, intercept::Refusal::None, {1, 2, -1000}, {1001, 1002, 0}, 0},
    // lea rax, [rip+d]; mov eax, [rax+rcx*4]; ret
    {"RIP-relative address of a table",
     [](Code& c) {
       c.Put(kData, Cat({Le32(11), Le32(22), Le32(33)}));
       c.Put(kEntry, Cat({{0x48, 0x8D, 0x05}, Rel32(c.At(kEntry) + 7, c.At(kData)),
                          {0x8B, 0x04, 0x88, 0xC3}}));
     },
     false, intercept::Refusal::None, {0, 1, 2}, {11, 22, 33}, 0},
    // xor eax, eax; add eax, ecx; cmp eax, 256; jl <the add>; ret
    {"short backward jump into the first five bytes",
     [](Code& c) {
       c.Put(kEntry, {0x31, 0xC0, 0x01, 0xC8, 0x66, 0x90, 0x3D, 0x00, 0x01, 0x00, 0x00, 0x7C, 0xF5,
                      0xC3});
     },
     false, intercept::Refusal::BranchIntoMovedBytes, {100, 7, 300}, {300, 259, 300}, 14},
    // call <returns 7>; add eax, ecx; ret
    {"call at the entry",
     [](Code& c) {
       c.Put(kHelper, {0xB8, 0x07, 0x00, 0x00, 0x00, 0xC3});
       c.Put(kEntry, Cat({{0xE8}, Rel32(c.At(kEntry) + 5, c.At(kHelper)), {0x01, 0xC8, 0xC3}}));
     },
     false, intercept::Refusal::None, {1, 2, -7}, {8, 9, 0}, 0},
#endif
};

int Call(const PrologueCase& c, std::uintptr_t entry, int arg) {
#ifndef _WIN64
  if (c.fastcall) return reinterpret_cast<FastFn>(entry)(arg);
#else
  (void)c;
#endif
  return reinterpret_cast<Fn>(entry)(arg);
}

PVOID ReplacementFor(const PrologueCase& c) {
#ifndef _WIN64
  if (c.fastcall) return reinterpret_cast<PVOID>(&CountingFast);
#endif
  (void)c;
  return reinterpret_cast<PVOID>(&Counting);
}

void PrintTo(const PrologueCase& c, std::ostream* os) { *os << c.name; }

class Prologues : public ::testing::TestWithParam<PrologueCase> {};

TEST_P(Prologues, AttachCallDetachOrRefuseWithItsReason) {
  const PrologueCase& c = GetParam();
  Code code;
  // The end of another function right above: over filler, entries with a
  // first instruction of two bytes or more take the generalised hot patch,
  // and these cases are about what the plain form moves.
#if defined(__aarch64__)
  code.Put(kEntry - 4, Le32(kRet));
#else
  code.Put(kEntry - 1, {0xC3});
#endif
  c.build(code);
  const std::uintptr_t entry = code.At(kEntry);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Call(c, entry, c.args[i]), c.results[i]) << "as built";
  const Bytes before = code.Read(kEntry - 16, 64);
  real = reinterpret_cast<PVOID>(entry);
  calls = 0;
  const LONG attached = Transact(true, ReplacementFor(c));
  const intercept::AttachReport report = intercept::LastAttachReport();
  if (c.refusal != intercept::Refusal::None) {
    EXPECT_EQ(attached, ERROR_INVALID_BLOCK);
    EXPECT_EQ(report.outcome, intercept::AttachOutcome::Refused);
    EXPECT_STREQ(intercept::RefusalName(report.refusal), intercept::RefusalName(c.refusal));
    EXPECT_EQ(code.Read(kEntry - 16, 64), before);
    // Never called: it would run into the int3 fill.
    if (attached == NO_ERROR) Transact(false, ReplacementFor(c));
    return;
  }
  ASSERT_EQ(attached, NO_ERROR);
  EXPECT_EQ(report.outcome, kAttachedForm);
  if (c.keep != 0) {
    EXPECT_EQ(code.Read(kEntry + report.changedLength, c.keep - report.changedLength),
              Bytes(before.begin() + 16 + report.changedLength, before.begin() + 16 + c.keep));
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Call(c, entry, c.args[i]), c.results[i]) << "diverted, argument " << c.args[i];
  }
  EXPECT_EQ(calls, 3);
  ASSERT_EQ(Transact(false, ReplacementFor(c)), NO_ERROR);
  EXPECT_EQ(code.Read(kEntry - 16, 64), before);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Call(c, entry, c.args[i]), c.results[i]) << "detached";
  EXPECT_EQ(calls, 3);
}

INSTANTIATE_TEST_SUITE_P(HandMade, Prologues, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PrologueCase>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p) {
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

}  // namespace
