#pragma once
// A small AArch64 interpreter for the instructions a trampoline is made of,
// for checking that a relocation does what the moved code did. It follows
// control and the general registers; what it cannot know (memory, the
// result of an instruction copied as it stands) it records or replaces by a
// value of its own, the same in both runs.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "intercept/arm64/decode.h"
#include "intercept/arm64/patch_plan.h"

namespace intercept::arm64::emulator {

// What a run of code did, as far as the trampoline must do the same: where
// it left the code, the registers, the memory it read (address, register,
// form), and the instructions copied as they stand, in order.
struct Load {
  Address address;
  unsigned reg;
  Literal form;
  bool operator==(const Load&) const = default;
};
struct State {
  std::uint64_t x[32] = {};
  std::uint32_t nzcv = 0;
  std::vector<Load> loads;
  std::vector<std::uint32_t> copied;
  Address link = 0;  // the return address the last call left in x30
};

inline bool Holds(unsigned cond, std::uint32_t nzcv) {
  const bool n = nzcv & 8, z = nzcv & 4, c = nzcv & 2, v = nzcv & 1;
  bool r = true;
  switch (cond >> 1) {
    case 0: r = z; break;
    case 1: r = c; break;
    case 2: r = n; break;
    case 3: r = v; break;
    case 4: r = c && !z; break;
    case 5: r = n == v; break;
    case 6: r = n == v && !z; break;
    default: return true;
  }
  return (cond & 1) ? !r : r;
}

inline std::uint64_t Read64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

inline std::uint64_t LoadedValue(Address address) { return 0x10AD000000000000 ^ address; }

// The loads through a register that the relocation writes: ldr w/x, ldrsw,
// ldr s/d/q, prfm, all [xn] with no offset.
inline bool BaseLoad(std::uint32_t w, Literal& form) {
  switch (w & 0xFFFFFC00) {
    case 0xB9400000: form = Literal::W; return true;
    case 0xF9400000: form = Literal::X; return true;
    case 0xB9800000: form = Literal::SignedW; return true;
    case 0xBD400000: form = Literal::S; return true;
    case 0xFD400000: form = Literal::D; return true;
    case 0x3DC00000: form = Literal::Q; return true;
    case 0xF9800000: form = Literal::Prefetch; return true;
    default: return false;
  }
}

// Runs the code in `bytes` (at `base`) from `pc` until control leaves it;
// returns where it went (kStuck when it did not leave within 64 steps). A literal
// inside the code is read; one outside is a load recorded. An instruction
// copied as it stands writes a value of its own into its rd.
constexpr Address kStuck = 1;

inline Address Execute(std::span<const std::uint8_t> bytes, Address base, Address pc, State& s) {
  auto general = [](Literal l) { return l == Literal::W || l == Literal::X || l == Literal::SignedW; };
  for (int step = 0; step < 64; ++step) {
    if (pc - base >= bytes.size()) return pc;
    const Instruction ins = Decode(ReadWord(bytes.data() + (pc - base)));
    const Address to = TargetOf(ins, pc);
    std::uint64_t* x = s.x;
    Address next = pc + 4;
    switch (ins.kind) {
      case Kind::Adr:
      case Kind::Adrp:
        if (ins.reg != 31) x[ins.reg] = to;
        break;
      case Kind::LoadLiteral:
        if (ins.literal == Literal::X && to - base < bytes.size() && to - base + 8 <= bytes.size()) {
          if (ins.reg != 31) x[ins.reg] = Read64(bytes.data() + (to - base));
        } else {
          s.loads.push_back({to, ins.reg, ins.literal});
          if (general(ins.literal) && ins.reg != 31) x[ins.reg] = LoadedValue(to);
        }
        break;
      case Kind::Branch: next = to; break;
      case Kind::BranchLink:
        x[30] = s.link = pc + 4;
        next = to;
        break;
      case Kind::CondBranch:
        if (Holds(ins.condition, s.nzcv)) next = to;
        break;
      case Kind::CompareBranch: {
        const std::uint64_t v = ins.wide ? x[ins.reg] : static_cast<std::uint32_t>(x[ins.reg]);
        if ((v != 0) == ins.nonZero) next = to;
        break;
      }
      case Kind::TestBranch:
        if (((x[ins.reg] >> ins.condition & 1) != 0) == ins.nonZero) next = to;
        break;
      case Kind::BranchRegister:
      case Kind::Return: next = x[ins.reg]; break;
      case Kind::CallRegister:
        next = x[ins.reg];
        x[30] = s.link = pc + 4;
        break;
      default: {
        Literal form = Literal::None;
        if (BaseLoad(ins.word, form)) {
          const Address from = x[(ins.word >> 5) & 31];
          s.loads.push_back({from, ins.reg, form});
          if (general(form) && ins.reg != 31) x[ins.reg] = LoadedValue(from);
        } else {
          s.copied.push_back(ins.word);
          if (ins.reg != 31) x[ins.reg] = 0xC0DE000000000000 | ins.word;
        }
        break;
      }
    }
    pc = next;
  }
  return kStuck;
}

inline State Seeded(unsigned seed) {
  State s;
  std::uint64_t v = 0x9E3779B97F4A7C15ull * (seed + 1);
  for (auto& r : s.x) {
    v ^= v << 13;
    v ^= v >> 7;
    v ^= v << 17;
    r = (seed & 1) != 0 && (v & 3) == 0 ? 0 : v;
  }
  s.nzcv = seed & 15;
  return s;
}
// How the trampoline's run from the twin of moved instruction `index`
// differs from the run of the moved code (`moved`, at plan.target) from that
// instruction, in the state `seed` makes; "" when it does the same: the same
// exit, registers (x16 and x17 only where the moved code set them; a moved
// call that returns into the trampoline returns where the trampoline goes on
// as the code after the call did), loads and
// copied instructions. Moved code that never leaves (a call of the entry
// itself) or leaves into the slot is not compared.
inline std::string Compare(std::span<const std::uint8_t> moved, const PatchPlan& plan,
                           std::size_t index, unsigned seed) {
  State original = Seeded(seed), relocated = Seeded(seed);
  const State start = Seeded(seed);
  const std::span<const std::uint8_t> trampoline(plan.trampoline, plan.trampolineLength);
  const Address exit = Execute(moved.first(plan.movedLength), plan.target, plan.target + 4 * index, original);
  const Address twin = Execute(trampoline, plan.slot, plan.slot + plan.trampolineOffsets[index], relocated);
  // A call of the entry itself runs the moved code again: nothing to compare
  // (the trampoline leaves for the entry only through such a call; the
  // moved code in place runs on into itself, and may leave elsewhere).
  if (exit == kStuck || twin == plan.target) return "";
  // Nor is code that leaves into the slot, which in a process is free memory.
  if (exit - plan.slot < kTrampolineSlot) return "";
  if (twin != exit) return "another exit";
  for (unsigned r = 0; r < 31; ++r) {
    const std::uint64_t expected = original.x[r];
    if (r == 30 && original.link != 0 && expected == original.link && relocated.x[30] != expected) {
      // A moved call that returns into the trampoline: from there the
      // trampoline goes where the code after the call went.
      if (relocated.x[30] - plan.slot >= plan.trampolineLength) return "x30 differs";
      State a = original, b = relocated;
      const Address after = Execute(moved.first(plan.movedLength), plan.target, original.link, a);
      const Address resumed = Execute(trampoline, plan.slot, relocated.x[30], b);
      // Where the trampoline goes to the entry, the moved code calls the
      // entry itself after the call, and runs it again there; and code
      // after the call that leaves into the slot is free memory in a
      // process: nothing to compare, as above.
      if (resumed != after && resumed != plan.target && after - plan.slot >= kTrampolineSlot) {
        return "the call returns elsewhere";
      }
      continue;
    }
    const bool scratch = r == 16 || r == 17;
    if ((!scratch || original.x[r] != start.x[r]) && relocated.x[r] != expected) {
      return "x" + std::to_string(r) + " differs";
    }
  }
  if (relocated.loads != original.loads) return "other loads";
  if (relocated.copied != original.copied) return "other instructions copied";
  return "";
}

}  // namespace intercept::arm64::emulator
