// A trampoline unwinds like the code it moved: an unwinder stopped at any
// instruction of it, its jump back included, finds the same caller, stack
// and saved registers as one stopped at the matching instruction of the
// function, whose own unwind data the assembler wrote. Also for a trampoline
// in the last slot of a block of slots.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <span>
#include <vector>

#include "code_buffer.h"
#include "one_step.h"
#include "intercept/diagnosis.h"
#include "intercept/intercept.h"
#if defined(__x86_64__)
#include "intercept/x64/decode.h"
#endif

extern "C" {
// Each entry follows a byte that is not filler, so that the patch moves its
// first instructions (not one alone, as a hot patch over filler would).
void UnwindCaseA();
void UnwindCaseB();
void UnwindCaseC();
void UnwindCaseD();
void UnwindCaseE();
void UnwindCaseF();
void UnwindCaseG();
void UnwindLastSlot();
// kFillers small functions, kFillerStride bytes apart.
extern const unsigned char UnwindFillers[];
}

#if defined(__x86_64__)
asm(R"(
  .intel_syntax noprefix
  .section .data
  .p2align 3
unwind_cell:
  .quad 0
  .text
  /* The same function twice: the last slot takes one that no attach has
     given a slot yet. */
  .macro sub_then_cmp name
  .p2align 4, 0xcc
  ret
  .globl \name
  .seh_proc \name
\name:
  sub rsp, 0x28
  .seh_stackalloc 0x28
  .seh_endprologue
  cmp dword ptr [rip + unwind_cell], 0
  add rsp, 0x28
  ret
  .seh_endproc
  .endm
  sub_then_cmp UnwindCaseA
  sub_then_cmp UnwindLastSlot

  .p2align 4, 0xcc
  ret
  .globl UnwindCaseB
  .seh_proc UnwindCaseB
UnwindCaseB:
  sub rsp, 0x28
  .seh_stackalloc 0x28
  .seh_endprologue
  movzx eax, byte ptr [rcx]
  add rsp, 0x28
  ret
  .seh_endproc

  .p2align 4, 0xcc
  ret
  .globl UnwindCaseC
  .seh_proc UnwindCaseC
UnwindCaseC:
  sub rsp, 0x38
  .seh_stackalloc 0x38
  .seh_endprologue
  mov dword ptr [rsp + 0x20], 0
  add rsp, 0x38
  ret
  .seh_endproc

  .p2align 4, 0xcc
  ret
  .globl UnwindCaseD
  .seh_proc UnwindCaseD
UnwindCaseD:
  sub rsp, 0x48
  .seh_stackalloc 0x48
  .seh_endprologue
  movups xmm0, xmmword ptr [rcx]
  add rsp, 0x48
  ret
  .seh_endproc

  .p2align 4, 0xcc
  ret
  .globl UnwindCaseE
  .seh_proc UnwindCaseE
UnwindCaseE:
  endbr64
  push rbx
  .seh_pushreg rbx
  sub rsp, 0x20
  .seh_stackalloc 0x20
  .seh_endprologue
  add rsp, 0x20
  pop rbx
  ret
  .seh_endproc

  .p2align 4, 0xcc
  ret
  .globl UnwindCaseF
  .seh_proc UnwindCaseF
UnwindCaseF:
  push rbp
  .seh_pushreg rbp
  mov rbp, rsp
  .seh_setframe rbp, 0
  .seh_endprologue
  and rsp, -16
  sub rsp, 0x20
  mov rsp, rbp
  pop rbp
  ret
  .seh_endproc

  .p2align 4, 0xcc
  ret
  .globl UnwindCaseG
  .seh_proc UnwindCaseG
UnwindCaseG:
  lea rsp, [rsp - 0x88]
  .seh_stackalloc 0x88
  .seh_endprologue
  lea rsp, [rsp + 0x88]
  ret
  .seh_endproc

  .p2align 4, 0xcc
  .globl UnwindFillers
UnwindFillers:
  .rept 640
  mov eax, 1
  ret
  int3
  int3
  .endr
  .att_syntax prefix
)");
constexpr std::size_t kFillers = 640;
constexpr std::size_t kFillerStride = 8;
constexpr std::size_t kSlotsPerBlock = 640;
constexpr std::size_t kSlotSize = 64;
#elif defined(__aarch64__)
asm(R"(
  .text
  /* The same function twice: the last slot takes one that no attach has
     given a slot yet. */
  .macro save_d8_d9 name
  .p2align 4
  .globl \name
  .seh_proc \name
\name:
  stp d8, d9, [sp, #-32]!
  .seh_save_fregp_x d8, 32
  .seh_endprologue
  fmov d8, x0
  brk #0
  .seh_endproc
  .endm
  save_d8_d9 UnwindCaseA
  save_d8_d9 UnwindLastSlot

  .p2align 4
  .globl UnwindCaseB
  .seh_proc UnwindCaseB
UnwindCaseB:
  str d8, [sp, #-16]!
  .seh_save_freg_x d8, 16
  .seh_endprologue
  fmov d8, x0
  brk #0
  .seh_endproc

  .p2align 4
  .globl UnwindCaseC
  .seh_proc UnwindCaseC
UnwindCaseC:
  stp d10, d11, [sp, #-64]!
  .seh_save_fregp_x d10, 64
  .seh_endprologue
  fmov d10, x0
  brk #0
  .seh_endproc

  .p2align 4
  .globl UnwindCaseD
  .seh_proc UnwindCaseD
UnwindCaseD:
  stp x29, x30, [sp, #-16]!
  .seh_save_fplr_x 16
  .seh_endprologue
  mov x29, sp
  brk #0
  .seh_endproc

  .p2align 4
  .globl UnwindCaseE
  .seh_proc UnwindCaseE
UnwindCaseE:
  str d9, [sp, #-32]!
  .seh_save_freg_x d9, 32
  .seh_endprologue
  fmov d9, x0
  brk #0
  .seh_endproc

  .p2align 4
  .globl UnwindCaseF
  .seh_proc UnwindCaseF
UnwindCaseF:
  sub sp, sp, #48
  .seh_stackalloc 48
  .seh_endprologue
  str d8, [sp, #8]
  brk #0
  .seh_endproc

  .p2align 4
  .globl UnwindCaseG
  .seh_proc UnwindCaseG
UnwindCaseG:
  str x19, [sp, #-16]!
  .seh_save_reg_x x19, 16
  .seh_endprologue
  mov x19, x0
  brk #0
  .seh_endproc

  .p2align 4
  .globl UnwindFillers
UnwindFillers:
  .rept 320
  nop
  ret
  .endr
)");
constexpr std::size_t kFillers = 320;
constexpr std::size_t kFillerStride = 8;
constexpr std::size_t kSlotsPerBlock = 320;
constexpr std::size_t kSlotSize = 128;
#endif

namespace {

PVOID real = nullptr;
void Replacement() {}

LONG AttachOrDetach(PVOID* variable, bool attach) {
  return intercept_test::TransactOne(attach, variable, reinterpret_cast<PVOID>(&Replacement));
}

// What an unwinder makes of a thread stopped at `pc`: its caller's stack
// pointer and program counter and the registers it restores, from one
// stack and register state. Code no function table covers is a leaf.
std::vector<DWORD64> UnwindFrom(DWORD64 pc) {
  alignas(16) static DWORD64 stack[64];
  for (std::size_t i = 0; i < 64; ++i) stack[i] = 0x5000 + 8 * i;
  CONTEXT context = {};
  context.ContextFlags = CONTEXT_FULL;
#if defined(__x86_64__)
  context.Rsp = reinterpret_cast<DWORD64>(&stack[8]);
  context.Rbp = reinterpret_cast<DWORD64>(&stack[32]);
  DWORD64* saved[] = {&context.Rbx, &context.Rsi, &context.Rdi, &context.R12,
                      &context.R13, &context.R14, &context.R15};
  for (std::size_t i = 0; i < std::size(saved); ++i) *saved[i] = 0xA000 + i;
  context.Rip = pc;
#else
  context.Sp = reinterpret_cast<DWORD64>(&stack[8]);
  context.Fp = reinterpret_cast<DWORD64>(&stack[32]);
  context.Lr = 0x4C4C4C4C;
  for (int r = 19; r <= 28; ++r) context.X[r] = 0xA000 + r;
  for (int d = 8; d <= 15; ++d) context.V[d].Low = 0xD000 + d;
  context.Pc = pc;
#endif
  DWORD64 base = 0;
  PRUNTIME_FUNCTION entry = RtlLookupFunctionEntry(pc, &base, nullptr);
  if (entry != nullptr) {
    PVOID handlerData = nullptr;
    DWORD64 establisher = 0;
    RtlVirtualUnwind(UNW_FLAG_NHANDLER, base, pc, entry, &context, &handlerData, &establisher, nullptr);
  } else {
#if defined(__x86_64__)
    context.Rip = *reinterpret_cast<DWORD64*>(context.Rsp);
    context.Rsp += 8;
#else
    context.Pc = context.Lr;
#endif
  }
#if defined(__x86_64__)
  return {context.Rsp, context.Rip, context.Rbx, context.Rbp, context.Rsi, context.Rdi,
          context.R12, context.R13, context.R14, context.R15};
#else
  std::vector<DWORD64> out = {context.Sp, context.Pc, context.Fp};
  for (int r = 19; r <= 28; ++r) out.push_back(context.X[r]);
  for (int d = 8; d <= 15; ++d) out.push_back(context.V[d].Low);
  return out;
#endif
}

// The offsets of the instructions that start in the first `length` bytes
// at `entry`.
std::vector<std::size_t> InstructionStarts(const std::uint8_t* entry, std::size_t length) {
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at < length;) {
    starts.push_back(at);
#if defined(__x86_64__)
    const auto ins = intercept::x64::DecodeInstruction(std::span(entry + at, 15));
    if (ins.length == 0) break;
    at += ins.length;
#else
    (void)entry;
    at += 4;
#endif
  }
  return starts;
}

// Attaches `function`, compares the unwind from each instruction of its
// trampoline (the moved ones are copied as they stand, then comes the jump
// back, which stands for the first instruction after them) with the unwind
// from the function's own instruction, and detaches. Gives the trampoline.
PVOID ExpectUnwindsLikeTheFunction(void (*function)()) {
  const auto entry = reinterpret_cast<const std::uint8_t*>(function);
  // The function's own unwinds, taken before the patch changes its bytes.
  std::map<std::size_t, std::vector<DWORD64>> expected;
  for (std::size_t at : InstructionStarts(entry, 32)) expected[at] = UnwindFrom(reinterpret_cast<DWORD64>(entry + at));
  std::uint8_t original[48];
  std::memcpy(original, entry, sizeof original);
  real = reinterpret_cast<PVOID>(function);
  if (AttachOrDetach(&real, true) != NO_ERROR) {
    ADD_FAILURE() << "not attached";
    return nullptr;
  }
  const intercept::AttachReport report = intercept::LastAttachReport();
  PVOID trampoline = real;
  EXPECT_NE(report.movedLength, 0) << "a patch that moves no instruction";
  std::vector<std::size_t> offsets = InstructionStarts(original, report.movedLength);
  offsets.push_back(report.movedLength);
  for (std::size_t at : offsets) {
    SCOPED_TRACE(testing::Message() << "trampoline offset " << at << " of " << int{report.movedLength} << " moved");
    if (expected.count(at) == 0) {
      ADD_FAILURE() << "no instruction of the function starts there";
      continue;
    }
    EXPECT_EQ(UnwindFrom(reinterpret_cast<DWORD64>(trampoline) + at), expected[at]);
  }
  EXPECT_EQ(AttachOrDetach(&real, false), NO_ERROR);
  return trampoline;
}

std::size_t SlotIndex(PVOID trampoline) {
  return (reinterpret_cast<std::uintptr_t>(trampoline) & 0xFFFF) / kSlotSize;
}

TEST(TrampolineUnwind, EveryInstructionUnwindsLikeTheMovedCode) {
  const struct {
    const char* name;
    void (*function)();
  } cases[] = {
#if defined(__x86_64__)
      {"sub rsp, then cmp [rip+x]", &UnwindCaseA},
      {"sub rsp, then movzx", &UnwindCaseB},
      {"sub rsp, then mov [rsp+x], imm", &UnwindCaseC},
      {"sub rsp, then movups", &UnwindCaseD},
      {"endbr64, then push", &UnwindCaseE},
      {"push rbp; mov rbp, rsp, then and rsp", &UnwindCaseF},
      {"lea rsp, [rsp-0x88]", &UnwindCaseG},
#else
      {"stp d8, d9, [sp, #-32]!", &UnwindCaseA},
      {"str d8, [sp, #-16]!", &UnwindCaseB},
      {"stp d10, d11, [sp, #-64]!", &UnwindCaseC},
      {"stp x29, x30, [sp, #-16]!", &UnwindCaseD},
      {"str d9, [sp, #-32]!", &UnwindCaseE},
      {"sub sp, sp, #48", &UnwindCaseF},
      {"str x19, [sp, #-16]!", &UnwindCaseG},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectUnwindsLikeTheFunction(c.function);
  }
}

// Fillers take the slots of a block up to its last; the case takes that one.
TEST(TrampolineUnwind, TheLastSlotOfABlockUnwindsLikeTheOthers) {
  bool placed = false;
  for (std::size_t i = 0; i < kFillers && !placed; ++i) {
    real = const_cast<unsigned char*>(UnwindFillers + i * kFillerStride);
    ASSERT_EQ(AttachOrDetach(&real, true), NO_ERROR) << "filler " << i;
    placed = SlotIndex(real) == kSlotsPerBlock - 2;
    ASSERT_EQ(AttachOrDetach(&real, false), NO_ERROR);
  }
  ASSERT_TRUE(placed) << "no filler took the slot before a block's last";
  EXPECT_EQ(SlotIndex(ExpectUnwindsLikeTheFunction(&UnwindLastSlot)), kSlotsPerBlock - 1);
}

#if defined(__aarch64__)
// No memory within b reach: the patch moves four instructions, a saved
// register written after its save among them. The function's table entry
// and record are LLVM's for this prolog (.seh_save_regp_x x19, 32;
// .seh_save_fplr 16; .seh_add_fp 16; .seh_nop).
TEST(TrampolineUnwind, FourMovedInstructionsUnwindLikeTheirCode) {
  constexpr std::uintptr_t kAt = 0x210000000000;
  constexpr std::uintptr_t kReach = std::uintptr_t{1} << 27;
  constexpr std::uintptr_t kGranule = 0x10000;
  intercept_test::CodeBuffer code(false, kAt);
  if (!code.Valid() || code.AddressAt(0) != kAt) GTEST_SKIP() << "no memory at " << kAt;
  void* below = VirtualAlloc(reinterpret_cast<void*>(kAt - kReach - kGranule), kReach + kGranule, MEM_RESERVE,
                             PAGE_NOACCESS);
  void* above = VirtualAlloc(reinterpret_cast<void*>(kAt + kGranule), kReach + kGranule, MEM_RESERVE,
                             PAGE_NOACCESS);
  if (below != nullptr && above != nullptr) {
    // stp x19, x20, [sp, #-32]!; stp x29, x30, [sp, #16]; add x29, sp, #16;
    // mov x19, x0; brk #0
    code.Put(0x100, intercept_test::Words({0xA9BE53F3, 0xA9017BFD, 0x910043FD, 0xAA0003F3, 0xD4200000}));
    code.Put(0x800, {0x05, 0x00, 0x00, 0x10, 0xE3, 0xE2, 0x02, 0x42, 0x24, 0xE4, 0xE3, 0xE3});
    static RUNTIME_FUNCTION table[1];
    table[0].BeginAddress = 0x100;
    table[0].UnwindData = 0x800;
    ASSERT_TRUE(RtlAddFunctionTable(table, 1, code.AddressAt(0)));
    ExpectUnwindsLikeTheFunction(reinterpret_cast<void (*)()>(code.At(0x100)));
    EXPECT_EQ(intercept::LastAttachReport().outcome, intercept::AttachOutcome::SeveralInstructions);
    RtlDeleteFunctionTable(table);
  }
  if (below != nullptr) VirtualFree(below, 0, MEM_RELEASE);
  if (above != nullptr) VirtualFree(above, 0, MEM_RELEASE);
  if (below == nullptr || above == nullptr) GTEST_SKIP() << "the memory around " << kAt << " is taken";
}
#endif

}  // namespace
