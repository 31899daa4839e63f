// Attach, call and detach on 32-bit x86 entry code built by the tests, and
// the transaction rules, in this process.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "../code_buffer.h"
#include "../foreign_jump_check.h"
#include "intercept/diagnosis.h"
#include "intercept/intercept.h"

namespace {

using namespace intercept_test;

using CdeclFn = int (*)(int);
using FastFn = int(__fastcall*)(int);

// The real-entry variable of the case under test.
PVOID real = nullptr;

int Replacement(int x) { return reinterpret_cast<CdeclFn>(real)(x) + 1000; }
int __fastcall FastReplacement(int x) { return reinterpret_cast<FastFn>(real)(x) + 1000; }
int OtherReplacement(int x) { return reinterpret_cast<CdeclFn>(real)(x) + 2000; }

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

constexpr std::size_t kHelper = 0x1000;     // returns 7
constexpr std::size_t kAddSeven = 0x1040;   // cdecl x + 7
constexpr std::size_t kCell = 0x1100;       // holds the address of kAddSeven
constexpr std::size_t kPcThunk = 0x1200;    // mov ebx, [esp]; ret

const Bytes kAddSevenFrame = {0x55, 0x8B, 0xEC, 0x8B, 0x45, 0x08, 0x83, 0xC0, 0x07, 0x5D, 0xC3};
const Bytes kHotAddSeven = {0x8B, 0xFF, 0x55, 0x8B, 0xEC, 0x8B, 0x45,
                            0x08, 0x83, 0xC0, 0x07, 0x5D, 0xC3};

class InterceptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    code.Put(kHelper, {0xB8, 0x07, 0x00, 0x00, 0x00, 0xC3});
    code.Put(kAddSeven, {0x8B, 0x44, 0x24, 0x04, 0x83, 0xC0, 0x07, 0xC3});
    code.Put(kCell, Rel32(0, code.AddressAt(kAddSeven)));
    code.Put(kPcThunk, {0x8B, 0x1C, 0x24, 0xC3});
  }
  std::uint32_t At(std::size_t offset) const { return code.AddressAt(offset); }

  CodeBuffer code;
};

// Plain and short-function cases get a byte of code right above the entry:
// over filler, an entry with a first instruction of two bytes or more takes
// the generalised hot patch instead.
enum class Form { HotPatch, Plain, GeneralHotPatch, ShortFunction };

struct DivertCase {
  const char* name;
  std::size_t entry;
  // Writes the entry code; `at` is the entry's address.
  std::function<void(CodeBuffer&, std::uint32_t at)> build;
  bool fastcall;
  Form form;
  int args[2];
  int results[2];  // of the target's own code
};

const DivertCase kDivert[] = {
    {"hot patch, int3 padding", 0x40,
     [](CodeBuffer& c, std::uint32_t) { c.Put(0x40, kHotAddSeven); }, false, Form::HotPatch,
     {1, -9}, {8, -2}},
    {"hot patch, nop padding", 0x80,
     [](CodeBuffer& c, std::uint32_t) {
       c.Put(0x7B, Cat({{0x90, 0x90, 0x90, 0x90, 0x90}, kHotAddSeven}));
     },
     false, Form::HotPatch, {1, 2}, {8, 9}},
    {"hot patch at the end of a cache line", 0x3FE,
     [](CodeBuffer& c, std::uint32_t) { c.Put(0x3FE, kHotAddSeven); }, false, Form::HotPatch,
     {1, 2}, {8, 9}},
    {"mov edi, edi after short padding is plain", 0xC5,
     [](CodeBuffer& c, std::uint32_t) { c.Put(0xC0, Cat({{0xC3, 0xCC, 0xCC, 0xCC, 0xCC}, kHotAddSeven})); },
     false, Form::Plain, {1, 2}, {8, 9}},
    {"frame set-up", 0x100, [](CodeBuffer& c, std::uint32_t) { c.Put(0x100, kAddSevenFrame); },
     false, Form::Plain, {1, 2}, {8, 9}},
    {"call first", 0x140,
     [](CodeBuffer& c, std::uint32_t at) {
       c.Put(0x140, Cat({{0xE8}, Rel32(at + 5, c.AddressAt(kHelper)), {0x03, 0x44, 0x24, 0x04, 0xC3}}));
     },
     false, Form::Plain, {1, 2}, {8, 9}},
    {"call after the frame set-up", 0x180,
     [](CodeBuffer& c, std::uint32_t at) {
       c.Put(0x180, Cat({{0x55, 0x8B, 0xEC, 0xE8}, Rel32(at + 8, c.AddressAt(kHelper)),
                         {0x03, 0x45, 0x08, 0x5D, 0xC3}}));
     },
     false, Form::Plain, {1, 2}, {8, 9}},
    {"short conditional jump", 0x1C0,
     [](CodeBuffer& c, std::uint32_t) {
       c.Put(0x1C0, {0x85, 0xC9, 0x74, 0x04, 0x8D, 0x41, 0x07, 0xC3, 0xB8, 0x2A, 0, 0, 0, 0xC3});
     },
     true, Form::Plain, {0, 5}, {42, 12}},
    {"near conditional jump", 0x200,
     [](CodeBuffer& c, std::uint32_t at) {
       c.Put(0x200, Cat({{0x85, 0xC9, 0x0F, 0x84}, Rel32(at + 8, at + 0x20), {0x8D, 0x41, 0x07, 0xC3}}));
       c.Put(0x220, {0xB8, 0x2A, 0, 0, 0, 0xC3});
     },
     true, Form::Plain, {0, 5}, {42, 12}},
    {"short jump over int3", 0x240,
     [](CodeBuffer& c, std::uint32_t) {
       c.Put(0x240, {0x8B, 0x44, 0x24, 0x04, 0xEB, 0x01, 0xCC, 0x83, 0xC0, 0x07, 0xC3});
     },
     false, Form::Plain, {1, 2}, {8, 9}},
    {"someone else's near jump", 0x280,
     [](CodeBuffer& c, std::uint32_t at) {
       c.Put(0x280, Cat({{0xE9}, Rel32(at + 5, c.AddressAt(kAddSeven))}));
     },
     false, Form::Plain, {1, 2}, {8, 9}},
    {"indirect jump through a cell", 0x2C0,
     [](CodeBuffer& c, std::uint32_t) {
       c.Put(0x2C0, Cat({{0xFF, 0x25}, Rel32(0, c.AddressAt(kCell))}));
     },
     false, Form::Plain, {1, 2}, {8, 9}},
    {"thread block read", 0x300,
     [](CodeBuffer& c, std::uint32_t) {
       c.Put(0x300, {0x64, 0xA1, 0, 0, 0, 0, 0x8B, 0x44, 0x24, 0x04, 0x83, 0xC0, 0x07, 0xC3});
     },
     false, Form::Plain, {1, 2}, {8, 9}},
    {"frame set-up, line offset 3", 0x343,
     [](CodeBuffer& c, std::uint32_t) { c.Put(0x343, kAddSevenFrame); }, false, Form::Plain,
     {1, 2}, {8, 9}},
    {"frame set-up, line offset 5", 0x385,
     [](CodeBuffer& c, std::uint32_t) { c.Put(0x385, kAddSevenFrame); }, false, Form::Plain,
     {1, 2}, {8, 9}},
    {"frame set-up, line offset 59", 0x3BB,
     [](CodeBuffer& c, std::uint32_t) { c.Put(0x3BB, kAddSevenFrame); }, false, Form::Plain,
     {1, 2}, {8, 9}},
    {"moved bytes beyond the store window", 0x445,
     [](CodeBuffer& c, std::uint32_t) {
       c.Put(0x445, {0x90, 0x90, 0x90, 0x90, 0xC7, 0x44, 0x24, 0xFC, 0x01, 0, 0, 0, 0x8B, 0x44,
                     0x24, 0x04, 0x83, 0xC0, 0x07, 0xC3});
     },
     false, Form::Plain, {1, 2}, {8, 9}},
    {"generalised hot patch: mov eax, [esp+4] first", 0x4C5,
     [](CodeBuffer& c, std::uint32_t) { c.Put(0x4C5, {0x8B, 0x44, 0x24, 0x04, 0x83, 0xC0, 0x07, 0xC3}); },
     false, Form::GeneralHotPatch, {1, 2}, {8, 9}},
    {"generalised hot patch: short conditional jump first", 0x505,
     [](CodeBuffer& c, std::uint32_t) {
       c.Put(0x505, {0x85, 0xC9, 0x74, 0x04, 0x8D, 0x41, 0x07, 0xC3, 0xB8, 0x2A, 0, 0, 0, 0xC3});
     },
     true, Form::GeneralHotPatch, {0, 5}, {42, 12}},
    {"generalised hot patch: call first after nop filler", 0x545,
     [](CodeBuffer& c, std::uint32_t at) {
       c.Put(0x540, Bytes(5, 0x90));
       c.Put(0x545, Cat({{0x6A, 0x00, 0x58, 0xE8}, Rel32(at + 8, c.AddressAt(kHelper)),
                         {0x03, 0x44, 0x24, 0x04, 0xC3}}));
     },
     false, Form::GeneralHotPatch, {1, 2}, {8, 9}},
    {"short function: lea and ret over int3", 0x585,
     [](CodeBuffer& c, std::uint32_t) { c.Put(0x585, {0x8D, 0x41, 0x07, 0xC3}); }, true,
     Form::ShortFunction, {1, 2}, {8, 9}},
    {"short function: jump to another function over nop", 0x5C5,
     [](CodeBuffer& c, std::uint32_t at) {
       c.Put(0x5C5, Cat({{0x8B, 0xC9, 0xEB}, {static_cast<std::uint8_t>(c.AddressAt(0x5E0) - (at + 4))},
                         {0x90}}));
       c.Put(0x5E0, {0x8D, 0x41, 0x07, 0xC3});
     },
     true, Form::ShortFunction, {1, 2}, {8, 9}},
    // No single store makes the jump live, but it replaces several
    // instructions: written, and taken back, with every other thread held.
    {"jump straddling a cache line", 0x63D, [](CodeBuffer& c, std::uint32_t) { c.Put(0x63D, kAddSevenFrame); },
     false, Form::Plain, {1, 2}, {8, 9}},
    {"hot-patch form straddling a cache line, plain", 0x6BF,
     [](CodeBuffer& c, std::uint32_t) { c.Put(0x6BF, kHotAddSeven); }, false, Form::Plain, {1, 2}, {8, 9}},
};

int Call(const DivertCase& c, PVOID fn, int arg) {
  return c.fastcall ? reinterpret_cast<FastFn>(fn)(arg) : reinterpret_cast<CdeclFn>(fn)(arg);
}

TEST_F(InterceptTest, AttachDivertsEveryCallAndDetachRestoresTheEntry) {
  for (const DivertCase& c : kDivert) {
    SCOPED_TRACE(c.name);
    PVOID target = code.At(c.entry);
    if (c.form == Form::Plain || c.form == Form::ShortFunction) code.Put(c.entry - 1, {0xC3});
    c.build(code, At(c.entry));
    const Bytes before = code.Read(c.entry - 5, 32);
    PVOID replacement = reinterpret_cast<PVOID>(c.fastcall ? reinterpret_cast<void (*)()>(FastReplacement)
                                                           : reinterpret_cast<void (*)()>(Replacement));
    for (int i = 0; i < 2; ++i) ASSERT_EQ(Call(c, target, c.args[i]), c.results[i]);

    real = target;
    ASSERT_EQ(AttachOne(&real, replacement), NO_ERROR);
    const PVOID trampoline = real;
    if (c.form == Form::HotPatch) {
      EXPECT_EQ(trampoline, code.At(c.entry + 2));
      EXPECT_EQ(code.Read(c.entry, 2), (Bytes{0xEB, 0xF9}));
      EXPECT_EQ(*code.At(c.entry - 5), 0xE9);
    } else if (c.form == Form::GeneralHotPatch) {
      EXPECT_NE(trampoline, target);
      EXPECT_EQ(code.Read(c.entry, 2), (Bytes{0xEB, 0xF9}));
      EXPECT_EQ(*code.At(c.entry - 5), 0xE9);
      EXPECT_EQ(code.Read(c.entry + 2, 8), Bytes(before.begin() + 7, before.begin() + 15))
          << "only the first two bytes change";
    } else {
      EXPECT_NE(trampoline, target);
      EXPECT_NE(trampoline, code.At(c.entry + 2));
      EXPECT_EQ(*code.At(c.entry), 0xE9);
    }
    EXPECT_EQ(ProtectionOf(target), static_cast<DWORD>(PAGE_EXECUTE_READ));
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(Call(c, target, c.args[i]), c.results[i] + 1000) << "the entry is diverted";
      EXPECT_EQ(Call(c, trampoline, c.args[i]), c.results[i]) << "the trampoline runs the target's code";
    }

    ASSERT_EQ(DetachOne(&real, replacement), NO_ERROR);
    EXPECT_EQ(real, target);
    EXPECT_EQ(code.Read(c.entry, 27), Bytes(before.begin() + 5, before.end()));
    EXPECT_EQ(ProtectionOf(target), static_cast<DWORD>(PAGE_EXECUTE_READ));
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(Call(c, target, c.args[i]), c.results[i]);
      EXPECT_EQ(Call(c, trampoline, c.args[i]), c.results[i]) << "the trampoline is kept";
    }

    ASSERT_EQ(AttachOne(&real, replacement), NO_ERROR) << "attach again";
    EXPECT_EQ(real, trampoline) << "the kept trampoline is used again";
    EXPECT_EQ(Call(c, target, c.args[0]), c.results[0] + 1000);
    ASSERT_EQ(DetachOne(&real, replacement), NO_ERROR);
    EXPECT_EQ(code.Read(c.entry, 27), Bytes(before.begin() + 5, before.end()));
  }
}

TEST_F(InterceptTest, HotPatchReattachWithAnotherReplacement) {
  code.Put(0x40, kHotAddSeven);
  PVOID target = code.At(0x40);
  real = target;
  ASSERT_EQ(AttachOne(&real, reinterpret_cast<PVOID>(Replacement)), NO_ERROR);
  ASSERT_EQ(DetachOne(&real, reinterpret_cast<PVOID>(Replacement)), NO_ERROR);
  ASSERT_EQ(AttachOne(&real, reinterpret_cast<PVOID>(OtherReplacement)), NO_ERROR);
  EXPECT_EQ(real, code.At(0x42));
  EXPECT_EQ(reinterpret_cast<CdeclFn>(target)(1), 2008);
  EXPECT_EQ(DetachOne(&real, reinterpret_cast<PVOID>(Replacement)), ERROR_INVALID_BLOCK);
  ASSERT_EQ(DetachOne(&real, reinterpret_cast<PVOID>(OtherReplacement)), NO_ERROR);
  EXPECT_EQ(reinterpret_cast<CdeclFn>(target)(1), 8);
}

struct RefusalCase {
  const char* name;
  std::size_t entry;
  std::function<void(CodeBuffer&, std::uint32_t at)> build;
};

const RefusalCase kRefused[] = {
    {"returns within five bytes, code after it", 0x40,
     [](CodeBuffer& c, std::uint32_t) { c.Put(0x3F, {0xC3, 0x31, 0xC0, 0xC3, 0x55, 0x8B, 0xEC}); }},
    {"someone else's short jump", 0x80,
     [](CodeBuffer& c, std::uint32_t) { c.Put(0x80, Cat({{0xEB, 0x03, 0xCC, 0xCC, 0xCC}, kAddSevenFrame})); }},
    {"someone else's short jump to a long jump after another instruction", 0xC0,
     [](CodeBuffer& c, std::uint32_t at) {
       c.Put(0xC0, Cat({{0xEB, 0x03, 0xCC, 0xCC, 0xCC, 0x90, 0xE9}, Rel32(at + 12, c.AddressAt(kAddSeven))}));
     }},
    {"debugger breakpoint", 0x100,
     [](CodeBuffer& c, std::uint32_t) { c.Put(0x100, Cat({{0xCC}, Bytes(kAddSevenFrame.begin() + 1, kAddSevenFrame.end())})); }},
    {"jecxz", 0x140, [](CodeBuffer& c, std::uint32_t) { c.Put(0x140, {0xE3, 0x02, 0x90, 0x90, 0x90, 0x90, 0xC3}); }},
    {"loop back into the moved bytes", 0x180,
     [](CodeBuffer& c, std::uint32_t) { c.Put(0x17F, {0xC3, 0x31, 0xC0, 0x40, 0x75, 0xFD, 0xC3}); }},
    {"call to the next instruction", 0x1C0,
     [](CodeBuffer& c, std::uint32_t) { c.Put(0x1C0, {0xE8, 0, 0, 0, 0, 0x58, 0xC3}); }},
    {"call to a return-address reader", 0x200,
     [](CodeBuffer& c, std::uint32_t at) {
       c.Put(0x200, Cat({{0xE8}, Rel32(at + 5, c.AddressAt(kPcThunk)), {0x8D, 0x43, 0x10, 0xC3}}));
     }},
};

TEST_F(InterceptTest, RefusedTargetsStayAsTheyWere) {
  for (const RefusalCase& c : kRefused) {
    SCOPED_TRACE(c.name);
    c.build(code, At(c.entry));
    const Bytes before = code.Read(c.entry - 8, 40);
    real = code.At(c.entry);
    EXPECT_EQ(AttachOne(&real, reinterpret_cast<PVOID>(Replacement)), ERROR_INVALID_BLOCK);
    EXPECT_EQ(real, code.At(c.entry));
    EXPECT_EQ(code.Read(c.entry - 8, 40), before);
  }
}

// Another engine's short jump first (foreign_jump_check.h).
const ForeignJumpCase kForeignJumps[] = {
    {"live hot patch: its long jump in the filler above", 0x305, 0x300,
     [](CodeBuffer& c, std::uintptr_t at) {
       c.Put(0x300, Cat({{0xE9}, Rel32(at, c.AddressAt(kAddSeven)), {0xEB, 0xF9},
                         Bytes(kHotAddSeven.begin() + 2, kHotAddSeven.end())}));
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

TEST_F(InterceptTest, AnotherEnginesShortJumpIsFollowedToTheJumpItLeadsTo) {
  for (const ForeignJumpCase& c : kForeignJumps) {
    ExpectForeignJumpFollowed(code, c, real, reinterpret_cast<PVOID>(Replacement), AttachOne, DetachOne);
  }
}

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
  EXPECT_EQ(reinterpret_cast<CdeclFn>(target)(1), 8);

  code.Put(0x445, ours);
  ASSERT_EQ(DetachOne(&real, reinterpret_cast<PVOID>(Replacement)), NO_ERROR);
  EXPECT_EQ(code.Read(0x445, 16), original);
  EXPECT_EQ(real, target);
}

// A short function whose filler is the staging place of the next entry's
// hot patch, attached in the same transaction: the second to come is refused.
TEST_F(InterceptTest, FillerThatAnotherDiversionUsesIsLeftAlone) {
  code.Put(0x23F, Cat({{0xC3, 0x31, 0xC0, 0xC3}, Bytes(5, 0xCC), {0x8B, 0x44, 0x24, 0x04, 0x83, 0xC0, 0x07, 0xC3}}));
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
  code.Put(entry, {0x55, 0x8B, 0xEC});
  real = code.At(entry);
  EXPECT_EQ(AttachOne(&real, reinterpret_cast<PVOID>(Replacement)), ERROR_INVALID_BLOCK);
  EXPECT_EQ(real, code.At(entry));
  EXPECT_EQ(code.Read(entry, 3), (Bytes{0x55, 0x8B, 0xEC}));
}

TEST_F(InterceptTest, AttachAndDetachArgumentErrors) {
  code.Put(0x100, kAddSevenFrame);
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
  EXPECT_EQ(reinterpret_cast<CdeclFn>(target)(1), 1008) << "still attached";
  ASSERT_EQ(DetachOne(&real, replacement), NO_ERROR);
  EXPECT_EQ(DetachOne(&real, replacement), ERROR_INVALID_BLOCK) << "removed already";
  EXPECT_EQ(real, target);
  EXPECT_EQ(reinterpret_cast<CdeclFn>(target)(1), 8);
}

TEST_F(InterceptTest, StepsOutsideATransactionFailWithoutEffect) {
  code.Put(0x100, kAddSevenFrame);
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
  code.Put(0x100, kAddSevenFrame);
  code.Put(0x13F, {0xC3, 0x31, 0xC0, 0xC3, 0x55, 0x8B, 0xEC});  // refused
  code.Put(0x180, kAddSevenFrame);
  PVOID first = code.At(0x100);
  PVOID refused = code.At(0x140);
  PVOID third = code.At(0x180);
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
  real = first;
  EXPECT_EQ(AttachOne(&real, replacement), NO_ERROR) << "nothing of the failed one is left held";
  EXPECT_EQ(DetachOne(&real, replacement), NO_ERROR);
}

TEST_F(InterceptTest, CommitUndoesEarlierStepsWhenALaterWriteFails) {
  code.Put(0x100, kAddSevenFrame);
  code.Put(0x140, kAddSevenFrame);
  PVOID first = code.At(0x100);
  PVOID second = code.At(0x140);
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
  EXPECT_EQ(reinterpret_cast<CdeclFn>(code.At(0x100))(1), 8);
  EXPECT_EQ(*code.At(0x140), 0x90);
}

TEST_F(InterceptTest, SeveralStepsInOneTransaction) {
  code.Put(0x100, kAddSevenFrame);
  code.Put(0x145, kHotAddSeven);
  PVOID plain = code.At(0x100);
  PVOID hot = code.At(0x145);
  PVOID replacement = reinterpret_cast<PVOID>(Replacement);
  ASSERT_EQ(Transact([&] {
              const LONG a = DetourAttach(&plain, replacement);
              const LONG b = DetourAttach(&hot, replacement);
              return a != NO_ERROR ? a : b;
            }),
            NO_ERROR);
  real = plain;
  EXPECT_EQ(reinterpret_cast<CdeclFn>(code.At(0x100))(1), 1008);
  real = hot;
  EXPECT_EQ(reinterpret_cast<CdeclFn>(code.At(0x145))(1), 1008);
  ASSERT_EQ(Transact([&] {
              const LONG a = DetourDetach(&plain, replacement);
              const LONG b = DetourDetach(&hot, replacement);
              return a != NO_ERROR ? a : b;
            }),
            NO_ERROR);
  EXPECT_EQ(reinterpret_cast<CdeclFn>(code.At(0x100))(1), 8);
  EXPECT_EQ(reinterpret_cast<CdeclFn>(code.At(0x145))(1), 8);
}

TEST_F(InterceptTest, UpdateThreadKnowsTheCallingThreadByIdentity) {
  code.Put(0x100, kAddSevenFrame);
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
  EXPECT_EQ(reinterpret_cast<CdeclFn>(code.At(0x100))(1), 1008);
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
  code.Put(0x100, kAddSevenFrame);
  code.Put(0x140, kAddSevenFrame);
  PVOID mine = code.At(0x100);
  PVOID theirs = code.At(0x140);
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
  EXPECT_EQ(reinterpret_cast<CdeclFn>(code.At(0x100))(1), 1008);
  EXPECT_EQ(*code.At(0x140), 0x55);

  LONG later = ERROR_INVALID_OPERATION;
  std::thread([&] {
    later = DetourTransactionBegin();
    if (later == NO_ERROR) later = DetourTransactionCommit();
  }).join();
  EXPECT_EQ(later, NO_ERROR) << "free again once committed";
  ASSERT_EQ(DetachOne(&real, replacement), NO_ERROR);
}

}  // namespace
