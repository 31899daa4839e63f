// Attach, call and detach on entry code of the x86 family built by the
// tests, in this process: hot-patch, plain, generalised hot-patch and
// short-function forms, relative branches (and on x86-64 RIP-relative
// operands) relocated into trampolines, refusals, another engine's jumps and
// the transaction rules. One program for both modes, built in each for its
// own: the cases both share are written once over the mode's row (its code
// bytes and what it expects); each mode's tables of entries are its own; the
// cases of one mode alone stand in its part at the end.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <concepts>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "../code_buffer.h"
#include "intercept/diagnosis.h"
#include "intercept/intercept.h"

namespace {

using namespace intercept_test;

// A fastcall function takes its argument in ecx; on x86-64 every call does,
// and the two are one convention.
using Fn = int (*)(int);
using FastFn = int(__fastcall*)(int);

// The real-entry variable of the case under test.
PVOID real = nullptr;

int Replacement(int x) { return reinterpret_cast<Fn>(real)(x) + 1000; }
int __fastcall FastReplacement(int x) { return reinterpret_cast<FastFn>(real)(x) + 1000; }
int OtherReplacement(int x) { return reinterpret_cast<Fn>(real)(x) + 2000; }

LONG Transact(const std::function<LONG()>& step) {
  const LONG begun = DetourTransactionBegin();
  if (begun != NO_ERROR) return begun;
  LONG result = DetourUpdateThread(GetCurrentThread());
  const LONG stepResult = step();
  if (result == NO_ERROR) result = stepResult;
  const LONG committed = DetourTransactionCommit();
  return result != NO_ERROR ? result : committed;
}

LONG AttachOne(PVOID* variable, PVOID replacement) {
  return Transact([&] { return DetourAttach(variable, replacement); });
}

LONG DetachOne(PVOID* variable, PVOID replacement) {
  return Transact([&] { return DetourDetach(variable, replacement); });
}

// Where the jmp rel32 at `p` goes.
std::uintptr_t JumpDestination(const std::uint8_t* p) {
  std::int32_t rel;
  std::memcpy(&rel, p + 1, 4);
  return Address(p) + 5 + static_cast<std::uintptr_t>(static_cast<std::intptr_t>(rel));
}

std::uintptr_t Distance(std::uintptr_t a, std::uintptr_t b) { return a > b ? a - b : b - a; }

bool HasAvx() { return __builtin_cpu_supports("avx"); }

// The helpers each mode's row puts into every buffer (PutHelpers).
constexpr std::size_t kHelper = 0x1000;    // returns 7, keeps ecx
constexpr std::size_t kAddSeven = 0x1040;  // x + 7
constexpr std::size_t kCell = 0x1100;      // holds the address of kAddSeven
constexpr std::size_t kPcThunk = 0x1200;   // reads its return address into a register; ret

// test ecx, ecx; jz +4; lea eax, [ecx+7]; ret; mov eax, 42; ret: the same
// bytes in both modes.
const Bytes kFortyTwoIfZero = {0x85, 0xC9, 0x74, 0x04, 0x8D, 0x41, 0x07, 0xC3, 0xB8, 0x2A, 0, 0, 0, 0xC3};

// What a row writes: bytes at the entry, or, where the code needs the
// entry's address `at` or lies elsewhere too, a function that writes it.
struct EntryCode {
  using Build = std::function<void(CodeBuffer&, std::uintptr_t at)>;
  EntryCode(Bytes b) : bytes(std::move(b)) {}
  EntryCode(std::initializer_list<std::uint8_t> b) : bytes(b) {}
  template <std::invocable<CodeBuffer&, std::uintptr_t> F>
  EntryCode(F f) : build(std::move(f)) {}

  void WriteAt(CodeBuffer& code, std::size_t entry) const {
    if (build) {
      build(code, code.AddressAt(entry));
    } else {
      code.Put(entry, bytes);
    }
  }

  Bytes bytes;
  Build build;
};

// Plain and short-function cases get a byte of code right above the entry:
// over filler, an entry with a first instruction of two bytes or more takes
// the generalised hot patch instead.
enum class Form { HotPatch, Plain, GeneralHotPatch, ShortFunction };

struct DivertCase {
  const char* name;
  std::size_t entry;
  EntryCode code;
  Form form;
  int args[2];
  int results[2];  // of the target's own code
  bool fastcall = false;
  bool needsAvx = false;
};

struct RefusalCase {
  const char* name;
  std::size_t entry;
  EntryCode code;
};

// Another engine's short jump first: the jump it leads to is diverted, so
// that that engine's hook (which computes x + 7) runs after the replacement
// and the entry keeps its bytes.
struct ForeignJumpCase {
  const char* name;
  std::size_t entry;
  std::size_t diverted;  // where the followed jump lies
  EntryCode::Build build;
};

// Each mode's row: its entry code and what it expects of the patches, then
// its tables of entries.
#if defined(__x86_64__)

constexpr std::size_t kSeven = 0x1140;            // the dword 7
constexpr std::size_t kNearReplacement = 0x1240;  // x + 1000, in the target's buffer

struct X64 {
  // lea rsp, [rsp+0]; lea eax, [rcx+7]; ret
  static inline const Bytes kHotAddSeven = {0x48, 0x8D, 0xA4, 0x24, 0, 0, 0, 0, 0x8D, 0x41, 0x07, 0xC3};
  static constexpr std::size_t kFirstNop = 8;  // lea rsp, [rsp+0]
  // The filler above the entry that the hot-patch form asks for.
  static constexpr std::size_t kPadding = 6;
  // push rbp; mov rbp, rsp; lea eax, [rcx+7]; pop rbp; ret
  static inline const Bytes kAddSevenFrame = {0x55, 0x48, 0x89, 0xE5, 0x8D, 0x41, 0x07, 0x5D, 0xC3};
  static constexpr std::size_t kFrameSetUp = 4;  // push rbp; mov rbp, rsp
  // mov eax, ecx; add eax, 7; ret
  static inline const Bytes kMovAddSeven = {0x89, 0xC8, 0x83, 0xC0, 0x07, 0xC3};
  // A replacement beyond a rel32's reach is jumped to through a relay.
  static constexpr bool kEveryAddressInReach = false;

  static void PutHelpers(CodeBuffer& code) {
    code.Put(kHelper, {0xB8, 0x07, 0x00, 0x00, 0x00, 0xC3});
    code.Put(kAddSeven, {0x8D, 0x41, 0x07, 0xC3});
    code.Put(kCell, Cell64(code.AddressAt(kAddSeven)));
    code.Put(kSeven, {0x07, 0x00, 0x00, 0x00});
    code.Put(kPcThunk, {0x48, 0x8B, 0x04, 0x24, 0xC3});  // mov rax, [rsp]; ret
    code.Put(kNearReplacement, {0x8D, 0x81, 0xE8, 0x03, 0x00, 0x00, 0xC3});
  }
};
using Set = X64;

const DivertCase kDivert[] = {
    {"stack reservation", 0x140, {0x48, 0x83, 0xEC, 0x28, 0x8D, 0x41, 0x07, 0x48, 0x83, 0xC4, 0x28, 0xC3},
     Form::Plain, {1, 2}, {8, 9}},
    {"mov eax, [rip+x]", 0x180,
     [](CodeBuffer& c, std::uintptr_t at) {
       c.Put(0x180, Cat({{0x8B, 0x05}, Rel32(at + 6, c.AddressAt(kSeven)), {0x01, 0xC8, 0xC3}}));
     },
     Form::Plain, {1, 2}, {8, 9}},
    {"lea rax, [rip+x]", 0x1C0,
     [](CodeBuffer& c, std::uintptr_t at) {
       c.Put(0x1C0, Cat({{0x48, 0x8D, 0x05}, Rel32(at + 7, c.AddressAt(kSeven)),
                         {0x8B, 0x00, 0x01, 0xC8, 0xC3}}));
     },
     Form::Plain, {1, 2}, {8, 9}},
    {"cmp dword [rip+x], imm8: the displacement counts from after the immediate", 0x200,
     [](CodeBuffer& c, std::uintptr_t at) {
       c.Put(0x200, Cat({{0x83, 0x3D}, Rel32(at + 7, c.AddressAt(kSeven)),
                         {0x07, 0x75, 0x04, 0x8D, 0x41, 0x07, 0xC3, 0x31, 0xC0, 0xC3}}));
     },
     Form::Plain, {1, 2}, {8, 9}},
    {"call rel32 first", 0x240,
     [](CodeBuffer& c, std::uintptr_t at) {
       c.Put(0x240, Cat({{0xE8}, Rel32(at + 5, c.AddressAt(kHelper)), {0x01, 0xC8, 0xC3}}));
     },
     Form::Plain, {1, 2}, {8, 9}},
    {"jcc rel8 forward out of the moved bytes", 0x280, kFortyTwoIfZero, Form::Plain, {0, 5}, {42, 12}},
    {"jcc rel32", 0x2C0,
     [](CodeBuffer& c, std::uintptr_t at) {
       c.Put(0x2C0, Cat({{0x85, 0xC9, 0x0F, 0x84}, Rel32(at + 8, at + 0x20), {0x8D, 0x41, 0x07, 0xC3}}));
       c.Put(0x2E0, {0xB8, 0x2A, 0, 0, 0, 0xC3});
     },
     Form::Plain, {0, 5}, {42, 12}},
    {"jmp [rip+x] through a cell", 0x300,
     [](CodeBuffer& c, std::uintptr_t at) { c.Put(0x300, Cat({{0xFF, 0x25}, Rel32(at + 6, c.AddressAt(kCell))})); },
     Form::Plain, {1, 2}, {8, 9}},
    {"REX.W instructions", 0x340, {0x48, 0x63, 0xC1, 0x48, 0x83, 0xC0, 0x07, 0xC3}, Form::Plain, {1, -2}, {8, 5}},
    {"two-byte VEX", 0x380, {0xC5, 0xF9, 0x6E, 0xC1, 0xC5, 0xF9, 0x7E, 0xC0, 0x83, 0xC0, 0x07, 0xC3},
     Form::Plain, {1, 2}, {8, 9}, /*fastcall=*/false, /*needsAvx=*/true},
    {"three-byte VEX", 0x3C0,
     {0xC4, 0xE1, 0x79, 0x6E, 0xC1, 0xC4, 0xE1, 0x79, 0x7E, 0xC0, 0x83, 0xC0, 0x07, 0xC3},
     Form::Plain, {1, 2}, {8, 9}, /*fastcall=*/false, /*needsAvx=*/true},
    {"mov rax, imm64", 0x440, {0x48, 0xB8, 0x07, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xC8, 0xC3}, Form::Plain, {1, 2}, {8, 9}},
    {"SSE with a mandatory prefix", 0x480, {0x66, 0x0F, 0x6E, 0xC1, 0x66, 0x0F, 0x7E, 0xC0, 0x83, 0xC0, 0x07, 0xC3},
     Form::Plain, {1, 2}, {8, 9}},
    {"frame set-up, line offset 59", 0x4FB, X64::kAddSevenFrame, Form::Plain, {1, 2}, {8, 9}},
    {"someone else's near jump", 0x540,
     [](CodeBuffer& c, std::uintptr_t at) { c.Put(0x540, Cat({{0xE9}, Rel32(at + 5, c.AddressAt(kAddSeven))})); },
     Form::Plain, {1, 2}, {8, 9}},
    {"moved bytes beyond the store window", 0x585,
     {0x90, 0x90, 0x90, 0x90, 0xC7, 0x44, 0x24, 0xF8, 0x01, 0, 0, 0, 0x8D, 0x41, 0x07, 0xC3}, Form::Plain, {1, 2},
     {8, 9}},
    {"generalised hot patch: mov eax, ecx first", 0x5C5, X64::kMovAddSeven, Form::GeneralHotPatch, {1, 2}, {8, 9}},
    {"generalised hot patch: short conditional jump first", 0x605, kFortyTwoIfZero, Form::GeneralHotPatch,
     {0, 5}, {42, 12}},
    {"generalised hot patch: sub rsp first after nop filler", 0x645,
     [](CodeBuffer& c, std::uintptr_t) {
       c.Put(0x640, Cat({Bytes(5, 0x90), {0x48, 0x83, 0xEC, 0x28, 0x8D, 0x41, 0x07, 0x48, 0x83, 0xC4, 0x28, 0xC3}}));
     },
     Form::GeneralHotPatch, {1, 2}, {8, 9}},
    {"call after a push, described by the trampoline's unwind data", 0x745,
     [](CodeBuffer& c, std::uintptr_t at) {
       c.Put(0x745, Cat({{0x51, 0xE8}, Rel32(at + 6, c.AddressAt(kHelper)), {0x59, 0x01, 0xC8, 0xC3}}));
     },
     Form::Plain, {1, 2}, {8, 9}},
    {"short function: lea and ret over int3", 0x685, {0x8D, 0x41, 0x07, 0xC3}, Form::ShortFunction, {1, 2}, {8, 9}},
    {"mov, then jmp [rip+x] beyond five bytes: plain", 0x6C5,
     [](CodeBuffer& c, std::uintptr_t at) {
       c.Put(0x6C5, Cat({{0x89, 0xC9, 0xFF, 0x25}, Rel32(at + 8, c.AddressAt(kCell))}));
     },
     Form::Plain, {1, 2}, {8, 9}},
    {"short function: jump to another function over nop", 0x705,
     [](CodeBuffer& c, std::uintptr_t) {
       c.Put(0x705, {0x89, 0xC9, 0xEB, 0x17, 0x90});
       c.Put(0x720, {0x8D, 0x41, 0x07, 0xC3});
     },
     Form::ShortFunction, {1, 2}, {8, 9}},
    // No single store makes the jump live, but it replaces several
    // instructions: written, and taken back, with every other thread held.
    {"jump straddling a cache line", 0x7BD, X64::kAddSevenFrame, Form::Plain, {1, 2}, {8, 9}},
};

const RefusalCase kRefused[] = {
    {"jrcxz", 0x140, {0xE3, 0x02, 0x90, 0x90, 0x90, 0x90, 0xC3}},
    {"loop", 0x160, {0xE2, 0x05, 0x90, 0x90, 0x90, 0x90, 0xC3}},
    {"short backward jump into the moved bytes", 0x180,
     [](CodeBuffer& c, std::uintptr_t) { c.Put(0x17F, {0xC3, 0x31, 0xC0, 0xFF, 0xC0, 0x75, 0xFC, 0xC3}); }},
    {"RIP-relative operand inside the moved bytes", 0x1A0, {0x48, 0x8D, 0x05, 0xF9, 0xFF, 0xFF, 0xFF, 0xC3}},
    {"call to a return-address reader", 0x200,
     [](CodeBuffer& c, std::uintptr_t at) {
       c.Put(0x200, Cat({{0xE8}, Rel32(at + 5, c.AddressAt(kPcThunk)), {0x8D, 0x41, 0x07, 0xC3}}));
     }},
    {"call after a stack realignment the unwind data cannot describe", 0x220,
     [](CodeBuffer& c, std::uintptr_t at) {
       c.Put(0x21F, Cat({{0xC3, 0x48, 0x83, 0xE4, 0xF0, 0xE8}, Rel32(at + 9, c.AddressAt(kHelper)),
                         {0x01, 0xC8, 0xC3}}));
     }},
    {"EVEX", 0x240, {0x62, 0xF1, 0x7C, 0x48, 0x10, 0xC1, 0xC3}},
    // Its first instruction, eight bytes, is moved alone with no thread held.
    {"hot-patch form straddling a cache line", 0x2BF, X64::kHotAddSeven},
};

const ForeignJumpCase kForeignJumps[] = {
    {"live hot patch: its long jump in the filler above", 0x306, 0x301,
     [](CodeBuffer& c, std::uintptr_t at) {
       c.Put(0x300, Cat({{0xCC, 0xE9}, Rel32(at, c.AddressAt(kAddSeven)), {0xEB, 0xF9},
                         Bytes(X64::kHotAddSeven.begin() + 2, X64::kHotAddSeven.end())}));
     }},
    {"a short jump to jmp [rip+0] and its address", 0x340, 0x342,
     [](CodeBuffer& c, std::uintptr_t) {
       c.Put(0x340, Cat({{0xEB, 0x00, 0xFF, 0x25, 0, 0, 0, 0}, Cell64(c.AddressAt(kAddSeven))}));
     }},
    {"a chain of short jumps to a jump through a cell", 0x380, 0x384,
     [](CodeBuffer& c, std::uintptr_t at) {
       c.Put(0x380, Cat({{0xEB, 0x00, 0xEB, 0x00, 0xFF, 0x25}, Rel32(at + 10, c.AddressAt(kCell))}));
     }},
};

#else

struct X86 {
  // mov edi, edi; push ebp; mov ebp, esp; mov eax, [ebp+8]; add eax, 7;
  // pop ebp; ret
  static inline const Bytes kHotAddSeven = {0x8B, 0xFF, 0x55, 0x8B, 0xEC, 0x8B, 0x45,
                                            0x08, 0x83, 0xC0, 0x07, 0x5D, 0xC3};
  static constexpr std::size_t kFirstNop = 2;  // mov edi, edi
  // The filler above the entry that the hot-patch form asks for.
  static constexpr std::size_t kPadding = 5;
  // push ebp; mov ebp, esp; mov eax, [ebp+8]; add eax, 7; pop ebp; ret
  static inline const Bytes kAddSevenFrame = {0x55, 0x8B, 0xEC, 0x8B, 0x45, 0x08, 0x83, 0xC0, 0x07, 0x5D, 0xC3};
  static constexpr std::size_t kFrameSetUp = 3;  // push ebp; mov ebp, esp
  // mov eax, [esp+4]; add eax, 7; ret
  static inline const Bytes kMovAddSeven = {0x8B, 0x44, 0x24, 0x04, 0x83, 0xC0, 0x07, 0xC3};
  // A rel32 reaches every address.
  static constexpr bool kEveryAddressInReach = true;

  static void PutHelpers(CodeBuffer& code) {
    code.Put(kHelper, {0xB8, 0x07, 0x00, 0x00, 0x00, 0xC3});
    code.Put(kAddSeven, kMovAddSeven);
    code.Put(kCell, Rel32(0, code.AddressAt(kAddSeven)));
    code.Put(kPcThunk, {0x8B, 0x1C, 0x24, 0xC3});  // mov ebx, [esp]; ret
  }
};
using Set = X86;

const DivertCase kDivert[] = {
    {"call first", 0x140,
     [](CodeBuffer& c, std::uintptr_t at) {
       c.Put(0x140, Cat({{0xE8}, Rel32(at + 5, c.AddressAt(kHelper)), {0x03, 0x44, 0x24, 0x04, 0xC3}}));
     },
     Form::Plain, {1, 2}, {8, 9}},
    {"call after the frame set-up", 0x180,
     [](CodeBuffer& c, std::uintptr_t at) {
       c.Put(0x180, Cat({{0x55, 0x8B, 0xEC, 0xE8}, Rel32(at + 8, c.AddressAt(kHelper)),
                         {0x03, 0x45, 0x08, 0x5D, 0xC3}}));
     },
     Form::Plain, {1, 2}, {8, 9}},
    {"short conditional jump", 0x1C0, kFortyTwoIfZero, Form::Plain, {0, 5}, {42, 12}, /*fastcall=*/true},
    {"near conditional jump", 0x200,
     [](CodeBuffer& c, std::uintptr_t at) {
       c.Put(0x200, Cat({{0x85, 0xC9, 0x0F, 0x84}, Rel32(at + 8, at + 0x20), {0x8D, 0x41, 0x07, 0xC3}}));
       c.Put(0x220, {0xB8, 0x2A, 0, 0, 0, 0xC3});
     },
     Form::Plain, {0, 5}, {42, 12}, /*fastcall=*/true},
    {"short jump over int3", 0x240, {0x8B, 0x44, 0x24, 0x04, 0xEB, 0x01, 0xCC, 0x83, 0xC0, 0x07, 0xC3},
     Form::Plain, {1, 2}, {8, 9}},
    {"someone else's near jump", 0x280,
     [](CodeBuffer& c, std::uintptr_t at) { c.Put(0x280, Cat({{0xE9}, Rel32(at + 5, c.AddressAt(kAddSeven))})); },
     Form::Plain, {1, 2}, {8, 9}},
    {"indirect jump through a cell", 0x2C0,
     [](CodeBuffer& c, std::uintptr_t) { c.Put(0x2C0, Cat({{0xFF, 0x25}, Rel32(0, c.AddressAt(kCell))})); },
     Form::Plain, {1, 2}, {8, 9}},
    {"thread block read", 0x300, {0x64, 0xA1, 0, 0, 0, 0, 0x8B, 0x44, 0x24, 0x04, 0x83, 0xC0, 0x07, 0xC3},
     Form::Plain, {1, 2}, {8, 9}},
    {"frame set-up, line offset 3", 0x343, X86::kAddSevenFrame, Form::Plain, {1, 2}, {8, 9}},
    {"frame set-up, line offset 5", 0x385, X86::kAddSevenFrame, Form::Plain, {1, 2}, {8, 9}},
    {"frame set-up, line offset 59", 0x3BB, X86::kAddSevenFrame, Form::Plain, {1, 2}, {8, 9}},
    {"moved bytes beyond the store window", 0x445,
     {0x90, 0x90, 0x90, 0x90, 0xC7, 0x44, 0x24, 0xFC, 0x01, 0, 0, 0, 0x8B, 0x44, 0x24, 0x04, 0x83, 0xC0, 0x07, 0xC3},
     Form::Plain, {1, 2}, {8, 9}},
    {"generalised hot patch: mov eax, [esp+4] first", 0x4C5, X86::kMovAddSeven, Form::GeneralHotPatch, {1, 2},
     {8, 9}},
    {"generalised hot patch: short conditional jump first", 0x505, kFortyTwoIfZero, Form::GeneralHotPatch,
     {0, 5}, {42, 12}, /*fastcall=*/true},
    {"generalised hot patch: call first after nop filler", 0x545,
     [](CodeBuffer& c, std::uintptr_t at) {
       c.Put(0x540, Bytes(5, 0x90));
       c.Put(0x545, Cat({{0x6A, 0x00, 0x58, 0xE8}, Rel32(at + 8, c.AddressAt(kHelper)),
                         {0x03, 0x44, 0x24, 0x04, 0xC3}}));
     },
     Form::GeneralHotPatch, {1, 2}, {8, 9}},
    {"short function: lea and ret over int3", 0x585, {0x8D, 0x41, 0x07, 0xC3}, Form::ShortFunction, {1, 2},
     {8, 9}, /*fastcall=*/true},
    {"short function: jump to another function over nop", 0x5C5,
     [](CodeBuffer& c, std::uintptr_t at) {
       c.Put(0x5C5, Cat({{0x8B, 0xC9, 0xEB}, {static_cast<std::uint8_t>(c.AddressAt(0x5E0) - (at + 4))},
                         {0x90}}));
       c.Put(0x5E0, {0x8D, 0x41, 0x07, 0xC3});
     },
     Form::ShortFunction, {1, 2}, {8, 9}, /*fastcall=*/true},
    // No single store makes the jump live, but it replaces several
    // instructions: written, and taken back, with every other thread held.
    {"jump straddling a cache line", 0x63D, X86::kAddSevenFrame, Form::Plain, {1, 2}, {8, 9}},
    {"hot-patch form straddling a cache line, plain", 0x6BF, X86::kHotAddSeven, Form::Plain, {1, 2}, {8, 9}},
};

const RefusalCase kRefused[] = {
    {"jecxz", 0x140, {0xE3, 0x02, 0x90, 0x90, 0x90, 0x90, 0xC3}},
    {"loop back into the moved bytes", 0x180,
     [](CodeBuffer& c, std::uintptr_t) { c.Put(0x17F, {0xC3, 0x31, 0xC0, 0x40, 0x75, 0xFD, 0xC3}); }},
    {"call to a return-address reader", 0x200,
     [](CodeBuffer& c, std::uintptr_t at) {
       c.Put(0x200, Cat({{0xE8}, Rel32(at + 5, c.AddressAt(kPcThunk)), {0x8D, 0x43, 0x10, 0xC3}}));
     }},
};

const ForeignJumpCase kForeignJumps[] = {
    {"live hot patch: its long jump in the filler above", 0x305, 0x300,
     [](CodeBuffer& c, std::uintptr_t at) {
       c.Put(0x300, Cat({{0xE9}, Rel32(at, c.AddressAt(kAddSeven)), {0xEB, 0xF9},
                         Bytes(X86::kHotAddSeven.begin() + 2, X86::kHotAddSeven.end())}));
     }},
    {"a short jump over int3 to its long jump", 0x340, 0x345,
     [](CodeBuffer& c, std::uintptr_t at) {
       c.Put(0x340, Cat({{0xEB, 0x03, 0xCC, 0xCC, 0xCC, 0xE9}, Rel32(at + 10, c.AddressAt(kAddSeven))}));
     }},
    {"a chain of short jumps", 0x380, 0x384,
     [](CodeBuffer& c, std::uintptr_t at) {
       c.Put(0x380, Cat({{0xEB, 0x00, 0xEB, 0x00, 0xE9}, Rel32(at + 9, c.AddressAt(kAddSeven))}));
     }},
};

#endif

// One byte above an entry that returns within five bytes, code after it:
// the end of the function above (ret); xor eax, eax; ret; a frame set-up.
Bytes ReturnsEarly() {
  return Cat({{0xC3, 0x31, 0xC0, 0xC3},
              Bytes(Set::kAddSevenFrame.begin(), Set::kAddSevenFrame.begin() + Set::kFrameSetUp)});
}

// Diverted in both modes, before each mode's own (kDivert).
const DivertCase kDivertInBoth[] = {
    {"hot patch, int3 padding", 0x40, Set::kHotAddSeven, Form::HotPatch, {1, -9}, {8, -2}},
    {"hot patch, nop padding", 0x80,
     [](CodeBuffer& c, std::uintptr_t) {
       c.Put(0x80 - Set::kPadding, Cat({Bytes(Set::kPadding, 0x90), Set::kHotAddSeven}));
     },
     Form::HotPatch, {1, 2}, {8, 9}},
    {"hot patch at the end of a cache line", 0x3FE, Set::kHotAddSeven, Form::HotPatch, {1, 2}, {8, 9}},
    {"the hot-patch form after short padding is plain", 0xC5,
     [](CodeBuffer& c, std::uintptr_t) { c.Put(0xC0, Cat({{0xC3, 0xCC, 0xCC, 0xCC, 0xCC}, Set::kHotAddSeven})); },
     Form::Plain, {1, 2}, {8, 9}},
    {"frame set-up", 0x100, Set::kAddSevenFrame, Form::Plain, {1, 2}, {8, 9}},
};

// Refused in both modes, beside each mode's own (kRefused).
const RefusalCase kRefusedInBoth[] = {
    {"returns within five bytes, code after it", 0x40,
     [](CodeBuffer& c, std::uintptr_t) { c.Put(0x3F, ReturnsEarly()); }},
    {"someone else's short jump", 0x80, Cat({{0xEB, 0x03, 0xCC, 0xCC, 0xCC}, Set::kAddSevenFrame})},
    {"someone else's short jump to a long jump after another instruction", 0xC0,
     [](CodeBuffer& c, std::uintptr_t at) {
       c.Put(0xC0, Cat({{0xEB, 0x03, 0xCC, 0xCC, 0xCC, 0x90, 0xE9}, Rel32(at + 12, c.AddressAt(kAddSeven))}));
     }},
    {"debugger breakpoint", 0x100, Cat({{0xCC}, Bytes(Set::kAddSevenFrame.begin() + 1, Set::kAddSevenFrame.end())})},
    {"call to the next instruction", 0x1C0, {0xE8, 0, 0, 0, 0, 0x58, 0xC3}},
};

// The cases both modes share.

class InterceptTest : public ::testing::Test {
 protected:
  void SetUp() override { Set::PutHelpers(code); }
  std::uintptr_t At(std::size_t offset) const { return code.AddressAt(offset); }
  CodeBuffer code;
};

// The entry's jump leads to the replacement: straight, or, on x86-64,
// through a relay (jmp [rip+2] and the address) in a slot within reach of
// the target.
void ExpectReachesReplacement(std::uintptr_t jumpAt, PVOID replacement) {
  const auto* jump = reinterpret_cast<const std::uint8_t*>(jumpAt);
  ASSERT_EQ(jump[0], 0xE9);
  const std::uintptr_t to = JumpDestination(jump);
  if (to == Address(replacement)) return;
  ASSERT_FALSE(Set::kEveryAddressInReach) << "the jump leads elsewhere than the replacement";
  const auto* relay = reinterpret_cast<const std::uint8_t*>(to);
  EXPECT_EQ(Bytes(relay, relay + 6), (Bytes{0xFF, 0x25, 0x02, 0, 0, 0})) << "a relay";
  std::uint64_t held;
  std::memcpy(&held, relay + 8, 8);
  EXPECT_EQ(held, Address(replacement));
  EXPECT_EQ(to % 8, 0u);
}

int Call(const DivertCase& c, PVOID fn, int arg) {
  return c.fastcall ? reinterpret_cast<FastFn>(fn)(arg) : reinterpret_cast<Fn>(fn)(arg);
}

// Past the entry, the bytes a case compares: beyond the longest moved ones.
constexpr std::size_t kCompared = 28;

void RunDivertCase(const DivertCase& c, CodeBuffer& code) {
  PVOID target = code.At(c.entry);
  if (c.form == Form::Plain || c.form == Form::ShortFunction) code.Put(c.entry - 1, {0xC3});
  c.code.WriteAt(code, c.entry);
  const Bytes before = code.Read(c.entry - Set::kPadding, Set::kPadding + kCompared);
  // The bytes from `offset` past the entry, `length` of them, before the attach.
  const auto original = [&](std::size_t offset, std::size_t length) {
    const auto from = before.begin() + static_cast<std::ptrdiff_t>(Set::kPadding + offset);
    return Bytes(from, from + static_cast<std::ptrdiff_t>(length));
  };
  PVOID replacement = reinterpret_cast<PVOID>(c.fastcall ? reinterpret_cast<void (*)()>(FastReplacement)
                                                         : reinterpret_cast<void (*)()>(Replacement));
  for (int i = 0; i < 2; ++i) ASSERT_EQ(Call(c, target, c.args[i]), c.results[i]);

  real = target;
  ASSERT_EQ(AttachOne(&real, replacement), NO_ERROR);
  const PVOID trampoline = real;
  if (c.form == Form::HotPatch) {
    EXPECT_EQ(trampoline, code.At(c.entry + Set::kFirstNop)) << "the code after the entry's no-op";
    EXPECT_EQ(code.Read(c.entry, 2), (Bytes{0xEB, 0xF9}));
    EXPECT_EQ(code.Read(c.entry + 2, Set::kFirstNop - 2), original(2, Set::kFirstNop - 2));
    ExpectReachesReplacement(code.AddressAt(c.entry - 5), replacement);
  } else if (c.form == Form::GeneralHotPatch) {
    EXPECT_NE(trampoline, target);
    EXPECT_EQ(code.Read(c.entry, 2), (Bytes{0xEB, 0xF9}));
    EXPECT_EQ(code.Read(c.entry + 2, 8), original(2, 8)) << "only the first two bytes change";
    ExpectReachesReplacement(code.AddressAt(c.entry - 5), replacement);
  } else {
    EXPECT_NE(trampoline, target);
    EXPECT_NE(trampoline, code.At(c.entry + Set::kFirstNop));
    if (!Set::kEveryAddressInReach) {
      EXPECT_LE(Distance(Address(trampoline), Address(target)), 0x7F000000u) << "within reach";
    }
    ExpectReachesReplacement(code.AddressAt(c.entry), replacement);
  }
  EXPECT_EQ(ProtectionOf(target), static_cast<DWORD>(PAGE_EXECUTE_READ));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Call(c, target, c.args[i]), c.results[i] + 1000) << "the entry is diverted";
    EXPECT_EQ(Call(c, trampoline, c.args[i]), c.results[i]) << "the trampoline runs the target's code";
  }

  ASSERT_EQ(DetachOne(&real, replacement), NO_ERROR);
  EXPECT_EQ(real, target);
  EXPECT_EQ(code.Read(c.entry, kCompared), original(0, kCompared)) << "exact bytes back";
  EXPECT_EQ(ProtectionOf(target), static_cast<DWORD>(PAGE_EXECUTE_READ));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Call(c, target, c.args[i]), c.results[i]);
    EXPECT_EQ(Call(c, trampoline, c.args[i]), c.results[i]) << "the trampoline is kept";
  }

  ASSERT_EQ(AttachOne(&real, replacement), NO_ERROR) << "attach again";
  EXPECT_EQ(real, trampoline) << "the kept trampoline is used again";
  EXPECT_EQ(Call(c, target, c.args[0]), c.results[0] + 1000);
  ASSERT_EQ(DetachOne(&real, replacement), NO_ERROR);
  EXPECT_EQ(code.Read(c.entry, kCompared), original(0, kCompared));
}

void RunDivertCases(CodeBuffer& code, std::span<const DivertCase> cases) {
  for (const DivertCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsAvx && !HasAvx()) continue;
    RunDivertCase(c, code);
  }
}

void RunDivertCases(CodeBuffer& code) {
  RunDivertCases(code, kDivertInBoth);
  RunDivertCases(code, kDivert);
}

TEST_F(InterceptTest, AttachDivertsEveryCallAndDetachRestoresTheEntry) { RunDivertCases(code); }

TEST_F(InterceptTest, HotPatchReattachWithAnotherReplacement) {
  code.Put(0x40, Set::kHotAddSeven);
  PVOID target = code.At(0x40);
  real = target;
  ASSERT_EQ(AttachOne(&real, reinterpret_cast<PVOID>(Replacement)), NO_ERROR);
  ASSERT_EQ(DetachOne(&real, reinterpret_cast<PVOID>(Replacement)), NO_ERROR);
  ASSERT_EQ(AttachOne(&real, reinterpret_cast<PVOID>(OtherReplacement)), NO_ERROR);
  EXPECT_EQ(real, code.At(0x40 + Set::kFirstNop));
  EXPECT_EQ(reinterpret_cast<Fn>(target)(1), 2008);
  EXPECT_EQ(DetachOne(&real, reinterpret_cast<PVOID>(Replacement)), ERROR_INVALID_BLOCK);
  ASSERT_EQ(DetachOne(&real, reinterpret_cast<PVOID>(OtherReplacement)), NO_ERROR);
  EXPECT_EQ(reinterpret_cast<Fn>(target)(1), 8);
}

void ExpectRefused(CodeBuffer& code, std::span<const RefusalCase> cases) {
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.code.WriteAt(code, c.entry);
    const Bytes before = code.Read(c.entry - 8, 40);
    real = code.At(c.entry);
    EXPECT_EQ(AttachOne(&real, reinterpret_cast<PVOID>(Replacement)), ERROR_INVALID_BLOCK);
    EXPECT_EQ(real, code.At(c.entry));
    EXPECT_EQ(code.Read(c.entry - 8, 40), before);
  }
}

TEST_F(InterceptTest, RefusedTargetsStayAsTheyWere) {
  ExpectRefused(code, kRefusedInBoth);
  ExpectRefused(code, kRefused);
}

// The detach gives the followed jump back, and a second attach diverts it
// again.
TEST_F(InterceptTest, AnotherEnginesShortJumpIsFollowedToTheJumpItLeadsTo) {
  PVOID replacement = reinterpret_cast<PVOID>(Replacement);
  for (const ForeignJumpCase& c : kForeignJumps) {
    SCOPED_TRACE(c.name);
    c.build(code, code.AddressAt(c.entry));
    const Bytes before = code.Read(c.entry - 8, 32);
    PVOID target = code.At(c.entry);
    real = target;
    ASSERT_EQ(AttachOne(&real, replacement), NO_ERROR);
    EXPECT_EQ(code.Read(c.entry, 2), Bytes(before.begin() + 8, before.begin() + 10))
        << "the other engine's short jump stays";
    EXPECT_EQ(*code.At(c.diverted), 0xE9);
    EXPECT_EQ(reinterpret_cast<Fn>(target)(1), 8 + 1000) << "both hooks run";
    EXPECT_EQ(reinterpret_cast<Fn>(real)(1), 8) << "the trampoline leads to the other hook";

    ASSERT_EQ(DetachOne(&real, replacement), NO_ERROR);
    EXPECT_EQ(real, target);
    EXPECT_EQ(code.Read(c.entry - 8, 32), before);
    ASSERT_EQ(AttachOne(&real, replacement), NO_ERROR) << "attach again";
    EXPECT_EQ(reinterpret_cast<Fn>(target)(2), 9 + 1000);
    ASSERT_EQ(DetachOne(&real, replacement), NO_ERROR);
    EXPECT_EQ(code.Read(c.entry - 8, 32), before);
    EXPECT_EQ(reinterpret_cast<Fn>(target)(2), 9);
  }
}

// A short function whose filler is the staging place of the next entry's
// hot patch, attached in the same transaction: the second to come is refused.
TEST_F(InterceptTest, FillerThatAnotherDiversionUsesIsLeftAlone) {
  code.Put(0x23F, Cat({{0xC3, 0x31, 0xC0, 0xC3}, Bytes(5, 0xCC), Set::kMovAddSeven}));
  PVOID shortOne = code.At(0x240);
  PVOID next = code.At(0x248);
  const Bytes before = code.Read(0x238, 24);
  ASSERT_EQ(DetourTransactionBegin(), NO_ERROR);
  EXPECT_EQ(DetourAttach(&next, reinterpret_cast<PVOID>(Replacement)), NO_ERROR);
  EXPECT_EQ(intercept::LastAttachReport().outcome, intercept::AttachOutcome::GeneralHotPatch);
  EXPECT_EQ(DetourAttach(&shortOne, reinterpret_cast<PVOID>(OtherReplacement)), ERROR_INVALID_BLOCK);
  EXPECT_EQ(intercept::LastAttachReport().refusal, intercept::Refusal::FillerInUse);
  EXPECT_EQ(DetourTransactionCommit(), ERROR_INVALID_BLOCK);
  EXPECT_EQ(code.Read(0x238, 24), before);
}

TEST(InterceptEndOfCode, EntryRunningIntoAnUnreadablePageIsRefused) {
  CodeBuffer code(/*guardPageAfter=*/true);
  const std::size_t entry = CodeBuffer::kSize - 3;
  const Bytes start(Set::kAddSevenFrame.begin(), Set::kAddSevenFrame.begin() + 3);
  code.Put(entry, start);
  real = code.At(entry);
  EXPECT_EQ(AttachOne(&real, reinterpret_cast<PVOID>(Replacement)), ERROR_INVALID_BLOCK);
  EXPECT_EQ(real, code.At(entry));
  EXPECT_EQ(code.Read(entry, 3), start);
}

// For each mode's own cases: three attaches in one transaction, the second
// refused (it returns within five bytes, code after it): the failure
// sticks, and the commit writes nothing. `first` and `third` are left
// holding the entries at 0x100 and 0x180.
void ExpectAFailedStepCommitsNothing(CodeBuffer& code, PVOID& first, PVOID& third) {
  code.Put(0x100, Set::kAddSevenFrame);
  code.Put(0x13F, ReturnsEarly());
  code.Put(0x180, Set::kAddSevenFrame);
  first = code.At(0x100);
  PVOID refused = code.At(0x140);
  third = code.At(0x180);
  PVOID replacement = reinterpret_cast<PVOID>(Replacement);
  const Bytes before = code.Read(0x100, 0x100);

  ASSERT_EQ(DetourTransactionBegin(), NO_ERROR);
  EXPECT_EQ(DetourUpdateThread(GetCurrentThread()), NO_ERROR);
  EXPECT_EQ(DetourAttach(&first, replacement), NO_ERROR);
  EXPECT_EQ(DetourAttach(&refused, replacement), ERROR_INVALID_BLOCK);
  EXPECT_EQ(DetourAttach(&third, replacement), ERROR_INVALID_BLOCK) << "the failure sticks";
  EXPECT_EQ(DetourTransactionCommit(), ERROR_INVALID_BLOCK);

  EXPECT_EQ(first, code.At(0x100));
  EXPECT_EQ(third, code.At(0x180));
  EXPECT_EQ(code.Read(0x100, 0x100), before);
}

#if defined(__x86_64__)

// x86-64's own cases: function tables and unwinding through trampolines,
// replacements within reach and far from it, and the search for near memory.

class InterceptX64Test : public InterceptTest {};

// Filler that the system's function table counts as part of the function
// before it (the int3 after a call that never returns) is that function's
// code: the entry is patched in the plain form instead, its threads held,
// and nothing is written above it. Without the table entry the same code
// takes the generalised hot patch.
TEST_F(InterceptX64Test, FillerInsideAnotherFunctionIsNotWrittenTo) {
  code.Put(0xF00, {0x01, 0x00, 0x00, 0x00});  // unwind data: no prologue
  PVOID replacement = reinterpret_cast<PVOID>(Replacement);
  for (const std::size_t at : {0x800u, 0x880u}) {
    const bool described = at == 0x800;
    SCOPED_TRACE(described ? "the caller's extent ends inside the filler" : "no table entry");
    code.Put(at, Cat({{0x31, 0xC9, 0xE8}, Rel32(code.AddressAt(at + 7), code.AddressAt(kHelper)),
                      {0xCC}}));
    code.Put(at + 0x10, X64::kMovAddSeven);
    const Bytes before = code.Read(at, 0x20);
    // The caller's extent ends one byte into the filler above the entry.
    static RUNTIME_FUNCTION caller[1];
    caller[0].BeginAddress = static_cast<DWORD>(at);
    caller[0].EndAddress = static_cast<DWORD>(at + 0xC);
    caller[0].UnwindData = 0xF00;
    if (described) {
      ASSERT_TRUE(RtlAddFunctionTable(caller, 1, reinterpret_cast<DWORD64>(code.At(0))));
    }
    real = code.At(at + 0x10);
    ASSERT_EQ(AttachOne(&real, replacement), NO_ERROR);
    EXPECT_EQ(intercept::LastAttachReport().outcome, described
                                                         ? intercept::AttachOutcome::Plain
                                                         : intercept::AttachOutcome::GeneralHotPatch);
    if (described) EXPECT_EQ(code.Read(at, 0x10), Bytes(before.begin(), before.begin() + 0x10));
    EXPECT_EQ(reinterpret_cast<Fn>(code.At(at + 0x10))(1), 1008);
    ASSERT_EQ(DetachOne(&real, replacement), NO_ERROR);
    EXPECT_EQ(code.Read(at + 0x10, 0x10), Bytes(before.begin() + 0x10, before.end()));
    if (described) {
      EXPECT_EQ(code.Read(at, 0x10), Bytes(before.begin(), before.begin() + 0x10));
      RtlDeleteFunctionTable(caller);
    }
  }
}

[[gnu::noinline]] void ThrowSeven() { throw 7; }

// A moved call after a moved push: the callee throws, and the exception
// unwinds out of it through the trampoline (its unwind data pops the push),
// the replacement, to the caller of the diverted function.
TEST_F(InterceptX64Test, AnExceptionThroughAMovedCallReachesTheCaller) {
  constexpr std::size_t kThrowCell = 0x1300;
  code.Put(kThrowCell, Cell64(reinterpret_cast<std::uintptr_t>(&ThrowSeven)));
  // push rbx; call [rip+cell]; pop rbx; ret
  const std::uintptr_t at = code.AddressAt(0x7C0);
  code.Put(0x7BF, Cat({{0xC3, 0x53, 0xFF, 0x15}, Rel32(at + 7, code.AddressAt(kThrowCell)), {0x5B, 0xC3}}));
  PVOID target = code.At(0x7C0);
  real = target;
  ASSERT_EQ(AttachOne(&real, reinterpret_cast<PVOID>(Replacement)), NO_ERROR);
  EXPECT_EQ(intercept::LastAttachReport().outcome, intercept::AttachOutcome::Plain);
  int caught = 0;
  try {
    reinterpret_cast<Fn>(target)(1);
  } catch (int value) {
    caught = value;
  }
  EXPECT_EQ(caught, 7);
  ASSERT_EQ(DetachOne(&real, reinterpret_cast<PVOID>(Replacement)), NO_ERROR);
}

TEST_F(InterceptX64Test, ReplacementWithinReachIsJumpedToWithoutRelay) {
  code.Put(0x40, X64::kHotAddSeven);
  code.Put(0x100, X64::kAddSevenFrame);
  PVOID nearby = code.At(kNearReplacement);
  for (std::size_t entry : {std::size_t{0x40}, std::size_t{0x100}}) {
    SCOPED_TRACE(entry);
    PVOID target = code.At(entry);
    real = target;
    ASSERT_EQ(AttachOne(&real, nearby), NO_ERROR);
    const std::uintptr_t jumpAt = entry == 0x40 ? At(entry - 5) : At(entry);
    EXPECT_EQ(JumpDestination(reinterpret_cast<const std::uint8_t*>(jumpAt)), Address(nearby));
    EXPECT_EQ(reinterpret_cast<Fn>(target)(5), 1005);
    EXPECT_EQ(reinterpret_cast<Fn>(real)(5), 12);
    ASSERT_EQ(DetachOne(&real, nearby), NO_ERROR);
    EXPECT_EQ(reinterpret_cast<Fn>(target)(5), 12);
  }
}

TEST_F(InterceptX64Test, FailedStepCommitsNothingAndALaterWriteFailureUndoesAll) {
  PVOID first = nullptr;
  PVOID third = nullptr;
  ASSERT_NO_FATAL_FAILURE(ExpectAFailedStepCommitsNothing(code, first, third));
  PVOID replacement = reinterpret_cast<PVOID>(Replacement);
  const Bytes before = code.Read(0x100, 0x10);

  ASSERT_EQ(DetourTransactionBegin(), NO_ERROR);
  EXPECT_EQ(DetourAttach(&first, replacement), NO_ERROR);
  EXPECT_EQ(DetourAttach(&third, replacement), NO_ERROR);
  code.Put(0x180, {0x90});  // someone changes the entry before the commit
  EXPECT_EQ(DetourTransactionCommit(), ERROR_INVALID_BLOCK);
  EXPECT_EQ(first, code.At(0x100));
  EXPECT_EQ(third, code.At(0x180));
  EXPECT_EQ(code.Read(0x100, 0x10), before);
  EXPECT_EQ(reinterpret_cast<Fn>(code.At(0x100))(1), 8);
}

// Memory at a high address, far (more than 2 GB) from this program and from
// the system's DLLs; none when no candidate is free.
std::unique_ptr<CodeBuffer> FarCode() {
  const std::uintptr_t candidates[] = {0x300000000000, 0x310000000000, 0x500000000000, 0x80000000000};
  for (std::uintptr_t at : candidates) {
    auto code = std::make_unique<CodeBuffer>(false, at);
    if (code->Valid()) return code;
  }
  return nullptr;
}

TEST(InterceptX64Far, TargetsFarFromTheReplacementGetARelayWithinReach) {
  auto code = FarCode();
  ASSERT_NE(code, nullptr);
  X64::PutHelpers(*code);
  ASSERT_GT(Distance(code->AddressAt(0), Address(reinterpret_cast<void*>(Replacement))), 0x100000000u);
  RunDivertCases(*code);
}

TEST(InterceptX64Far, NoMemoryWithinReachIsReportedAndNothingChanges) {
  // Everything within 2 GB of the target is reserved by someone else.
  std::unique_ptr<CodeBuffer> code;
  std::vector<void*> walls;
  constexpr std::size_t kWall = 0x80100000;
  for (std::uintptr_t at : {std::uintptr_t{0x400000000000}, std::uintptr_t{0x410000000000},
                            std::uintptr_t{0x600000000000}}) {
    void* below = VirtualAlloc(reinterpret_cast<void*>(at - kWall), kWall, MEM_RESERVE, PAGE_NOACCESS);
    void* above = VirtualAlloc(reinterpret_cast<void*>(at + 0x10000), kWall, MEM_RESERVE, PAGE_NOACCESS);
    auto buffer = std::make_unique<CodeBuffer>(false, at);
    if (below != nullptr && above != nullptr && buffer->Valid()) {
      walls = {below, above};
      code = std::move(buffer);
      break;
    }
    if (below != nullptr) VirtualFree(below, 0, MEM_RELEASE);
    if (above != nullptr) VirtualFree(above, 0, MEM_RELEASE);
  }
  ASSERT_NE(code, nullptr);
  X64::PutHelpers(*code);
  code->Put(0x40, X64::kHotAddSeven);
  code->Put(0x100, X64::kAddSevenFrame);
  const Bytes before = code->Read(0, 0x200);
  PVOID replacement = reinterpret_cast<PVOID>(Replacement);
  for (std::size_t entry : {std::size_t{0x40}, std::size_t{0x100}}) {
    SCOPED_TRACE(entry);
    real = code->At(entry);
    EXPECT_EQ(AttachOne(&real, replacement), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(real, code->At(entry));
  }
  EXPECT_EQ(code->Read(0, 0x200), before);

  // A hot patch whose replacement is within reach needs no memory at all.
  real = code->At(0x40);
  PVOID nearby = code->At(kNearReplacement);
  ASSERT_EQ(AttachOne(&real, nearby), NO_ERROR);
  EXPECT_EQ(reinterpret_cast<Fn>(code->At(0x40))(1), 1001);
  ASSERT_EQ(DetachOne(&real, nearby), NO_ERROR);
  EXPECT_EQ(code->Read(0x40, 16), Bytes(before.begin() + 0x40, before.begin() + 0x50));
  for (void* wall : walls) VirtualFree(wall, 0, MEM_RELEASE);
}

#else

// The 32-bit mode's own cases: another engine's patch over our tail, and
// the transaction's rules (argument errors, steps outside a transaction,
// failed steps and writes, several steps, threads), which are the same code
// in either build and are run once, here.

// Another engine's patch written over ours after the attach: the detach
// leaves it whole and fails; once that engine has put our jump back, the
// detach restores the entry.
TEST_F(InterceptTest, DetachUnderAnotherEnginesJumpLeavesItWhole) {
  // Twelve moved bytes: our jump's int3 tail lies beyond the store window.
  code.Put(0x444, {0xC3, 0x90, 0x90, 0x90, 0x90, 0xC7, 0x44, 0x24, 0xFC, 0x01, 0, 0, 0, 0x8B, 0x44,
                   0x24, 0x04, 0x83, 0xC0, 0x07, 0xC3});
  const Bytes original = code.Read(0x445, 16);
  PVOID target = code.At(0x445);
  real = target;
  ASSERT_EQ(AttachOne(&real, reinterpret_cast<PVOID>(Replacement)), NO_ERROR);
  const Bytes ours = code.Read(0x445, 16);
  // Its patch covers our tail too: no-ops, then mov eax, kAddSeven; jmp eax.
  code.Put(0x445, Cat({Bytes(8, 0x90), {0xB8}, Rel32(0, code.AddressAt(kAddSeven)), {0xFF, 0xE0}}));
  const Bytes theirs = code.Read(0x445, 16);
  EXPECT_EQ(DetachOne(&real, reinterpret_cast<PVOID>(Replacement)), ERROR_INVALID_BLOCK);
  EXPECT_EQ(code.Read(0x445, 16), theirs);
  EXPECT_EQ(reinterpret_cast<Fn>(target)(1), 8);

  code.Put(0x445, ours);
  ASSERT_EQ(DetachOne(&real, reinterpret_cast<PVOID>(Replacement)), NO_ERROR);
  EXPECT_EQ(code.Read(0x445, 16), original);
  EXPECT_EQ(real, target);
}

TEST_F(InterceptTest, AttachAndDetachArgumentErrors) {
  code.Put(0x100, X86::kAddSevenFrame);
  PVOID target = code.At(0x100);
  PVOID replacement = reinterpret_cast<PVOID>(Replacement);
  PVOID null = nullptr;
  PVOID second = target;

  EXPECT_EQ(AttachOne(nullptr, replacement), ERROR_INVALID_HANDLE);
  EXPECT_EQ(AttachOne(&null, replacement), ERROR_INVALID_HANDLE);
  real = target;
  EXPECT_EQ(AttachOne(&real, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DetachOne(nullptr, replacement), ERROR_INVALID_HANDLE);
  EXPECT_EQ(DetachOne(&null, replacement), ERROR_INVALID_HANDLE);
  EXPECT_EQ(DetachOne(&real, replacement), ERROR_INVALID_BLOCK) << "never attached";

  ASSERT_EQ(AttachOne(&real, replacement), NO_ERROR);
  EXPECT_EQ(AttachOne(&second, reinterpret_cast<PVOID>(OtherReplacement)), ERROR_INVALID_BLOCK)
      << "a second attach of a diverted target";
  EXPECT_EQ(second, target);
  EXPECT_EQ(DetachOne(&real, reinterpret_cast<PVOID>(OtherReplacement)), ERROR_INVALID_BLOCK)
      << "another replacement";
  EXPECT_EQ(DetachOne(&second, replacement), ERROR_INVALID_BLOCK)
      << "a variable holding the target, not the trampoline";
  EXPECT_EQ(reinterpret_cast<Fn>(target)(1), 1008) << "still attached";
  ASSERT_EQ(DetachOne(&real, replacement), NO_ERROR);
  EXPECT_EQ(DetachOne(&real, replacement), ERROR_INVALID_BLOCK) << "removed already";
  EXPECT_EQ(real, target);
  EXPECT_EQ(reinterpret_cast<Fn>(target)(1), 8);
}

TEST_F(InterceptTest, StepsOutsideATransactionFailWithoutEffect) {
  code.Put(0x100, X86::kAddSevenFrame);
  real = code.At(0x100);
  EXPECT_EQ(DetourUpdateThread(GetCurrentThread()), ERROR_INVALID_OPERATION);
  EXPECT_EQ(DetourAttach(&real, reinterpret_cast<PVOID>(Replacement)), ERROR_INVALID_OPERATION);
  EXPECT_EQ(DetourDetach(&real, reinterpret_cast<PVOID>(Replacement)), ERROR_INVALID_OPERATION);
  EXPECT_EQ(DetourTransactionCommit(), ERROR_INVALID_OPERATION);
  EXPECT_EQ(real, code.At(0x100));
  EXPECT_EQ(*code.At(0x100), 0x55);

  ASSERT_EQ(DetourTransactionBegin(), NO_ERROR);
  EXPECT_EQ(DetourTransactionBegin(), ERROR_INVALID_OPERATION) << "one open transaction";
  EXPECT_EQ(DetourTransactionCommit(), NO_ERROR) << "the open one is intact";
  EXPECT_EQ(DetourTransactionCommit(), ERROR_INVALID_OPERATION);
}

TEST_F(InterceptTest, FailedStepCommitsNothing) {
  PVOID first = nullptr;
  PVOID third = nullptr;
  ASSERT_NO_FATAL_FAILURE(ExpectAFailedStepCommitsNothing(code, first, third));
  PVOID replacement = reinterpret_cast<PVOID>(Replacement);
  real = first;
  EXPECT_EQ(AttachOne(&real, replacement), NO_ERROR) << "nothing of the failed one is left held";
  EXPECT_EQ(DetachOne(&real, replacement), NO_ERROR);
}

TEST_F(InterceptTest, CommitUndoesEarlierStepsWhenALaterWriteFails) {
  PVOID first = code.Put(0x100, X86::kAddSevenFrame);
  PVOID second = code.Put(0x140, X86::kAddSevenFrame);
  PVOID replacement = reinterpret_cast<PVOID>(Replacement);
  const Bytes before = code.Read(0x100, 0x10);

  ASSERT_EQ(DetourTransactionBegin(), NO_ERROR);
  EXPECT_EQ(DetourAttach(&first, replacement), NO_ERROR);
  EXPECT_EQ(DetourAttach(&second, replacement), NO_ERROR);
  // Someone changes the second entry between the attach and the commit.
  code.Put(0x140, {0x90});
  EXPECT_EQ(DetourTransactionCommit(), ERROR_INVALID_BLOCK);

  EXPECT_EQ(first, code.At(0x100));
  EXPECT_EQ(second, code.At(0x140));
  EXPECT_EQ(code.Read(0x100, 0x10), before);
  EXPECT_EQ(reinterpret_cast<Fn>(code.At(0x100))(1), 8);
  EXPECT_EQ(*code.At(0x140), 0x90);
}

TEST_F(InterceptTest, SeveralStepsInOneTransaction) {
  PVOID plain = code.Put(0x100, X86::kAddSevenFrame);
  PVOID hot = code.Put(0x145, X86::kHotAddSeven);
  PVOID replacement = reinterpret_cast<PVOID>(Replacement);
  ASSERT_EQ(Transact([&] {
              const LONG a = DetourAttach(&plain, replacement);
              const LONG b = DetourAttach(&hot, replacement);
              return a != NO_ERROR ? a : b;
            }),
            NO_ERROR);
  real = plain;
  EXPECT_EQ(reinterpret_cast<Fn>(code.At(0x100))(1), 1008);
  real = hot;
  EXPECT_EQ(reinterpret_cast<Fn>(code.At(0x145))(1), 1008);
  ASSERT_EQ(Transact([&] {
              const LONG a = DetourDetach(&plain, replacement);
              const LONG b = DetourDetach(&hot, replacement);
              return a != NO_ERROR ? a : b;
            }),
            NO_ERROR);
  EXPECT_EQ(reinterpret_cast<Fn>(code.At(0x100))(1), 8);
  EXPECT_EQ(reinterpret_cast<Fn>(code.At(0x145))(1), 8);
}

TEST_F(InterceptTest, UpdateThreadKnowsTheCallingThreadByIdentity) {
  code.Put(0x100, X86::kAddSevenFrame);
  PVOID replacement = reinterpret_cast<PVOID>(Replacement);

  HANDLE self = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self,
                              0, FALSE, DUPLICATE_SAME_ACCESS));
  ASSERT_EQ(DetourTransactionBegin(), NO_ERROR);
  EXPECT_EQ(DetourUpdateThread(GetCurrentThread()), NO_ERROR);
  EXPECT_EQ(DetourUpdateThread(self), NO_ERROR) << "a real handle of this thread";
  EXPECT_EQ(DetourTransactionCommit(), NO_ERROR);
  CloseHandle(self);

  // Another thread is held at the commit, moved if it stopped in the bytes
  // replaced, and let go again.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<DWORD> otherId{0};
  std::thread other([&] {
    otherId = GetCurrentThreadId();
    WaitForSingleObject(event, INFINITE);
  });
  while (otherId == 0) SwitchToThread();
  HANDLE otherHandle = OpenThread(THREAD_ALL_ACCESS, FALSE, otherId);
  ASSERT_NE(otherHandle, nullptr);
  real = code.At(0x100);
  ASSERT_EQ(DetourTransactionBegin(), NO_ERROR);
  EXPECT_EQ(DetourUpdateThread(otherHandle), NO_ERROR);
  EXPECT_EQ(DetourUpdateThread(otherHandle), NO_ERROR) << "twice";
  EXPECT_EQ(DetourAttach(&real, replacement), NO_ERROR);
  EXPECT_EQ(DetourTransactionCommit(), NO_ERROR);
  EXPECT_EQ(reinterpret_cast<Fn>(code.At(0x100))(1), 1008);
  EXPECT_EQ(SuspendThread(otherHandle), 0u) << "resumed after the commit";
  ResumeThread(otherHandle);
  ASSERT_EQ(DetachOne(&real, replacement), NO_ERROR);
  EXPECT_EQ(*code.At(0x100), 0x55);
  SetEvent(event);
  other.join();
  CloseHandle(otherHandle);
  CloseHandle(event);

  ASSERT_EQ(DetourTransactionBegin(), NO_ERROR);
  EXPECT_EQ(DetourUpdateThread(nullptr), ERROR_INVALID_HANDLE);
  EXPECT_EQ(DetourTransactionCommit(), ERROR_INVALID_HANDLE);
}

TEST_F(InterceptTest, SecondThreadCannotBeginWhileATransactionIsOpen) {
  PVOID mine = code.Put(0x100, X86::kAddSevenFrame);
  PVOID theirs = code.Put(0x140, X86::kAddSevenFrame);
  PVOID replacement = reinterpret_cast<PVOID>(Replacement);

  ASSERT_EQ(DetourTransactionBegin(), NO_ERROR);
  ASSERT_EQ(DetourAttach(&mine, replacement), NO_ERROR);
  LONG results[5] = {};
  std::thread([&] {
    results[0] = DetourTransactionBegin();
    results[1] = DetourUpdateThread(GetCurrentThread());
    results[2] = DetourAttach(&theirs, replacement);
    results[3] = DetourDetach(&mine, replacement);
    results[4] = DetourTransactionCommit();
  }).join();
  for (LONG r : results) EXPECT_EQ(r, ERROR_INVALID_OPERATION);
  EXPECT_EQ(theirs, code.At(0x140));
  EXPECT_EQ(DetourTransactionCommit(), NO_ERROR) << "the open transaction is untouched";
  real = mine;
  EXPECT_EQ(reinterpret_cast<Fn>(code.At(0x100))(1), 1008);
  EXPECT_EQ(*code.At(0x140), 0x55);

  LONG later = ERROR_INVALID_OPERATION;
  std::thread([&] {
    later = DetourTransactionBegin();
    if (later == NO_ERROR) later = DetourTransactionCommit();
  }).join();
  EXPECT_EQ(later, NO_ERROR) << "free again once committed";
  ASSERT_EQ(DetachOne(&real, replacement), NO_ERROR);
}

#endif

}  // namespace
