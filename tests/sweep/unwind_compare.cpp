#include "unwind_compare.h"

#include <cstdio>
#include <cstring>

std::uintptr_t JumpBackIn(std::uintptr_t trampoline, std::size_t length, std::uintptr_t back) {
  const auto* code = reinterpret_cast<const std::uint8_t*>(trampoline);
#if defined(__aarch64__)
  auto word = [&](std::size_t at) {
    std::uint32_t w;
    std::memcpy(&w, code + at, 4);
    return w;
  };
  for (std::size_t at = 0; at + 4 <= length; at += 4) {
    const std::uint32_t w = word(at);
    // b back
    if ((w & 0xFC000000u) == 0x14000000u &&
        trampoline + at + static_cast<std::uintptr_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(w << 6) >> 6) * 4) == back) {
      return trampoline + at;
    }
    // ldr xN, =back; br xN
    if ((w & 0xFF000000u) == 0x58000000u && at + 8 <= length &&
        word(at + 4) == (0xD61F0000u | ((w & 0x1Fu) << 5))) {
      const std::uintptr_t literal =
          trampoline + at + static_cast<std::uintptr_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(w << 8) >> 13) * 4);
      std::uint64_t value;
      std::memcpy(&value, reinterpret_cast<const void*>(literal), 8);
      if (value == back) return trampoline + at;
    }
  }
#else
  // jmp rel32 back
  for (std::size_t at = 0; at + 5 <= length; ++at) {
    std::int32_t rel;
    std::memcpy(&rel, code + at + 1, 4);
    if (code[at] == 0xE9 && trampoline + at + 5 + static_cast<std::uintptr_t>(std::int64_t{rel}) == back) {
      return trampoline + at;
    }
  }
#endif
  return 0;
}

#ifdef _WIN64
namespace {

// The made-up stack: every 8-byte word names its own offset, so that any
// read the unwind makes shows in what it gives back. Far larger than any
// frame it may skip; only its first part is written, the rest reads as zero.
constexpr std::size_t kStackBytes = 16u << 20;
constexpr std::size_t kWrittenBytes = 1u << 20;
constexpr std::size_t kStart = 64 * 1024;  // the stack pointer, with room below for a frame pointer's offsets

std::uint8_t* Stack() {
  static std::uint8_t* stack = [] {
    auto* p = static_cast<std::uint8_t*>(VirtualAlloc(nullptr, kStackBytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (p != nullptr) {
      for (std::size_t i = 0; i < kWrittenBytes; i += 8) {
        const std::uint64_t v = 0x5700000000000000ull | i;
        std::memcpy(p + i, &v, 8);
      }
    }
    return p;
  }();
  return stack;
}

// Each register's value before the unwind: an address in the made-up stack
// of its own, since unwind data may name any register as the frame's base.
DWORD64 RegisterValue(std::uint8_t* stack, int r) {
  return reinterpret_cast<DWORD64>(stack + kStart + 0x1000 + 0x100 * static_cast<std::size_t>(r));
}

// The instructions the trampoline moved, as they lie at the entry.
struct Moved {
  const std::uint8_t* code = nullptr;
  std::size_t length = 0;
};

struct Registers {
  static constexpr int kCount = 22;
  DWORD64 value[kCount] = {};
  const char* name[kCount] = {};
  int count = 0;
  void Put(const char* n, DWORD64 v) {
    name[count] = n;
    value[count++] = v;
  }
};

#if defined(__aarch64__)
void Start(CONTEXT& c, std::uintptr_t pc, std::uint8_t* stack, const Moved&) {
  std::memset(&c, 0, sizeof c);
  c.ContextFlags = CONTEXT_FULL;
  c.Pc = pc;
  c.Sp = reinterpret_cast<DWORD64>(stack + kStart);
  for (int r = 0; r < 29; ++r) c.X[r] = RegisterValue(stack, r);
  // As `mov x29, sp` leaves it: a thread that ran the moved instructions
  // has the frame pointer its unwind data says, where that is used at all.
  c.Fp = c.Sp;
  c.Lr = 0x5300000000000000ull;
  for (int r = 8; r < 16; ++r) c.V[r].D[0] = 0x5400000000000000ull | static_cast<DWORD64>(r);
}

Registers Take(const CONTEXT& c) {
  Registers out;
  auto put = [&](const char* name, DWORD64 v) { out.Put(name, v); };
  put("pc", c.Pc);
  put("sp", c.Sp);
  put("fp", c.Fp);
  put("lr", c.Lr);
  static const char* const kX[] = {"x19", "x20", "x21", "x22", "x23", "x24", "x25", "x26", "x27", "x28"};
  for (int r = 19; r < 29; ++r) put(kX[r - 19], c.X[r]);
  static const char* const kD[] = {"d8", "d9", "d10", "d11", "d12", "d13", "d14", "d15"};
  for (int r = 8; r < 16; ++r) put(kD[r - 8], c.V[r].D[0]);
  return out;
}

void Leaf(CONTEXT& c) { c.Pc = c.Lr; }
#else
// The frame pointer as the moved instructions leave it, if they set one
// (rbp from `mov rbp, rsp` or `lea rbp, [rsp+d]`): in `offset`, how far it
// lies above rsp after them, from their pushes and allocations since. False
// when they set none before the first instruction not followed here.
bool FramePointerAfter(const std::uint8_t* code, std::size_t length, std::int64_t& offset) {
  std::int64_t rsp = 0, rbp = 0;
  bool set = false;
  for (std::size_t at = 0; at < length;) {
    const std::uint8_t* b = code + at;
    const bool rex = (b[0] & 0xF0) == 0x40;
    const std::uint8_t op = b[rex ? 1 : 0];
    std::size_t n = 0;
    if (op >= 0x50 && op <= 0x57) {  // push
      rsp -= 8;
      n = rex ? 2 : 1;
    } else if (b[0] == 0x48 && ((b[1] == 0x89 && b[2] == 0xE5) || (b[1] == 0x8B && b[2] == 0xEC))) {  // mov rbp, rsp
      rbp = rsp;
      set = true;
      n = 3;
    } else if (b[0] == 0x48 && b[1] == 0x8D && b[2] == 0x6C && b[3] == 0x24) {  // lea rbp, [rsp+d8]
      rbp = rsp + static_cast<std::int8_t>(b[4]);
      set = true;
      n = 5;
    } else if (b[0] == 0x48 && b[1] == 0x83 && b[2] == 0xEC) {  // sub rsp, imm8
      rsp -= static_cast<std::int8_t>(b[3]);
      n = 4;
    } else if (b[0] == 0x48 && b[1] == 0x81 && b[2] == 0xEC) {  // sub rsp, imm32
      std::int32_t v;
      std::memcpy(&v, b + 3, 4);
      rsp -= v;
      n = 7;
    } else {
      // Past the first other instruction this does not follow them; what
      // it does to rsp, the unwinds will show.
      break;
    }
    at += n;
  }
  if (set) offset = rbp - rsp;
  return set;
}

void Start(CONTEXT& c, std::uintptr_t pc, std::uint8_t* stack, const Moved& moved) {
  std::memset(&c, 0, sizeof c);
  c.ContextFlags = CONTEXT_FULL;
  c.Rip = pc;
  c.Rsp = reinterpret_cast<DWORD64>(stack + kStart);
  DWORD64* regs[] = {&c.Rax, &c.Rcx, &c.Rdx, &c.Rbx, nullptr, &c.Rbp, &c.Rsi, &c.Rdi,
                     &c.R8,  &c.R9,  &c.R10, &c.R11, &c.R12, &c.R13, &c.R14, &c.R15};
  for (int r = 0; r < 16; ++r) {
    if (regs[r] != nullptr) *regs[r] = RegisterValue(stack, r);
  }
  c.Rbp = c.Rsp + 0x200;
  // rbp as the moved instructions leave it, where they set it.
  std::int64_t above = 0;
  if (moved.code != nullptr && FramePointerAfter(moved.code, moved.length, above)) {
    c.Rbp = c.Rsp + static_cast<DWORD64>(above);
  }
  for (int r = 6; r < 16; ++r) {
    (&c.Xmm0)[r].Low = 0x5400000000000000ull | static_cast<DWORD64>(r);
    (&c.Xmm0)[r].High = 0;
  }
}

Registers Take(const CONTEXT& c) {
  Registers out;
  auto put = [&](const char* name, DWORD64 v) { out.Put(name, v); };
  put("rip", c.Rip);
  put("rsp", c.Rsp);
  put("rbx", c.Rbx);
  put("rbp", c.Rbp);
  put("rsi", c.Rsi);
  put("rdi", c.Rdi);
  put("r12", c.R12);
  put("r13", c.R13);
  put("r14", c.R14);
  put("r15", c.R15);
  static const char* const kX[] = {"xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15"};
  for (int r = 6; r < 16; ++r) put(kX[r - 6], static_cast<DWORD64>((&c.Xmm0)[r].Low));
  return out;
}

void Leaf(CONTEXT& c) {
  std::memcpy(&c.Rip, reinterpret_cast<const void*>(c.Rsp), 8);
  c.Rsp += 8;
}
#endif

// Where the function entry found for `pc` ends.
std::uintptr_t EndOf(const RUNTIME_FUNCTION& f, DWORD64 imageBase) {
#if defined(__aarch64__)
  DWORD length;
  if ((f.UnwindData & 3) != 0) {
    length = ((f.UnwindData >> 2) & 0x7FF) * 4;
  } else {
    length = (*reinterpret_cast<const DWORD*>(imageBase + f.UnwindData) & 0x3FFFF) * 4;
  }
  return imageBase + f.BeginAddress + length;
#else
  return imageBase + f.EndAddress;
#endif
}

// One frame from `pc`, the registers as the moved instructions leave them.
Registers UnwindFrom(std::uintptr_t pc, const Moved& moved, bool& inTable) {
  CONTEXT c;
  Start(c, pc, Stack(), moved);
  DWORD64 imageBase = 0;
  PRUNTIME_FUNCTION f = RtlLookupFunctionEntry(pc, &imageBase, nullptr);
  inTable = f != nullptr;
  if (f != nullptr) {
    PVOID handlerData = nullptr;
    DWORD64 establisher = 0;
    RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, pc, f, &c, &handlerData, &establisher, nullptr);
  } else {
    Leaf(c);
  }
  return Take(c);
}

}  // namespace

UnwindComparison CompareUnwind(std::uintptr_t target, const std::uint8_t* movedBytes, std::size_t movedLength,
                               std::uintptr_t trampoline, std::uintptr_t trampolinePc) {
  UnwindComparison out;
  const std::uintptr_t original = target + movedLength;
  const Moved moved{movedBytes, movedLength};
  if (Stack() == nullptr) return out;
  bool trampolineInTable = false;
#if defined(__aarch64__)
  {
    DWORD64 imageBase = 0;
    PRUNTIME_FUNCTION f = RtlLookupFunctionEntry(original, &imageBase, nullptr);
    if (f != nullptr && (f->UnwindData & 3) != 0) {
      out.compared = false;
      return out;
    }
  }
#endif
  const Registers a = UnwindFrom(original, moved, out.originalInTable);
  // Without unwind data the original itself unwinds as a leaf, rightly or
  // not: nothing to hold the trampoline to.
  if (!out.originalInTable) {
    out.compared = false;
    return out;
  }
  const Registers b = UnwindFrom(trampolinePc, moved, trampolineInTable);
  if (!trampolineInTable) {
    DWORD64 imageBase = 0;
    PRUNTIME_FUNCTION f = RtlLookupFunctionEntry(trampoline, &imageBase, nullptr);
    out.how = f == nullptr ? "no-entry" : EndOf(*f, imageBase) > trampolinePc ? "not-found" : "unwind-data-ends";
  }
  // Where the entry found for the jump back begins, from the trampoline's first byte.
  long long entryAt = 0;
  if (trampolineInTable) {
    DWORD64 imageBase = 0;
    PRUNTIME_FUNCTION f = RtlLookupFunctionEntry(trampolinePc, &imageBase, nullptr);
    if (f != nullptr) entryAt = static_cast<long long>(imageBase + f->BeginAddress - trampoline);
  }
  // A register one side restores from its save slot and the other leaves
  // as it was is the same in a real thread, which has saved that very
  // value: only the caller's pc and stack pointer (the first two), and a
  // register both sides change, must agree.
  CONTEXT start;
  Start(start, original, Stack(), moved);
  const Registers before = Take(start);
  for (int i = 0; i < Registers::kCount && a.name[i] != nullptr; ++i) {
    if (a.value[i] == b.value[i]) continue;
    if (i >= 2 && (a.value[i] == before.value[i] || b.value[i] == before.value[i])) continue;
    char text[128];
    std::snprintf(text, sizeof text, "%s %llx/%llx entry%+lld", a.name[i], static_cast<unsigned long long>(a.value[i]),
                  static_cast<unsigned long long>(b.value[i]), entryAt);
    out.same = false;
    out.difference = text;
    break;
  }
  return out;
}
#else
UnwindComparison CompareUnwind(std::uintptr_t, const std::uint8_t*, std::size_t, std::uintptr_t, std::uintptr_t) {
  return {};
}
#endif
