// The AArch64 planner's trampolines, run for real: this program (built for
// aarch64 without a C library, run under qemu-user) plans both forms for
// functions of its own (functions.s) whose first instructions read the PC,
// writes the trampoline into a slot near the code (within 128 MB) or far
// from it, patches the entry, and calls the function: the call must reach
// the replacement once, and the replacement's call of the trampoline must
// give what the function gave before. Exits with the number of failures.
#include <cstddef>
#include <cstdint>
#include "intercept/arm64/patch_plan.h"
using namespace intercept::arm64;
extern "C" {
void* memcpy(void* d, const void* s, size_t n) { auto* a = (unsigned char*)d; auto* b = (const unsigned char*)s; while (n--) *a++ = *b++; return d; }
void* memset(void* d, int c, size_t n) { auto* a = (unsigned char*)d; while (n--) *a++ = (unsigned char)c; return d; }
int memcmp(const void* x, const void* y, size_t n) { auto* a = (const unsigned char*)x; auto* b = (const unsigned char*)y; for (; n; --n, ++a, ++b) if (*a != *b) return *a - *b; return 0; }
long f_adr(long), f_ldr(long), f_cond(long), f_call(long), f_cbz(long), f_vec(long), f_adrp(long), f_blast(long);
}
static long sys6(long n, long a, long b, long c, long d, long e, long f) {
  register long x8 asm("x8") = n; register long x0 asm("x0") = a; register long x1 asm("x1") = b;
  register long x2 asm("x2") = c; register long x3 asm("x3") = d; register long x4 asm("x4") = e; register long x5 asm("x5") = f;
  asm volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5) : "memory");
  return x0;
}
static void say(const char* s) { size_t n = 0; while (s[n]) ++n; sys6(64, 1, (long)s, (long)n, 0, 0, 0); }
static void hex(std::uint64_t v) { char b[19] = "0x"; for (int i = 0; i < 16; ++i) b[2 + i] = "0123456789abcdef"[(v >> (60 - 4 * i)) & 15]; b[18] = 0; say(b); }
using Fn = long (*)(long);
static Fn trampoline;
static int replacementCalls;
extern "C" long replacement(long x) { ++replacementCalls; return trampoline(x); }
static void flush(void* p, size_t n) {
  for (size_t i = 0; i < n; i += 4) asm volatile("dc cvau, %0" :: "r"((char*)p + i) : "memory");
  asm volatile("dsb ish" ::: "memory");
  for (size_t i = 0; i < n; i += 4) asm volatile("ic ivau, %0" :: "r"((char*)p + i) : "memory");
  asm volatile("dsb ish\nisb" ::: "memory");
}
static int failures;
// `refused`: the refusal the plan must give (None: it must be made and work).
static void check(const char* name, Fn f, bool several, std::uint8_t* slotMem,
                  intercept::Refusal refused = intercept::Refusal::None) {
  long args[] = {0, 1, 4, 5, 6, 12, -3};
  long expected[7];
  for (int i = 0; i < 7; ++i) expected[i] = f(args[i]);
  const Address target = (Address)f;
  // From the aligned 8 bytes that hold the entry: the patch's head is there.
  const Address from = target & ~Address{7};
  CodeView view{from, std::span<const std::uint8_t>((const std::uint8_t*)from, 72)};
  const Address slot = (Address)slotMem;
  PlanResult r = several ? PlanPlainPatch(view, target, (Address)&replacement, slot)
                         : PlanHotPatch(view, target, (Address)&replacement, slot);
  say(name); say(several ? " several" : " one");
  if (r.refusal != refused) { say(" refused "); hex((std::uint64_t)r.refusal); say("\n"); ++failures; return; }
  if (refused != intercept::Refusal::None) { say(" refused as it must be\n"); return; }
  memcpy(slotMem, r.plan.trampoline, r.plan.trampolineLength); flush(slotMem, r.plan.trampolineLength);
  trampoline = (Fn)r.plan.trampolineEntry;
  std::uint8_t patched[16], original[16];
  const std::size_t length = r.plan.PatchedLength();
  r.plan.CopyPatched(patched); r.plan.CopyOriginal(original);
  memcpy((void*)target, patched, length); flush((void*)target, length);
  bool ok = true;
  for (int i = 0; i < 7; ++i) {
    replacementCalls = 0;
    const long got = f(args[i]);
    if (got != expected[i] || replacementCalls != 1) { ok = false; say(" arg "); hex(args[i]); say(" got "); hex(got); say(" want "); hex(expected[i]); }
  }
  memcpy((void*)target, original, length); flush((void*)target, length);
  say(ok ? " ok\n" : " FAILED\n");
  if (!ok) ++failures;
}
extern "C" [[noreturn]] void start_c() {
  // The code pages writable and executable, slots near (within 128 MB) and far.
  const long page = (long)&f_adr & ~4095L;
  sys6(226, page, 2 * 4096, 7, 0, 0, 0);
  std::uint8_t* near = (std::uint8_t*)sys6(222, page + 0x1000000, 4096, 7, 0x22 | 0x100000, -1, 0);
  std::uint8_t* far = (std::uint8_t*)sys6(222, page + 0x200000000L, 4096, 7, 0x22 | 0x100000, -1, 0);
  say("near "); hex((std::uint64_t)near); say(" far "); hex((std::uint64_t)far); say("\n");
  if ((std::uint64_t)near > ~std::uint64_t{4095} || (std::uint64_t)far > ~std::uint64_t{4095}) {
    say("no slot memory\n");
    sys6(93, 100, 0, 0, 0, 0, 0);
  }
  // A call before the last of the four would return into them.
  constexpr auto kNone = intercept::Refusal::None;
  struct { const char* n; Fn f; intercept::Refusal several; } fs[] = {{"adr", f_adr, kNone},
    {"ldr", f_ldr, kNone}, {"cond", f_cond, kNone}, {"call", f_call, intercept::Refusal::ReturnIntoMovedBytes},
    {"cbz/tbnz", f_cbz, kNone}, {"vector", f_vec, kNone}, {"adrp", f_adrp, kNone}, {"call last", f_blast, kNone}};
  for (auto& e : fs) {
    check(e.n, e.f, false, near);
    check(e.n, e.f, true, near, e.several);
    check(e.n, e.f, true, far, e.several);
  }
  sys6(93, failures, 0, 0, 0, 0, 0);
  __builtin_unreachable();
}
asm(".globl _start\n_start:\n mov x29, #0\n bl start_c\n");
