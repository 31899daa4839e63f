// AArch64: the entry instructions moved into a trampoline (PC-relative ones
// rebuilt through x16 or x17), the trampoline's unwind data, the relay, and
// the one-instruction and several-instruction plans. The set has no hot
// patch form, so it has no hot_patch.cpp.
#include <cstring>

#include "intercept/arm64/decode.h"
#include "intercept/arm64/patch_plan.h"

namespace intercept::arm64 {
namespace {

constexpr unsigned kX16 = 16;
constexpr unsigned kX17 = 17;
constexpr unsigned kLr = 30;
constexpr std::size_t kMaxWords = kTrampolineSlot / kInstruction;
constexpr std::size_t kMaxLiterals = 8;

std::uint32_t LoadLiteralX(unsigned rt, std::int64_t offset) {
  return 0x58000000u | (static_cast<std::uint32_t>(offset / 4) & 0x7FFFF) << 5 | rt;
}
std::uint32_t BranchTo(std::int64_t offset, bool link) {
  return (link ? 0x94000000u : 0x14000000u) | (static_cast<std::uint32_t>(offset / 4) & 0x3FFFFFF);
}
std::uint32_t BranchRegisterTo(unsigned rn, bool link) { return (link ? 0xD63F0000u : 0xD61F0000u) | rn << 5; }

// True when a PC-relative field of `bits` bits, in instructions, reaches
// from `from` to `to`.
bool FieldReaches(Address from, Address to, int bits) {
  const Address half = Address{1} << (bits - 1 + 2);
  return to - from + half < 2 * half;
}

struct Moved {
  Instruction list[kMaxMovedInstructions];
  std::size_t count = 0;
  std::size_t length = 0;
  Address At(std::size_t i, Address target) const { return target + i * kInstruction; }
};

// The scratch registers (bit 0: x16, bit 1: x17) an instruction may leave a
// value in for the code after it: its rd or rt, and the field where a
// second destination sits. Immediates read as registers only make this
// more careful.
unsigned ScratchWrites(const Instruction& ins) {
  switch (ins.kind) {
    case Kind::Branch:
    case Kind::CondBranch:
    case Kind::CompareBranch:
    case Kind::TestBranch:
    case Kind::BranchRegister:
    case Kind::Return:
    case Kind::BranchLink:
    case Kind::CallRegister:
      return 0;
    default: break;
  }
  unsigned mask = 0;
  auto add = [&](std::uint32_t r) {
    if (r == kX16) mask |= 1;
    if (r == kX17) mask |= 2;
  };
  add(ins.word & 31);
  if (ins.kind == Kind::Plain || ins.kind == Kind::ExclusiveLoad || ins.kind == Kind::ExclusiveStore) {
    add((ins.word >> 10) & 31);
    add((ins.word >> 16) & 31);  // the status register of a store-exclusive
  }
  // pacia1716 and its kin sign or check x17.
  if ((ins.word & 0xFFFFFF1F) == 0xD503211F) mask |= 2;
  return mask;
}

// The scratch registers an instruction may read: any of its register fields.
unsigned ScratchReads(const Instruction& ins) {
  if (ins.kind == Kind::Branch || ins.kind == Kind::BranchLink || ins.kind == Kind::CondBranch) return 0;
  unsigned mask = 0;
  for (int low : {0, 5, 10, 16}) {
    const std::uint32_t r = (ins.word >> low) & 31;
    if (r == kX16) mask |= 1;
    if (r == kX17) mask |= 2;
  }
  if ((ins.word & 0xFFFFFF1F) == 0xD503211F) mask |= 3;  // pacia1716 and its kin
  return mask;
}

// A scratch register not holding a value of the moved code, x17 first when
// `preferX17`; 0 when both do.
unsigned PickScratch(unsigned dirty, bool preferX17) {
  const unsigned first = preferX17 ? kX17 : kX16;
  const unsigned second = preferX17 ? kX16 : kX17;
  auto free = [&](unsigned r) { return (dirty & (r == kX16 ? 1u : 2u)) == 0; };
  if (free(first)) return first;
  if (free(second)) return second;
  return 0;
}

// One unwind code per trampoline instruction; what the instruction at each
// word index does to the stack.
struct Words {
  Effect effect[kMaxWords] = {};
  const Instruction* source[kMaxWords] = {};
  bool call[kMaxWords] = {};
};

// The trampoline's code, its literals behind it, aligned to 8.
struct Emitter {
  std::uint8_t* out;
  Address slot;
  std::size_t limit;
  std::size_t pos = 0;
  bool overflow = false;
  Words words;
  struct Fixup {
    std::size_t at;
    unsigned rt;
    Address value;
  } fixups[kMaxLiterals];
  std::size_t fixupCount = 0;

  Address Here() const { return slot + pos; }
  void Put(std::uint32_t word, Effect effect = Effect::None, const Instruction* source = nullptr,
           bool call = false) {
    if (pos + kInstruction > limit) {
      overflow = true;
      return;
    }
    const std::size_t index = pos / kInstruction;
    words.effect[index] = effect;
    words.source[index] = source;
    words.call[index] = call;
    PutWord(out + pos, word);
    pos += kInstruction;
  }
  // ldr x(rt), =value
  void PutLiteralLoad(unsigned rt, Address value, Effect effect = Effect::None,
                      const Instruction* source = nullptr) {
    if (fixupCount == kMaxLiterals) {
      overflow = true;
      return;
    }
    fixups[fixupCount++] = {pos, rt, value};
    Put(LoadLiteralX(rt, 0), effect, source);
  }
  // To `to` by `b`/`bl` when in reach, else through `scratch`.
  void PutJump(Address to, bool link, unsigned scratch) {
    if (BranchReaches(Here(), to)) {
      Put(BranchTo(static_cast<std::int64_t>(to - Here()), link), Effect::None, nullptr, link);
      return;
    }
    PutLiteralLoad(scratch, to);
    Put(BranchRegisterTo(scratch, link), Effect::None, nullptr, link);
  }
  std::size_t JumpLength(Address from, Address to) const {
    return BranchReaches(from, to) ? kInstruction : 2 * kInstruction;
  }
  // Places the literals after the code; returns the code's length.
  std::size_t Finish() {
    const std::size_t code = pos;
    std::size_t pool = (pos + 7) & ~std::size_t{7};
    pool += static_cast<std::size_t>((0 - (slot + pool)) & 7);  // 8-aligned in memory
    Address values[kMaxLiterals];
    std::size_t valueCount = 0;
    for (std::size_t i = 0; i < fixupCount; ++i) {
      const Fixup& f = fixups[i];
      std::size_t k = 0;
      while (k < valueCount && values[k] != f.value) ++k;
      if (k == valueCount) values[valueCount++] = f.value;
      const std::size_t at = pool + 8 * k;
      PutWord(out + f.at, LoadLiteralX(f.rt, static_cast<std::int64_t>(at) - static_cast<std::int64_t>(f.at)));
    }
    if (pool + 8 * valueCount > limit) {
      overflow = true;
      return code;
    }
    std::memset(out + code, 0, pool - code);  // udf: nothing runs there
    for (std::size_t k = 0; k < valueCount; ++k) {
      for (int b = 0; b < 8; ++b) out[pool + 8 * k + b] = static_cast<std::uint8_t>(values[k] >> (8 * b));
    }
    pos = pool + 8 * valueCount;
    return code;
  }
};

// The unwind code of an effect, in `out`; 0 when no code describes it.
std::size_t EncodeEffect(const Instruction& ins, std::uint8_t* out) {
  const std::uint32_t size = ins.size;
  switch (ins.effect) {
    case Effect::None: out[0] = 0xE3; return 1;  // nop
    case Effect::AllocStack:
      if (size / 16 < 32) {
        out[0] = static_cast<std::uint8_t>(size / 16);  // alloc_s
        return 1;
      }
      if (size / 16 < 2048) {
        out[0] = static_cast<std::uint8_t>(0xC0 | (size / 16) >> 8);  // alloc_m
        out[1] = static_cast<std::uint8_t>(size / 16);
        return 2;
      }
      if (size / 16 < (1u << 24)) {
        out[0] = 0xE0;  // alloc_l
        out[1] = static_cast<std::uint8_t>((size / 16) >> 16);
        out[2] = static_cast<std::uint8_t>((size / 16) >> 8);
        out[3] = static_cast<std::uint8_t>(size / 16);
        return 4;
      }
      return 0;
    case Effect::SaveFpLrPre:
      if (size % 8 != 0 || size > 512) return 0;
      out[0] = static_cast<std::uint8_t>(0x80 | (size / 8 - 1));  // save_fplr_x
      return 1;
    case Effect::SaveFpLr:
      if (size % 8 != 0 || size > 504) return 0;
      out[0] = static_cast<std::uint8_t>(0x40 | size / 8);  // save_fplr
      return 1;
    case Effect::SaveRegPre: {
      if (size % 8 != 0 || size > 256) return 0;
      const unsigned x = ins.reg - 19u;
      out[0] = static_cast<std::uint8_t>(0xD4 | x >> 3);  // save_reg_x
      out[1] = static_cast<std::uint8_t>((x & 7) << 5 | (size / 8 - 1));
      return 2;
    }
    case Effect::SaveReg: {
      if (size % 8 != 0 || size > 504) return 0;
      const unsigned x = ins.reg - 19u;
      out[0] = static_cast<std::uint8_t>(0xD0 | x >> 2);  // save_reg
      out[1] = static_cast<std::uint8_t>((x & 3) << 6 | size / 8);
      return 2;
    }
    case Effect::SavePairPre: {
      if (size % 8 != 0 || size > 512) return 0;
      const unsigned x = ins.reg - 19u;
      out[0] = static_cast<std::uint8_t>(0xCC | x >> 2);  // save_regp_x
      out[1] = static_cast<std::uint8_t>((x & 3) << 6 | (size / 8 - 1));
      return 2;
    }
    case Effect::SavePair: {
      if (size % 8 != 0 || size > 504) return 0;
      const unsigned x = ins.reg - 19u;
      out[0] = static_cast<std::uint8_t>(0xC8 | x >> 2);  // save_regp
      out[1] = static_cast<std::uint8_t>((x & 3) << 6 | size / 8);
      return 2;
    }
    case Effect::SaveLrPair: {
      if (size % 8 != 0 || size > 504) return 0;
      const unsigned x = (ins.reg - 19u) / 2;
      out[0] = static_cast<std::uint8_t>(0xD6 | x >> 2);  // save_lrpair
      out[1] = static_cast<std::uint8_t>((x & 3) << 6 | size / 8);
      return 2;
    }
    case Effect::SetFp: out[0] = 0xE1; return 1;
    case Effect::AddFp:
      out[0] = 0xE2;
      out[1] = static_cast<std::uint8_t>(size / 8);
      return 2;
    case Effect::SignLr: out[0] = 0xFC; return 1;  // pac_sign_lr
    case Effect::SaveFRegPre: {
      if (size % 8 != 0 || size > 256) return 0;
      out[0] = 0xDE;  // save_freg_x
      out[1] = static_cast<std::uint8_t>((ins.reg - 8u) << 5 | (size / 8 - 1));
      return 2;
    }
    case Effect::SaveFReg:
    case Effect::SaveFPairPre:
    case Effect::SaveFPair: {
      // save_freg, save_fregp_x, save_fregp: the register, then the offset in eighths
      const bool pre = ins.effect == Effect::SaveFPairPre;
      if (size % 8 != 0 || size > (pre ? 512u : 504u)) return 0;
      const unsigned x = ins.reg - 8u;
      const std::uint8_t op = ins.effect == Effect::SaveFReg ? 0xDC : pre ? 0xDA : 0xD8;
      out[0] = static_cast<std::uint8_t>(op | x >> 2);
      out[1] = static_cast<std::uint8_t>((x & 3) << 6 | (size / 8 - (pre ? 1 : 0)));
      return 2;
    }
    case Effect::SetsSaved:
    case Effect::SetsSavedD:
    case Effect::SetsSavedPair:
    case Effect::Unknown: return 0;
  }
  return 0;
}

// The trampoline's .xdata record: one code per instruction up to the last
// that changes the stack, latest first, so that an unwinder stopped at any
// of them undoes exactly what ran; a rebuilt instruction and a branch are a
// nop. It covers the code up to the first instruction no code describes.
void WriteUnwindInfo(const Words& words, std::size_t codeLength, PatchPlan& plan) {
  constexpr Instruction kNothing{};
  std::uint8_t codes[kMaxWords][4];
  std::size_t lengths[kMaxWords];
  const std::size_t count = codeLength / kInstruction;
  std::size_t extentWords = count;
  std::size_t prologWords = 0;
  std::uint64_t saved = 0;  // x19-x30 by number, d8-d15 as 40-47: saved by then
  bool framed = false;      // x29 holds the frame
  for (std::size_t k = 0; k < count; ++k) {
    const Instruction* source = words.source[k];
    Instruction described = source != nullptr ? *source : kNothing;
    described.effect = words.effect[k];
    switch (described.effect) {
      case Effect::SaveFpLrPre:
      case Effect::SaveFpLr: saved |= std::uint64_t{3} << 29; break;
      case Effect::SaveRegPre:
      case Effect::SaveReg: saved |= std::uint64_t{1} << described.reg; break;
      case Effect::SavePairPre:
      case Effect::SavePair: saved |= std::uint64_t{3} << described.reg; break;
      case Effect::SaveLrPair: saved |= std::uint64_t{1} << described.reg | std::uint64_t{1} << 30; break;
      case Effect::SaveFRegPre:
      case Effect::SaveFReg: saved |= std::uint64_t{1} << (32 + described.reg); break;
      case Effect::SaveFPairPre:
      case Effect::SaveFPair: saved |= std::uint64_t{3} << (32 + described.reg); break;
      case Effect::SetFp:
      case Effect::AddFp: framed = true; break;
      case Effect::SetsSaved:
      case Effect::SetsSavedD:
      case Effect::SetsSavedPair: {
        // Each saved register it writes is restored from its save; x29 not
        // once it holds the frame.
        auto restored = [&](unsigned r) {
          if (r < 19 || r > 30) return true;  // not one an unwinder restores
          return (saved >> r & 1) != 0 && !(r == 29 && framed);
        };
        bool ok = false;
        if (described.effect == Effect::SetsSavedD) {
          ok = (saved >> (32 + described.reg) & 1) != 0;
        } else {
          ok = restored(described.reg) && (described.effect != Effect::SetsSavedPair || restored(described.reg2));
        }
        described.effect = ok ? Effect::None : Effect::Unknown;
        break;
      }
      default: break;
    }
    lengths[k] = EncodeEffect(described, codes[k]);
    if (lengths[k] == 0) {
      extentWords = k;
      break;
    }
    if (described.effect != Effect::None) prologWords = k + 1;
  }
  plan.unwindExtent = static_cast<std::uint8_t>(extentWords * kInstruction);
  if (extentWords == 0) {
    plan.unwindLength = 0;
    return;
  }
  std::uint8_t* out = plan.unwind + 4;
  std::size_t at = 0;
  for (std::size_t k = prologWords; k-- > 0;) {
    std::memcpy(out + at, codes[k], lengths[k]);
    at += lengths[k];
  }
  out[at++] = 0xE4;  // end
  while (at % 4 != 0) out[at++] = 0xE4;
  // Function length in words, no exception data, no epilog, the code words.
  const std::uint32_t header = static_cast<std::uint32_t>(extentWords) |
                               static_cast<std::uint32_t>(at / 4) << 27;
  PutWord(plan.unwind, header);
  plan.unwindLength = static_cast<std::uint8_t>(4 + at);
}

// True when `to` of the instruction `ins` at `at` lands in, or reads, the
// `length` replaced bytes at `target`.
bool AimsInto(const Instruction& ins, Address at, Address target, std::size_t length) {
  if (IsBranch(ins.kind)) {
    return LandsInReplaced(TargetOf(ins, at), target, length, ins.kind == Kind::BranchLink);
  }
  if (ins.kind == Kind::Adr) return LandsInReplaced(TargetOf(ins, at), target, length, true);
  if (ins.kind == Kind::LoadLiteral && ins.literal != Literal::Prefetch) {
    const Address from = TargetOf(ins, at);
    const Address size = LiteralSize(ins.literal);
    return from - target < length || target - from < size;
  }
  return false;
}

// The shared scan of the code after the replaced bytes (patch_plan.h): every
// word decodes, data among them too, which may only refuse more.
bool BranchesBackInto(const CodeView& view, Address target, std::size_t length) {
  return intercept::BranchesBackInto(view, target, length, [&](Address at) -> ScannedInstruction {
    if (!view.Covers(at, kInstruction)) return {};
    const Instruction ins = DecodeInstruction(view.bytes.subspan(at - view.address));
    return {kInstruction, AimsInto(ins, at, target, length)};
  });
}

// The first `wanted` instructions at `target`, or the refusal that they get.
Refusal CollectMoved(const CodeView& view, Address target, std::size_t wanted, Moved& moved) {
  if (target % kInstruction != 0) return Refusal::NoAtomicStore;
  for (std::size_t i = 0; i < wanted; ++i) {
    const Address at = target + i * kInstruction;
    if (!view.Covers(at, kInstruction)) return Refusal::Unreadable;
    const Instruction ins = DecodeInstruction(view.bytes.subspan(at - view.address));
    if (ins.kind == Kind::Unknown || ins.kind == Kind::Trap) return Refusal::UnknownInstruction;
    // Someone else's branch first: the bytes after it belong to whatever it
    // skips over. Replaced alone, it is moved like any other.
    if (i == 0 && wanted > 1 && ins.kind == Kind::Branch) return Refusal::ForeignJump;
    moved.list[moved.count++] = ins;
    moved.length += kInstruction;
    // A branch or return before the last replaced instruction: what follows
    // it may be another function or a jump table's target.
    const bool always = ins.kind == Kind::CondBranch && ins.condition >= 14;  // b.al, b.nv
    if ((EndsFlow(ins.kind) || always) && i + 1 < wanted) return Refusal::TooShort;
  }
  // An exclusive load whose store is not moved with it, or a store whose
  // load is not: the trampoline's branch back, or a rebuilt instruction's
  // literal load between them, may clear the monitor, and a retry loop
  // would branch into the patch.
  bool open = false;
  for (std::size_t i = 0; i < moved.count; ++i) {
    const Instruction& ins = moved.list[i];
    if (ins.kind == Kind::ExclusiveLoad) {
      open = true;
    } else if (ins.kind == Kind::ExclusiveStore) {
      if (!open) return Refusal::CutsExclusiveSequence;
      open = false;
    } else if (open && ins.kind != Kind::Plain) {
      return Refusal::CutsExclusiveSequence;
    }
  }
  if (open) return Refusal::CutsExclusiveSequence;
  for (std::size_t i = 0; i < moved.count; ++i) {
    if (AimsInto(moved.list[i], moved.At(i, target), target, moved.length)) {
      return Refusal::BranchIntoMovedBytes;
    }
  }
  if (BranchesBackInto(view, target, moved.length)) return Refusal::BranchIntoMovedBytes;
  return Refusal::None;
}

// The moved instructions rebuilt into the trampoline in `slot` (within
// `limit` bytes), and the branch back after them unless the flow ends.
Refusal WriteTrampolineCode(const Moved& moved, Address slot, std::size_t limit, PatchPlan& plan) {
  Emitter e{plan.trampoline, slot, limit, 0, false, {}, {}, 0};
  const Address back = plan.target + moved.length;
  // What the moved code leaves in x16 and x17 is kept, and so is what it
  // reads there later, whoever set it.
  unsigned readLater[kMaxMovedInstructions] = {};
  for (std::size_t i = moved.count; i-- > 1;) {
    readLater[i - 1] = readLater[i] | ScratchReads(moved.list[i]);
  }
  unsigned dirty = 0;
  bool flowEnds = false;
  bool returnsHere = false;
  for (std::size_t i = 0; i < moved.count; ++i) {
    const Instruction& ins = moved.list[i];
    const unsigned kept = dirty | readLater[i];
    // After a moved call that returns into the trampoline, lr holds the
    // trampoline's address: a test of it, or a return through it, would see
    // that instead of the entry's.
    const bool readsLr = ins.reg == kLr && (ins.kind == Kind::CompareBranch || ins.kind == Kind::TestBranch ||
                                            ins.kind == Kind::BranchRegister || ins.kind == Kind::Return ||
                                            ins.kind == Kind::CallRegister);
    if (returnsHere && readsLr) return Refusal::ReadsReturnAddress;
    const Address at = moved.At(i, plan.target);
    const Address to = TargetOf(ins, at);
    const bool last = i + 1 == moved.count;
    plan.movedOffsets[i] = static_cast<std::uint8_t>(i * kInstruction);
    plan.trampolineOffsets[i] = static_cast<std::uint8_t>(e.pos);
    // Even a call keeps what the moved code left in x16 and x17: a callee
    // of the same module may take it there.
    const unsigned scratch = PickScratch(kept, false);
    switch (ins.kind) {
      case Kind::Adr:
      case Kind::Adrp:
        e.PutLiteralLoad(ins.reg, to, ins.effect, &ins);
        break;
      case Kind::LoadLiteral: {
        // The address into the destination itself, or into a scratch
        // register for vector, prefetch and zero-register loads.
        const bool general = ins.literal == Literal::W || ins.literal == Literal::X ||
                             ins.literal == Literal::SignedW;
        unsigned base = ins.reg;
        if (!general || ins.reg == 31) {
          base = PickScratch(kept, true);
          if (base == 0) return Refusal::ScratchInUse;
        }
        std::uint32_t load = 0;
        switch (ins.literal) {
          case Literal::W: load = 0xB9400000; break;        // ldr wt, [xn]
          case Literal::X: load = 0xF9400000; break;        // ldr xt, [xn]
          case Literal::SignedW: load = 0xB9800000; break;  // ldrsw xt, [xn]
          case Literal::S: load = 0xBD400000; break;
          case Literal::D: load = 0xFD400000; break;
          case Literal::Q: load = 0x3DC00000; break;
          default: load = 0xF9800000; break;                // prfm op, [xn]
        }
        e.PutLiteralLoad(base, to, ins.effect, &ins);
        e.Put(load | base << 5 | ins.reg);
        break;
      }
      case Kind::Branch:
        if (scratch == 0 && !BranchReaches(e.Here(), to)) return Refusal::ScratchInUse;
        e.PutJump(to, false, scratch);
        flowEnds = true;
        break;
      case Kind::BranchLink:
        if (scratch == 0 && !BranchReaches(e.Here() + (last ? kInstruction : 0), to)) {
          return Refusal::ScratchInUse;
        }
        if (last) {
          // The call returns to the code after the replaced bytes, where it
          // would have returned had it not been moved: the trampoline is no
          // frame of the callee's caller.
          e.PutLiteralLoad(kLr, back);
          e.PutJump(to, false, scratch);
          flowEnds = true;
        } else {
          e.PutJump(to, true, scratch);
          plan.relocatedCalls[plan.relocatedCallCount++] = to;
        }
        break;
      case Kind::CondBranch:
      case Kind::CompareBranch:
      case Kind::TestBranch: {
        const bool always = ins.kind == Kind::CondBranch && ins.condition >= 14;
        const int bits = ins.kind == Kind::TestBranch ? 14 : 19;
        const std::uint32_t field = ((1u << bits) - 1) << 5;
        if (always) {
          if (scratch == 0 && !BranchReaches(e.Here(), to)) return Refusal::ScratchInUse;
          e.PutJump(to, false, scratch);
          flowEnds = true;
        } else if (FieldReaches(e.Here(), to, bits)) {
          const auto rel = static_cast<std::uint32_t>((to - e.Here()) / 4);
          e.Put((ins.word & ~field) | ((rel << 5) & field));
        } else {
          // The inverted test skips an absolute branch to the target.
          const std::size_t jump = e.JumpLength(e.Here() + kInstruction, to);
          if (jump > kInstruction && scratch == 0) return Refusal::ScratchInUse;
          const std::uint32_t inverted = ins.kind == Kind::CondBranch ? ins.word ^ 1u : ins.word ^ (1u << 24);
          const auto skip = static_cast<std::uint32_t>((kInstruction + jump) / 4);
          e.Put((inverted & ~field) | ((skip << 5) & field));
          e.PutJump(to, false, scratch);
        }
        break;
      }
      case Kind::CallRegister:
        e.Put(ins.word, ins.effect, &ins, true);
        break;
      default:
        // Copied as it stands.
        e.Put(ins.word, ins.effect, &ins);
        break;
    }
    // x16 and x17 do not keep their values over a call: what the moved code
    // left there is gone after one.
    const bool call = ins.kind == Kind::BranchLink || ins.kind == Kind::CallRegister;
    dirty = call ? 0 : dirty | ScratchWrites(ins);
    if (call && !flowEnds) returnsHere = true;
    if (EndsFlow(ins.kind)) flowEnds = true;
  }
  plan.scratch = 0;
  if (!flowEnds) {
    const unsigned scratch = PickScratch(dirty, false);
    if (!BranchReaches(e.Here(), back)) {
      if (scratch == 0) return Refusal::ScratchInUse;
      plan.scratch = static_cast<std::uint8_t>(scratch);
    }
    e.PutJump(back, false, scratch);
  }
  const std::size_t code = e.Finish();
  if (e.overflow) return Refusal::UnknownInstruction;
  plan.movedCount = static_cast<std::uint8_t>(moved.count);
  plan.movedLength = static_cast<std::uint8_t>(moved.length);
  plan.trampolineLength = static_cast<std::uint8_t>(e.pos);
  WriteUnwindInfo(e.words, code, plan);
  // A call that returns into the trampoline needs its unwind data to cover
  // the call: an exception in the callee unwinds through it.
  for (std::size_t k = 0; k < code / kInstruction; ++k) {
    if (e.words.call[k] && k * kInstruction >= plan.unwindExtent) return Refusal::CallAfterMovedCode;
  }
  return Refusal::None;
}

}  // namespace

bool HasHotPatchForm(const CodeView& view, Address target, const std::uint8_t*) {
  if (target % kInstruction != 0 || !view.Covers(target, kInstruction)) return false;
  const Kind kind = DecodeInstruction(view.bytes.subspan(target - view.address)).kind;
  return kind != Kind::Unknown && kind != Kind::Trap && kind != Kind::ExclusiveLoad &&
         kind != Kind::ExclusiveStore;
}

void EncodeRelay(std::uint8_t* out, Address replacement) {
  PutWord(out, LoadLiteralX(kX16, 8));
  PutWord(out + 4, BranchRegisterTo(kX16, false));
  for (int i = 0; i < 8; ++i) out[8 + i] = static_cast<std::uint8_t>(replacement >> (8 * i));
}

PlanResult PlanHotPatch(const CodeView& view, Address target, Address replacement, Address slot) {
  PlanResult result;
  PatchPlan& plan = result.plan;
  plan.form = PatchForm::OneInstruction;
  plan.target = target;
  plan.trampolineEntry = slot;
  plan.slot = slot;
  Moved moved;
  result.refusal = CollectMoved(view, target, 1, moved);
  if (result.refusal != Refusal::None) return result;
  if (slot == 0 || !SlotInReach(target, slot)) {
    result.refusal = Refusal::OutOfReach;
    return result;
  }
  const bool relay = !BranchReaches(target, replacement);
  result.refusal = WriteTrampolineCode(moved, slot, relay ? kRelayOffset : kTrampolineSlot, plan);
  if (result.refusal != Refusal::None) return result;
  Address destination = replacement;
  if (relay) {
    std::memset(plan.trampoline + plan.trampolineLength, 0, kRelayOffset - plan.trampolineLength);
    EncodeRelay(plan.trampoline + kRelayOffset, replacement);
    plan.trampolineLength = static_cast<std::uint8_t>(kTrampolineSlot);
    destination = slot + kRelayOffset;
  }
  std::uint8_t patched[kInstruction];
  PutWord(patched, BranchTo(static_cast<std::int64_t>(destination - target), false));
  result.refusal = PlaceHeadAndTail(view, kInstruction, kInstruction, patched, plan);
  plan.concurrent = ConcurrentlyModifiable(ReadWord(view.At(target)));
  return result;
}

PlanResult PlanPlainPatch(const CodeView& view, Address target, Address replacement, Address slot) {
  PlanResult result;
  PatchPlan& plan = result.plan;
  plan.form = PatchForm::SeveralInstructions;
  plan.target = target;
  plan.trampolineEntry = slot;
  plan.slot = slot;
  Moved moved;
  result.refusal = CollectMoved(view, target, kMaxMovedInstructions, moved);
  if (result.refusal != Refusal::None) return result;
  if (slot == 0) {
    result.refusal = Refusal::OutOfReach;
    return result;
  }
  result.refusal = WriteTrampolineCode(moved, slot, kTrampolineSlot, plan);
  if (result.refusal != Refusal::None) return result;
  // A thread inside the callee of a call made from the entry before the
  // patch returns to the instruction after that call, which must not be
  // one the patch writes: only the last replaced one may be a call.
  for (std::size_t i = 0; i + 1 < moved.count; ++i) {
    if (moved.list[i].kind == Kind::BranchLink || moved.list[i].kind == Kind::CallRegister) {
      result.refusal = Refusal::ReturnIntoMovedBytes;
      return result;
    }
  }
  // The 8 aligned bytes that hold the first instruction are the head, the
  // rest the tail: no thread runs them while they change.
  std::uint8_t patched[kSeveralLength];
  EncodeRelay(patched, replacement);
  result.refusal = PlaceHeadAndTail(view, kInstruction, kSeveralLength, patched, plan);
  return result;
}

bool ReadsReturnAddress(std::span<const std::uint8_t> callee) {
  return callee.size() >= 8 && (ReadWord(callee.data()) & 0xFFFFFFE0) == 0xAA1E03E0 &&
         ReadWord(callee.data() + 4) == 0xD65F03C0;
}

}  // namespace intercept::arm64
