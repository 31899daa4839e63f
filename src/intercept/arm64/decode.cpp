// The AArch64 decoder (decode.h): kind, target and stack effect of one
// instruction.
#include "intercept/arm64/decode.h"

namespace intercept::arm64 {
namespace {

std::int64_t SignExtend(std::uint64_t value, int bits) {
  const std::uint64_t sign = std::uint64_t{1} << (bits - 1);
  return static_cast<std::int64_t>((value ^ sign) - sign);
}

std::uint32_t Field(std::uint32_t word, int low, int bits) {
  return (word >> low) & ((1u << bits) - 1);
}

bool CalleeSaved(std::uint32_t reg) { return reg >= 19 && reg <= 30; }

// The effect on the stack and the saved registers of an instruction that is
// copied as it stands.
void ReadEffect(std::uint32_t w, Instruction& ins) {
  const std::uint32_t rd = Field(w, 0, 5);
  const std::uint32_t rn = Field(w, 5, 5);
  const std::uint32_t rt2 = Field(w, 10, 5);
  auto set = [&](Effect e, std::uint32_t size) {
    ins.effect = e;
    ins.size = size;
  };
  // A write of saved register `r` alone: an unwinder restores it from where
  // an earlier instruction saved it, if one did.
  auto sets = [&](std::uint32_t r, bool vector = false) {
    ins.reg = static_cast<std::uint8_t>(r);
    set(vector ? Effect::SetsSavedD : Effect::SetsSaved, 0);
  };
  // sub sp, sp, #imm{, lsl #12}
  if ((w & 0xFF8003FF) == 0xD10003FF) {
    const std::uint32_t size = Field(w, 10, 12) << (Field(w, 22, 1) * 12);
    return size % 16 == 0 && size != 0 ? set(Effect::AllocStack, size) : set(Effect::Unknown, 0);
  }
  // add x29, sp, #imm (mov x29, sp when 0)
  if ((w & 0xFFC003FF) == 0x910003FD) {
    const std::uint32_t size = Field(w, 10, 12);
    if (size == 0) return set(Effect::SetFp, 0);
    return size % 8 == 0 && size / 8 < 256 ? set(Effect::AddFp, size) : set(Effect::Unknown, 0);
  }
  // stp x(t), x(t2), [sp, #off]! and [sp, #off]
  if ((w & 0xFFC003E0) == 0xA98003E0 || (w & 0xFFC003E0) == 0xA90003E0) {
    const bool pre = Field(w, 23, 1) != 0;
    const std::int64_t off = SignExtend(Field(w, 15, 7), 7) * 8;
    const bool fpLr = rd == 29 && rt2 == 30;
    const bool pair = rd >= 19 && rd <= 27 && rt2 == rd + 1;
    if (pre && off < 0 && (fpLr || pair)) {
      ins.reg = static_cast<std::uint8_t>(rd);
      ins.reg2 = static_cast<std::uint8_t>(rt2);
      return set(fpLr ? Effect::SaveFpLrPre : Effect::SavePairPre, static_cast<std::uint32_t>(-off));
    }
    const bool lrPair = rt2 == 30 && rd >= 19 && rd <= 27 && (rd - 19) % 2 == 0;
    if (!pre && off >= 0 && (fpLr || pair || lrPair)) {
      ins.reg = static_cast<std::uint8_t>(rd);
      ins.reg2 = static_cast<std::uint8_t>(rt2);
      const Effect e = fpLr ? Effect::SaveFpLr : pair ? Effect::SavePair : Effect::SaveLrPair;
      return set(e, static_cast<std::uint32_t>(off));
    }
    // Another pair stored at the stack: nothing written but memory unless
    // the stack pointer is written back.
    return pre ? set(Effect::Unknown, 0) : set(Effect::None, 0);
  }
  // str x(t), [sp, #-off]!
  if ((w & 0xFFE00FE0) == 0xF8000FE0) {
    const std::int64_t off = SignExtend(Field(w, 12, 9), 9);
    if (off < 0 && CalleeSaved(rd)) {
      ins.reg = static_cast<std::uint8_t>(rd);
      return set(Effect::SaveRegPre, static_cast<std::uint32_t>(-off));
    }
    return set(Effect::Unknown, 0);
  }
  // str x(t), [sp, #off]
  if ((w & 0xFFC003E0) == 0xF90003E0) {
    if (CalleeSaved(rd)) {
      ins.reg = static_cast<std::uint8_t>(rd);
      return set(Effect::SaveReg, Field(w, 10, 12) * 8);
    }
    return set(Effect::None, 0);
  }
  // stp d(t), d(t2), [sp, #off]! and [sp, #off]
  if ((w & 0xFFC003E0) == 0x6D8003E0 || (w & 0xFFC003E0) == 0x6D0003E0) {
    const bool pre = Field(w, 23, 1) != 0;
    const std::int64_t off = SignExtend(Field(w, 15, 7), 7) * 8;
    if (rd >= 8 && rd <= 14 && rt2 == rd + 1 && (pre ? off < 0 : off >= 0)) {
      ins.reg = static_cast<std::uint8_t>(rd);
      ins.reg2 = static_cast<std::uint8_t>(rt2);
      return set(pre ? Effect::SaveFPairPre : Effect::SaveFPair, static_cast<std::uint32_t>(pre ? -off : off));
    }
    return pre ? set(Effect::Unknown, 0) : set(Effect::None, 0);
  }
  // str d(t), [sp, #-off]!
  if ((w & 0xFFE00FE0) == 0xFC000FE0) {
    const std::int64_t off = SignExtend(Field(w, 12, 9), 9);
    if (off < 0 && rd >= 8 && rd <= 15) {
      ins.reg = static_cast<std::uint8_t>(rd);
      return set(Effect::SaveFRegPre, static_cast<std::uint32_t>(-off));
    }
    return set(Effect::Unknown, 0);
  }
  // str d(t), [sp, #off]
  if ((w & 0xFFC003E0) == 0xFD0003E0) {
    if (rd >= 8 && rd <= 15) {
      ins.reg = static_cast<std::uint8_t>(rd);
      return set(Effect::SaveFReg, Field(w, 10, 12) * 8);
    }
    return set(Effect::None, 0);
  }
  // Hints: pacibsp is described; the others that change lr, and those that
  // sign or check x17 (no saved register), are not, or do nothing to it.
  if ((w & 0xFFFFF01F) == 0xD503201F) {
    const std::uint32_t hint = Field(w, 5, 7);
    if (hint == 27) return set(Effect::SignLr, 0);
    if (hint == 7 || (hint >= 24 && hint <= 31)) return set(Effect::Unknown, 0);
    return set(Effect::None, 0);
  }
  const std::uint32_t op0 = Field(w, 25, 4);
  if ((op0 & 0xE) == 0x8) {
    // Data processing, immediate: rd 31 is sp for add, sub and the logical
    // forms without flags.
    const bool flags = (w & 0x1F000000) == 0x11000000 && Field(w, 29, 1) != 0;
    if (rd == 31 && !flags) return set(Effect::Unknown, 0);
    return CalleeSaved(rd) ? sets(rd) : set(Effect::None, 0);
  }
  if ((op0 & 0x7) == 0x5) {
    // Data processing, register: rd 31 is sp only for add/sub of an
    // extended register without flags.
    const bool extended = (w & 0x1F200000) == 0x0B200000 && Field(w, 29, 1) == 0;
    if (rd == 31 && extended) return set(Effect::Unknown, 0);
    return CalleeSaved(rd) ? sets(rd) : set(Effect::None, 0);
  }
  if ((op0 & 0x7) == 0x7) {
    // SIMD and floating point: d8-d15, or a general register written from them.
    if ((rd >= 8 && rd <= 15) || rd >= 19) return set(Effect::Unknown, 0);
    return set(Effect::None, 0);
  }
  if ((op0 & 0x5) == 0x4) {
    // Loads and stores. A store writes no register unless it writes its
    // base back; what is not plainly a store may write rt (and rt2).
    const bool pairClass = (w & 0x38000000) == 0x28000000;
    const bool singleClass = (w & 0x38000000) == 0x38000000;
    const bool vector = Field(w, 26, 1) != 0;
    bool store = false;
    bool writeback = false;
    if (pairClass) {
      store = Field(w, 22, 1) == 0;
      const std::uint32_t mode = Field(w, 23, 2);
      writeback = mode == 1 || mode == 3;
    } else if (singleClass) {
      store = Field(w, 22, 2) == 0;
      const bool unsignedOffset = Field(w, 24, 1) != 0;
      const bool immediate = !unsignedOffset && Field(w, 21, 1) == 0;
      const std::uint32_t mode = Field(w, 10, 2);
      writeback = immediate && (mode == 1 || mode == 3);
      // Atomic memory operations (bit 21 set, bits 11:10 zero) write rt.
      if (!unsignedOffset && Field(w, 21, 1) != 0 && mode == 0) store = false;
    }
    if (writeback && (rn == 31 || CalleeSaved(rn))) return set(Effect::Unknown, 0);
    if (!store) {
      auto saved = [&](std::uint32_t r) { return vector ? r >= 8 && r <= 15 : CalleeSaved(r); };
      if (pairClass && !vector && (saved(rd) || saved(rt2))) {
        ins.reg2 = static_cast<std::uint8_t>(rt2);
        return set(Effect::SetsSavedPair, 0);
      }
      if (pairClass && (saved(rd) || saved(rt2))) return set(Effect::Unknown, 0);
      // A single load into a saved register (an atomic's rt among them).
      if (singleClass && saved(rd)) return sets(rd, vector);
      if (saved(rd)) return set(Effect::Unknown, 0);
      // A non-store of another class (exclusives, ordered, literal loads).
      if (!vector && !pairClass && !singleClass && (CalleeSaved(rd) || CalleeSaved(rt2))) {
        return set(Effect::Unknown, 0);
      }
    }
    return set(Effect::None, 0);
  }
  if ((w & 0xFFC00000) == 0xD5000000) {
    // System: mrs and sysl write rt.
    const bool toRegister = Field(w, 21, 1) != 0;
    return toRegister && CalleeSaved(rd) ? set(Effect::Unknown, 0) : set(Effect::None, 0);
  }
  // SVE and the rest: z registers overlap d8-d15.
  set(Effect::Unknown, 0);
}

}  // namespace

std::size_t LiteralSize(Literal literal) {
  switch (literal) {
    case Literal::W:
    case Literal::SignedW:
    case Literal::S: return 4;
    case Literal::X:
    case Literal::D: return 8;
    case Literal::Q: return 16;
    default: return 0;
  }
}

Instruction Decode(std::uint32_t w) {
  Instruction ins;
  ins.word = w;
  ins.kind = Kind::Plain;
  ins.reg = static_cast<std::uint8_t>(Field(w, 0, 5));
  if ((w & 0x1F000000) == 0x10000000) {
    // adr / adrp: immhi:immlo
    const std::uint64_t imm = (Field(w, 5, 19) << 2) | Field(w, 29, 2);
    const bool page = Field(w, 31, 1) != 0;
    ins.kind = page ? Kind::Adrp : Kind::Adr;
    ins.offset = page ? SignExtend(imm, 21) * 4096 : SignExtend(imm, 21);
  } else if ((w & 0x3B000000) == 0x18000000) {
    static constexpr Literal kGeneral[4] = {Literal::W, Literal::X, Literal::SignedW,
                                            Literal::Prefetch};
    static constexpr Literal kVector[4] = {Literal::S, Literal::D, Literal::Q, Literal::None};
    const std::uint32_t opc = Field(w, 30, 2);
    ins.literal = Field(w, 26, 1) != 0 ? kVector[opc] : kGeneral[opc];
    ins.kind = ins.literal == Literal::None ? Kind::Unknown : Kind::LoadLiteral;
    if (ins.kind == Kind::LoadLiteral) ins.offset = SignExtend(Field(w, 5, 19), 19) * 4;
  } else if ((w & 0x7C000000) == 0x14000000) {
    ins.kind = Field(w, 31, 1) != 0 ? Kind::BranchLink : Kind::Branch;
    ins.offset = SignExtend(Field(w, 0, 26), 26) * 4;
  } else if ((w & 0xFF000000) == 0x54000000) {
    ins.kind = Kind::CondBranch;
    ins.condition = static_cast<std::uint8_t>(Field(w, 0, 4));
    ins.offset = SignExtend(Field(w, 5, 19), 19) * 4;
  } else if ((w & 0x7E000000) == 0x34000000) {
    ins.kind = Kind::CompareBranch;
    ins.nonZero = Field(w, 24, 1) != 0;
    ins.wide = Field(w, 31, 1) != 0;
    ins.offset = SignExtend(Field(w, 5, 19), 19) * 4;
  } else if ((w & 0x7E000000) == 0x36000000) {
    ins.kind = Kind::TestBranch;
    ins.nonZero = Field(w, 24, 1) != 0;
    ins.condition = static_cast<std::uint8_t>(Field(w, 31, 1) << 5 | Field(w, 19, 5));
    ins.offset = SignExtend(Field(w, 5, 14), 14) * 4;
  } else if ((w & 0xFE1F0000) == 0xD61F0000) {
    // Unconditional branch to a register; the authenticating forms too.
    const std::uint32_t opc = Field(w, 21, 4);
    const std::uint32_t op3 = Field(w, 10, 6);
    const bool plainOrAuth = op3 == 0 || op3 == 2 || op3 == 3;
    if (!plainOrAuth || (opc != 0 && opc != 1 && opc != 2 && opc != 8 && opc != 9)) {
      ins.kind = Kind::Unknown;
    } else if (opc == 0 || opc == 8) {
      ins.kind = Kind::BranchRegister;
    } else if (opc == 1 || opc == 9) {
      ins.kind = Kind::CallRegister;
    } else {
      ins.kind = Kind::Return;
    }
    ins.reg = static_cast<std::uint8_t>(Field(w, 5, 5));
  } else if ((w & 0x3F800000) == 0x08000000 && (w & 0x80200000) != 0x00200000) {
    // Load/store exclusive (register and pair); casp shares the space with
    // bit 21 set in its 32/64-bit sizes.
    ins.kind = Field(w, 22, 1) != 0 ? Kind::ExclusiveLoad : Kind::ExclusiveStore;
  } else if ((w & 0xFF000000) == 0xD4000000) {
    // svc is moved; brk, hlt, hvc, smc, dcps: a debugger's or the kernel's.
    ins.kind = (w & 0xFFE0001F) == 0xD4000001 ? Kind::Plain : Kind::Trap;
  } else if ((w & 0xFFFF0000) == 0) {
    ins.kind = Kind::Trap;  // udf
  }
  if (ins.kind == Kind::Plain || ins.kind == Kind::ExclusiveLoad || ins.kind == Kind::ExclusiveStore) {
    ReadEffect(w, ins);
  } else if (ins.kind == Kind::Adr || ins.kind == Kind::Adrp || ins.kind == Kind::LoadLiteral) {
    // Their destination is all they write.
    const bool vector = Field(w, 26, 1) != 0 && ins.kind == Kind::LoadLiteral;
    const bool saved = vector ? ins.reg >= 8 && ins.reg <= 15 : CalleeSaved(ins.reg);
    ins.effect = saved && ins.literal != Literal::Prefetch ? Effect::Unknown : Effect::None;
  }
  return ins;
}

Instruction DecodeInstruction(std::span<const std::uint8_t> code) {
  if (code.size() < 4) return {};
  return Decode(ReadWord(code.data()));
}

bool ConcurrentlyModifiable(std::uint32_t w) {
  const bool branch = (w & 0x7C000000) == 0x14000000;                // b, bl
  const bool nop = w == 0xD503201F;
  const bool isb = (w & 0xFFFFF0FF) == 0xD50330DF;
  const bool exception = (w & 0xFFE0001C) == 0xD4000000 && (w & 3) != 0;  // svc, hvc, smc
  const bool brk = (w & 0xFFE0001F) == 0xD4200000;
  return branch || nop || isb || exception || brk;
}

std::uint32_t ReadWord(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

void PutWord(std::uint8_t* p, std::uint32_t word) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(word >> (8 * i));
}

}  // namespace intercept::arm64
