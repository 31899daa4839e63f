// Attach, call and detach on x86-64 entry code built by the tests, in this
// process: hot-patch and plain forms, RIP-relative operands and relative
// branches relocated into trampolines, refusals, and relays for targets far
// from the replacement, including a search for near memory that must fail.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "../code_buffer.h"
#include "../foreign_jump_check.h"
#include "intercept/diagnosis.h"
#include "intercept/intercept.h"

namespace {

using namespace intercept_test;

using Fn = int (*)(int);

// The real-entry variable of the case under test.
PVOID real = nullptr;

int Replacement(int x) { return reinterpret_cast<Fn>(real)(x) + 1000; }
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

constexpr std::size_t kHelper = 0x1000;    // returns 7, keeps ecx
constexpr std::size_t kAddSeven = 0x1040;  // x + 7
constexpr std::size_t kCell = 0x1100;      // holds the address of kAddSeven
constexpr std::size_t kSeven = 0x1140;     // the dword 7
constexpr std::size_t kPcThunk = 0x1200;   // mov rax, [rsp]; ret
constexpr std::size_t kNearReplacement = 0x1240;  // x + 1000, in the target's buffer

// lea rsp, [rsp+0]; lea eax, [rcx+7]; ret
const Bytes kHotAddSeven = {0x48, 0x8D, 0xA4, 0x24, 0, 0, 0, 0, 0x8D, 0x41, 0x07, 0xC3};
// push rbp; mov rbp, rsp; lea eax, [rcx+7]; pop rbp; ret
const Bytes kAddSevenFrame = {0x55, 0x48, 0x89, 0xE5, 0x8D, 0x41, 0x07, 0x5D, 0xC3};

void PutHelpers(CodeBuffer& code) {
  code.Put(kHelper, {0xB8, 0x07, 0x00, 0x00, 0x00, 0xC3});
  code.Put(kAddSeven, {0x8D, 0x41, 0x07, 0xC3});
  code.Put(kCell, Cell64(code.AddressAt(kAddSeven)));
  code.Put(kSeven, {0x07, 0x00, 0x00, 0x00});
  code.Put(kPcThunk, {0x48, 0x8B, 0x04, 0x24, 0xC3});
  code.Put(kNearReplacement, {0x8D, 0x81, 0xE8, 0x03, 0x00, 0x00, 0xC3});
}

class InterceptX64Test : public ::testing::Test {
 protected:
  void SetUp() override { PutHelpers(code); }
  std::uintptr_t At(std::size_t offset) const { return code.AddressAt(offset); }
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
  std::function<void(CodeBuffer&, std::uintptr_t at)> build;
  Form form;
  int args[2];
  int results[2];  // of the target's own code
  bool needsAvx = false;
};

const DivertCase kDivert[] = {
    {"hot patch, int3 padding", 0x40, [](CodeBuffer& c, std::uintptr_t) { c.Put(0x40, kHotAddSeven); },
     Form::HotPatch, {1, -9}, {8, -2}},
    {"hot patch, nop padding", 0x80,
     [](CodeBuffer& c, std::uintptr_t) { c.Put(0x7A, Cat({Bytes(6, 0x90), kHotAddSeven})); },
     Form::HotPatch, {1, 2}, {8, 9}},
    {"hot patch at the end of a cache line", 0x3FE,
     [](CodeBuffer& c, std::uintptr_t) { c.Put(0x3FE, kHotAddSeven); }, Form::HotPatch, {1, 2}, {8, 9}},
    {"lea rsp after five bytes of padding is plain", 0xC5,
     [](CodeBuffer& c, std::uintptr_t) { c.Put(0xC0, Cat({{0xC3, 0xCC, 0xCC, 0xCC, 0xCC}, kHotAddSeven})); },
     Form::Plain, {1, 2}, {8, 9}},
    {"frame set-up", 0x100, [](CodeBuffer& c, std::uintptr_t) { c.Put(0x100, kAddSevenFrame); },
     Form::Plain, {1, 2}, {8, 9}},
    {"stack reservation", 0x140,
     [](CodeBuffer& c, std::uintptr_t) {
       c.Put(0x140, {0x48, 0x83, 0xEC, 0x28, 0x8D, 0x41, 0x07, 0x48, 0x83, 0xC4, 0x28, 0xC3});
     },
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
    {"jcc rel8 forward out of the moved bytes", 0x280,
     [](CodeBuffer& c, std::uintptr_t) {
       c.Put(0x280, {0x85, 0xC9, 0x74, 0x04, 0x8D, 0x41, 0x07, 0xC3, 0xB8, 0x2A, 0, 0, 0, 0xC3});
     },
     Form::Plain, {0, 5}, {42, 12}},
    {"jcc rel32", 0x2C0,
     [](CodeBuffer& c, std::uintptr_t at) {
       c.Put(0x2C0, Cat({{0x85, 0xC9, 0x0F, 0x84}, Rel32(at + 8, at + 0x20), {0x8D, 0x41, 0x07, 0xC3}}));
       c.Put(0x2E0, {0xB8, 0x2A, 0, 0, 0, 0xC3});
     },
     Form::Plain, {0, 5}, {42, 12}},
    {"jmp [rip+x] through a cell", 0x300,
     [](CodeBuffer& c, std::uintptr_t at) {
       c.Put(0x300, Cat({{0xFF, 0x25}, Rel32(at + 6, c.AddressAt(kCell))}));
     },
     Form::Plain, {1, 2}, {8, 9}},
    {"REX.W instructions", 0x340,
     [](CodeBuffer& c, std::uintptr_t) { c.Put(0x340, {0x48, 0x63, 0xC1, 0x48, 0x83, 0xC0, 0x07, 0xC3}); },
     Form::Plain, {1, -2}, {8, 5}},
    {"two-byte VEX", 0x380,
     [](CodeBuffer& c, std::uintptr_t) {
       c.Put(0x380, {0xC5, 0xF9, 0x6E, 0xC1, 0xC5, 0xF9, 0x7E, 0xC0, 0x83, 0xC0, 0x07, 0xC3});
     },
     Form::Plain, {1, 2}, {8, 9}, true},
    {"three-byte VEX", 0x3C0,
     [](CodeBuffer& c, std::uintptr_t) {
       c.Put(0x3C0, {0xC4, 0xE1, 0x79, 0x6E, 0xC1, 0xC4, 0xE1, 0x79, 0x7E, 0xC0, 0x83, 0xC0, 0x07, 0xC3});
     },
     Form::Plain, {1, 2}, {8, 9}, true},
    {"mov rax, imm64", 0x440,
     [](CodeBuffer& c, std::uintptr_t) {
       c.Put(0x440, {0x48, 0xB8, 0x07, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xC8, 0xC3});
     },
     Form::Plain, {1, 2}, {8, 9}},
    {"SSE with a mandatory prefix", 0x480,
     [](CodeBuffer& c, std::uintptr_t) {
       c.Put(0x480, {0x66, 0x0F, 0x6E, 0xC1, 0x66, 0x0F, 0x7E, 0xC0, 0x83, 0xC0, 0x07, 0xC3});
     },
     Form::Plain, {1, 2}, {8, 9}},
    {"frame set-up, line offset 59", 0x4FB,
     [](CodeBuffer& c, std::uintptr_t) { c.Put(0x4FB, kAddSevenFrame); }, Form::Plain, {1, 2}, {8, 9}},
    {"someone else's near jump", 0x540,
     [](CodeBuffer& c, std::uintptr_t at) { c.Put(0x540, Cat({{0xE9}, Rel32(at + 5, c.AddressAt(kAddSeven))})); },
     Form::Plain, {1, 2}, {8, 9}},
    {"moved bytes beyond the store window", 0x585,
     [](CodeBuffer& c, std::uintptr_t) {
       c.Put(0x585, {0x90, 0x90, 0x90, 0x90, 0xC7, 0x44, 0x24, 0xF8, 0x01, 0, 0, 0, 0x8D, 0x41, 0x07, 0xC3});
     },
     Form::Plain, {1, 2}, {8, 9}},
    {"generalised hot patch: mov eax, ecx first", 0x5C5,
     [](CodeBuffer& c, std::uintptr_t) { c.Put(0x5C5, {0x89, 0xC8, 0x83, 0xC0, 0x07, 0xC3}); },
     Form::GeneralHotPatch, {1, 2}, {8, 9}},
    {"generalised hot patch: short conditional jump first", 0x605,
     [](CodeBuffer& c, std::uintptr_t) {
       c.Put(0x605, {0x85, 0xC9, 0x74, 0x04, 0x8D, 0x41, 0x07, 0xC3, 0xB8, 0x2A, 0, 0, 0, 0xC3});
     },
     Form::GeneralHotPatch, {0, 5}, {42, 12}},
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
    {"short function: lea and ret over int3", 0x685,
     [](CodeBuffer& c, std::uintptr_t) { c.Put(0x685, {0x8D, 0x41, 0x07, 0xC3}); }, Form::ShortFunction,
     {1, 2}, {8, 9}},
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
    {"jump straddling a cache line", 0x7BD, [](CodeBuffer& c, std::uintptr_t) { c.Put(0x7BD, kAddSevenFrame); },
     Form::Plain, {1, 2}, {8, 9}},
};

// The entry's jump leads to the replacement: straight, or through a relay
// (jmp [rip+2] and the address) in a slot within reach of the target.
void ExpectReachesReplacement(std::uintptr_t jumpAt, PVOID replacement) {
  const auto* jump = reinterpret_cast<const std::uint8_t*>(jumpAt);
  ASSERT_EQ(jump[0], 0xE9);
  const std::uintptr_t to = JumpDestination(jump);
  if (to == Address(replacement)) return;
  const auto* relay = reinterpret_cast<const std::uint8_t*>(to);
  EXPECT_EQ(Bytes(relay, relay + 6), (Bytes{0xFF, 0x25, 0x02, 0, 0, 0})) << "a relay";
  std::uint64_t held;
  std::memcpy(&held, relay + 8, 8);
  EXPECT_EQ(held, Address(replacement));
  EXPECT_EQ(to % 8, 0u);
}

void RunDivertCase(const DivertCase& c, CodeBuffer& code) {
  PVOID target = code.At(c.entry);
  if (c.form == Form::Plain || c.form == Form::ShortFunction) code.Put(c.entry - 1, {0xC3});
  c.build(code, code.AddressAt(c.entry));
  const Bytes before = code.Read(c.entry - 6, 34);
  PVOID replacement = reinterpret_cast<PVOID>(Replacement);
  auto call = [](PVOID f, int arg) { return reinterpret_cast<Fn>(f)(arg); };
  for (int i = 0; i < 2; ++i) ASSERT_EQ(call(target, c.args[i]), c.results[i]);

  real = target;
  ASSERT_EQ(AttachOne(&real, replacement), NO_ERROR);
  const PVOID trampoline = real;
  if (c.form == Form::HotPatch) {
    EXPECT_EQ(trampoline, code.At(c.entry + 8)) << "the code after lea rsp, [rsp+0]";
    EXPECT_EQ(code.Read(c.entry, 2), (Bytes{0xEB, 0xF9}));
    EXPECT_EQ(code.Read(c.entry + 2, 6), Bytes(before.begin() + 8, before.begin() + 14));
    ExpectReachesReplacement(code.AddressAt(c.entry - 5), replacement);
  } else if (c.form == Form::GeneralHotPatch) {
    EXPECT_NE(trampoline, target);
    EXPECT_EQ(code.Read(c.entry, 2), (Bytes{0xEB, 0xF9}));
    EXPECT_EQ(code.Read(c.entry + 2, 8), Bytes(before.begin() + 8, before.begin() + 16))
        << "only the first two bytes change";
    ExpectReachesReplacement(code.AddressAt(c.entry - 5), replacement);
  } else {
    EXPECT_NE(trampoline, target);
    EXPECT_LE(Distance(Address(trampoline), Address(target)), 0x7F000000u) << "within reach";
    ExpectReachesReplacement(code.AddressAt(c.entry), replacement);
  }
  EXPECT_EQ(ProtectionOf(target), static_cast<DWORD>(PAGE_EXECUTE_READ));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(call(target, c.args[i]), c.results[i] + 1000) << "the entry is diverted";
    EXPECT_EQ(call(trampoline, c.args[i]), c.results[i]) << "the trampoline runs the target's code";
  }

  ASSERT_EQ(DetachOne(&real, replacement), NO_ERROR);
  EXPECT_EQ(real, target);
  EXPECT_EQ(code.Read(c.entry, 28), Bytes(before.begin() + 6, before.end())) << "exact bytes back";
  EXPECT_EQ(ProtectionOf(target), static_cast<DWORD>(PAGE_EXECUTE_READ));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(call(target, c.args[i]), c.results[i]);
    EXPECT_EQ(call(trampoline, c.args[i]), c.results[i]) << "the trampoline is kept";
  }

  ASSERT_EQ(AttachOne(&real, replacement), NO_ERROR) << "attach again";
  EXPECT_EQ(real, trampoline) << "the kept trampoline is used again";
  EXPECT_EQ(call(target, c.args[0]), c.results[0] + 1000);
  ASSERT_EQ(DetachOne(&real, replacement), NO_ERROR);
  EXPECT_EQ(code.Read(c.entry, 28), Bytes(before.begin() + 6, before.end()));
}

TEST_F(InterceptX64Test, AttachDivertsEveryCallAndDetachRestoresTheEntry) {
  for (const DivertCase& c : kDivert) {
    SCOPED_TRACE(c.name);
    if (c.needsAvx && !HasAvx()) continue;
    RunDivertCase(c, code);
  }
}

// A short function whose filler is the staging place of the next entry's
// hot patch, attached in the same transaction: the second to come is refused.
TEST_F(InterceptX64Test, FillerThatAnotherDiversionUsesIsLeftAlone) {
  code.Put(0x73F, Cat({{0xC3, 0x31, 0xC0, 0xC3}, Bytes(5, 0xCC), {0x89, 0xC8, 0x83, 0xC0, 0x07, 0xC3}}));
  PVOID shortOne = code.At(0x740);
  PVOID next = code.At(0x748);
  const Bytes before = code.Read(0x738, 24);
  ASSERT_EQ(DetourTransactionBegin(), NO_ERROR);
  EXPECT_EQ(DetourAttach(&next, reinterpret_cast<PVOID>(Replacement)), NO_ERROR);
  EXPECT_EQ(intercept::LastAttachReport().outcome, intercept::AttachOutcome::GeneralHotPatch);
  EXPECT_EQ(DetourAttach(&shortOne, reinterpret_cast<PVOID>(OtherReplacement)), ERROR_INVALID_BLOCK);
  EXPECT_EQ(intercept::LastAttachReport().refusal, intercept::Refusal::FillerInUse);
  EXPECT_EQ(DetourTransactionCommit(), ERROR_INVALID_BLOCK);
  EXPECT_EQ(code.Read(0x738, 24), before);
}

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
    code.Put(at + 0x10, {0x89, 0xC8, 0x83, 0xC0, 0x07, 0xC3});  // mov eax, ecx; add eax, 7; ret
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

TEST_F(InterceptX64Test, HotPatchReattachWithAnotherReplacement) {
  code.Put(0x40, kHotAddSeven);
  PVOID target = code.At(0x40);
  real = target;
  ASSERT_EQ(AttachOne(&real, reinterpret_cast<PVOID>(Replacement)), NO_ERROR);
  ASSERT_EQ(DetachOne(&real, reinterpret_cast<PVOID>(Replacement)), NO_ERROR);
  ASSERT_EQ(AttachOne(&real, reinterpret_cast<PVOID>(OtherReplacement)), NO_ERROR);
  EXPECT_EQ(real, code.At(0x48));
  EXPECT_EQ(reinterpret_cast<Fn>(target)(1), 2008);
  EXPECT_EQ(DetachOne(&real, reinterpret_cast<PVOID>(Replacement)), ERROR_INVALID_BLOCK);
  ASSERT_EQ(DetachOne(&real, reinterpret_cast<PVOID>(OtherReplacement)), NO_ERROR);
  EXPECT_EQ(reinterpret_cast<Fn>(target)(1), 8);
}

TEST_F(InterceptX64Test, ReplacementWithinReachIsJumpedToWithoutRelay) {
  code.Put(0x40, kHotAddSeven);
  code.Put(0x100, kAddSevenFrame);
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

struct RefusalCase {
  const char* name;
  std::size_t entry;
  std::function<void(CodeBuffer&, std::uintptr_t at)> build;
};

const RefusalCase kRefused[] = {
    {"returns within five bytes, code after it", 0x40,
     [](CodeBuffer& c, std::uintptr_t) { c.Put(0x3F, {0xC3, 0x31, 0xC0, 0xC3, 0x55, 0x48, 0x89, 0xE5}); }},
    {"someone else's short jump", 0x80,
     [](CodeBuffer& c, std::uintptr_t) { c.Put(0x80, Cat({{0xEB, 0x03, 0xCC, 0xCC, 0xCC}, kAddSevenFrame})); }},
    {"someone else's short jump to a long jump after another instruction", 0xC0,
     [](CodeBuffer& c, std::uintptr_t at) {
       c.Put(0xC0, Cat({{0xEB, 0x03, 0xCC, 0xCC, 0xCC, 0x90, 0xE9}, Rel32(at + 12, c.AddressAt(kAddSeven))}));
     }},
    {"debugger breakpoint", 0x100,
     [](CodeBuffer& c, std::uintptr_t) { c.Put(0x100, Cat({{0xCC}, Bytes(kAddSevenFrame.begin() + 1, kAddSevenFrame.end())})); }},
    {"jrcxz", 0x140, [](CodeBuffer& c, std::uintptr_t) { c.Put(0x140, {0xE3, 0x02, 0x90, 0x90, 0x90, 0x90, 0xC3}); }},
    {"loop", 0x160, [](CodeBuffer& c, std::uintptr_t) { c.Put(0x160, {0xE2, 0x05, 0x90, 0x90, 0x90, 0x90, 0xC3}); }},
    {"short backward jump into the moved bytes", 0x180,
     [](CodeBuffer& c, std::uintptr_t) { c.Put(0x17F, {0xC3, 0x31, 0xC0, 0xFF, 0xC0, 0x75, 0xFC, 0xC3}); }},
    {"RIP-relative operand inside the moved bytes", 0x1A0,
     [](CodeBuffer& c, std::uintptr_t) { c.Put(0x1A0, {0x48, 0x8D, 0x05, 0xF9, 0xFF, 0xFF, 0xFF, 0xC3}); }},
    {"call to the next instruction", 0x1C0,
     [](CodeBuffer& c, std::uintptr_t) { c.Put(0x1C0, {0xE8, 0, 0, 0, 0, 0x58, 0xC3}); }},
    {"call to a return-address reader", 0x200,
     [](CodeBuffer& c, std::uintptr_t at) {
       c.Put(0x200, Cat({{0xE8}, Rel32(at + 5, c.AddressAt(kPcThunk)), {0x8D, 0x41, 0x07, 0xC3}}));
     }},
    {"call after a stack realignment the unwind data cannot describe", 0x220,
     [](CodeBuffer& c, std::uintptr_t at) {
       c.Put(0x21F, Cat({{0xC3, 0x48, 0x83, 0xE4, 0xF0, 0xE8}, Rel32(at + 9, c.AddressAt(kHelper)),
                         {0x01, 0xC8, 0xC3}}));
     }},
    {"EVEX", 0x240,
     [](CodeBuffer& c, std::uintptr_t) { c.Put(0x240, {0x62, 0xF1, 0x7C, 0x48, 0x10, 0xC1, 0xC3}); }},
    // Its first instruction, eight bytes, is moved alone with no thread held.
    {"hot-patch form straddling a cache line", 0x2BF,
     [](CodeBuffer& c, std::uintptr_t) { c.Put(0x2BF, kHotAddSeven); }},
};

TEST_F(InterceptX64Test, RefusedTargetsStayAsTheyWere) {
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
    {"live hot patch: its long jump in the filler above", 0x306, 0x301,
     [](CodeBuffer& c, std::uintptr_t at) {
       c.Put(0x300, Cat({{0xCC, 0xE9}, Rel32(at, c.AddressAt(kAddSeven)), {0xEB, 0xF9},
                         Bytes(kHotAddSeven.begin() + 2, kHotAddSeven.end())}));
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

TEST_F(InterceptX64Test, AnotherEnginesShortJumpIsFollowedToTheJumpItLeadsTo) {
  for (const ForeignJumpCase& c : kForeignJumps) {
    ExpectForeignJumpFollowed(code, c, real, reinterpret_cast<PVOID>(Replacement), AttachOne, DetachOne);
  }
}

TEST(InterceptX64EndOfCode, EntryRunningIntoAnUnreadablePageIsRefused) {
  CodeBuffer code(/*guardPageAfter=*/true);
  const std::size_t entry = CodeBuffer::kSize - 3;
  code.Put(entry, {0x55, 0x48, 0x89});
  real = code.At(entry);
  EXPECT_EQ(AttachOne(&real, reinterpret_cast<PVOID>(Replacement)), ERROR_INVALID_BLOCK);
  EXPECT_EQ(real, code.At(entry));
  EXPECT_EQ(code.Read(entry, 3), (Bytes{0x55, 0x48, 0x89}));
}

TEST_F(InterceptX64Test, FailedStepCommitsNothingAndALaterWriteFailureUndoesAll) {
  code.Put(0x100, kAddSevenFrame);
  code.Put(0x13F, {0xC3, 0x31, 0xC0, 0xC3, 0x55, 0x48, 0x89});  // refused
  code.Put(0x180, kAddSevenFrame);
  PVOID first = code.At(0x100);
  PVOID refused = code.At(0x140);
  PVOID third = code.At(0x180);
  PVOID replacement = reinterpret_cast<PVOID>(Replacement);
  const Bytes before = code.Read(0x100, 0x100);
  ASSERT_EQ(DetourTransactionBegin(), NO_ERROR);
  EXPECT_EQ(DetourAttach(&first, replacement), NO_ERROR);
  EXPECT_EQ(DetourAttach(&refused, replacement), ERROR_INVALID_BLOCK);
  EXPECT_EQ(DetourAttach(&third, replacement), ERROR_INVALID_BLOCK) << "the failure sticks";
  EXPECT_EQ(DetourTransactionCommit(), ERROR_INVALID_BLOCK);
  EXPECT_EQ(first, code.At(0x100));
  EXPECT_EQ(code.Read(0x100, 0x100), before);

  ASSERT_EQ(DetourTransactionBegin(), NO_ERROR);
  EXPECT_EQ(DetourAttach(&first, replacement), NO_ERROR);
  EXPECT_EQ(DetourAttach(&third, replacement), NO_ERROR);
  code.Put(0x180, {0x90});  // someone changes the entry before the commit
  EXPECT_EQ(DetourTransactionCommit(), ERROR_INVALID_BLOCK);
  EXPECT_EQ(first, code.At(0x100));
  EXPECT_EQ(third, code.At(0x180));
  EXPECT_EQ(code.Read(0x100, 0x10), Bytes(before.begin(), before.begin() + 0x10));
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
  PutHelpers(*code);
  ASSERT_GT(Distance(code->AddressAt(0), Address(reinterpret_cast<void*>(Replacement))), 0x100000000u);
  for (const DivertCase& c : kDivert) {
    SCOPED_TRACE(c.name);
    if (c.needsAvx && !HasAvx()) continue;
    RunDivertCase(c, *code);
  }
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
  PutHelpers(*code);
  code->Put(0x40, kHotAddSeven);
  code->Put(0x100, kAddSevenFrame);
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

}  // namespace
