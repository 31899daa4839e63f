#pragma once
// Kind and target of one AArch64 instruction, for the entry code that an
// attach moves into a trampoline. Every instruction is four bytes; what
// matters is whether it reads the PC (and so must be rebuilt at its new
// place), where the flow goes after it, whether it opens or closes an
// exclusive-monitor sequence, and what it does to the stack for the
// trampoline's unwind data. Everything not named here is moved as is.
#include <cstddef>
#include <cstdint>
#include <span>

namespace intercept::arm64 {

using Address = std::uint64_t;

enum class Kind : std::uint8_t {
  Unknown,         // fewer than four bytes, or a form refused (eret, drps)
  Plain,           // copied as it stands
  Adr,             // adr xd, label
  Adrp,            // adrp xd, label (a 4 KB page)
  LoadLiteral,     // ldr wt/xt/st/dt/qt, ldrsw xt, prfm, from a label
  Branch,          // b label
  BranchLink,      // bl label
  CondBranch,      // b.cond / bc.cond label
  CompareBranch,   // cbz / cbnz rt, label
  TestBranch,      // tbz / tbnz rt, #bit, label
  BranchRegister,  // br, braa, brab, braaz, brabz
  CallRegister,    // blr, blraa, blrab, blraaz, blrabz: moved as is
  Return,          // ret, retaa, retab
  ExclusiveLoad,   // ldxr, ldaxr, ldxp, ldaxp (every size)
  ExclusiveStore,  // stxr, stlxr, stxp, stlxp (every size)
  Trap,            // brk, hlt, udf and the other exception-generating forms but svc
};

// What a literal load reads and where it puts it.
enum class Literal : std::uint8_t { None, W, X, SignedW, S, D, Q, Prefetch };

// What an instruction does to the stack and the registers an unwinder
// restores, as far as the trampoline's unwind data describes it.
enum class Effect : std::uint8_t {
  None,         // writes neither sp nor x19-x30 nor d8-d15
  AllocStack,   // sub sp, sp, #size
  SaveFpLrPre,  // stp x29, x30, [sp, #-size]!
  SaveFpLr,     // stp x29, x30, [sp, #size]
  SaveRegPre,   // str x19..x30, [sp, #-size]!
  SaveReg,      // str x19..x30, [sp, #size]
  SavePairPre,  // stp x19..x27, next, [sp, #-size]!
  SavePair,     // stp x19..x27, next, [sp, #size]
  SaveLrPair,   // stp x19, x21 .. x27, x30, [sp, #size]
  SetFp,        // mov x29, sp
  AddFp,        // add x29, sp, #size
  SignLr,       // pacibsp
  SaveFRegPre,  // str d8..d15, [sp, #-size]!
  SaveFReg,     // str d8..d15, [sp, #size]
  SaveFPairPre, // stp d8..d14, next, [sp, #-size]!
  SaveFPair,    // stp d8..d14, next, [sp, #size]
  SetsSaved,    // writes one of x19-x30 (reg), nothing else an unwinder restores
  SetsSavedD,   // writes one of d8-d15 (reg), nothing else an unwinder restores
  SetsSavedPair,  // writes x(reg) and x(reg2), one of them or both among x19-x30, nothing else
  Unknown,      // anything else that may write sp, x19-x30 or d8-d15 (paciasp among them)
};

struct Instruction {
  Kind kind = Kind::Unknown;
  std::uint32_t word = 0;
  // From the instruction's own address to its target (to the target page
  // from the instruction's page for adrp).
  std::int64_t offset = 0;
  std::uint8_t reg = 0;        // rd / rt: the destination, or the register tested
  std::uint8_t condition = 0;  // b.cond: the condition; tbz/tbnz: the bit number
  bool nonZero = false;        // cbnz / tbnz
  bool wide = false;           // cbz/cbnz of an x register
  Literal literal = Literal::None;
  Effect effect = Effect::None;
  std::uint8_t reg2 = 0;       // the second register saved by SavePair* and SaveFPair*, or set by SetsSavedPair
  std::uint32_t size = 0;      // bytes of AllocStack, Save*, AddFp
};

constexpr bool ReadsPc(Kind kind) {
  return kind == Kind::Adr || kind == Kind::Adrp || kind == Kind::LoadLiteral ||
         kind == Kind::Branch || kind == Kind::BranchLink || kind == Kind::CondBranch ||
         kind == Kind::CompareBranch || kind == Kind::TestBranch;
}
constexpr bool IsBranch(Kind kind) {
  return kind == Kind::Branch || kind == Kind::BranchLink || kind == Kind::CondBranch ||
         kind == Kind::CompareBranch || kind == Kind::TestBranch;
}
// After these, execution never reaches the next instruction.
constexpr bool EndsFlow(Kind kind) {
  return kind == Kind::Branch || kind == Kind::BranchRegister || kind == Kind::Return;
}
// Bytes a literal load reads.
std::size_t LiteralSize(Literal literal);

Instruction Decode(std::uint32_t word);
// The instruction at the start of `code`; Unknown when fewer than four bytes.
Instruction DecodeInstruction(std::span<const std::uint8_t> code);

// Where the PC-relative instruction at `at` points.
constexpr Address TargetOf(const Instruction& ins, Address at) {
  const Address base = ins.kind == Kind::Adrp ? at & ~Address{0xFFF} : at;
  return base + static_cast<Address>(ins.offset);
}

// The instructions that may be rewritten while another thread runs them:
// both the one replaced and the one written must be of these forms for the
// change to be seen whole, the old one or the new one.
bool ConcurrentlyModifiable(std::uint32_t word);

std::uint32_t ReadWord(const std::uint8_t* p);
void PutWord(std::uint8_t* p, std::uint32_t word);

}  // namespace intercept::arm64
