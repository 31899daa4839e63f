// Costs of the interception library: a call through a diverted function
// whose replacement calls the trampoline, against a direct call of the same
// code undiverted; and the time of one attach and of one detach transaction.
// Both patch forms: the hot-patch form (the trampoline is the entry's own
// code two bytes in) and the plain form (the first instructions moved into a
// trampoline that jumps back).
#include <windows.h>

#include <vector>

#include "intercept/intercept.h"
#include "harness.h"

namespace {

using Fn = int(WINAPI*)(int);
PVOID real = nullptr;

int WINAPI PassThrough(int x) { return reinterpret_cast<Fn>(real)(x); }

// x + 7 as a small stdcall function, with the two-byte no-op first and
// padding before it.
const unsigned char kHotPatchEntry[] = {0x8B, 0xFF, 0x55, 0x8B, 0xEC, 0x8B, 0x45, 0x08,
                                        0x83, 0xC0, 0x07, 0x5D, 0xC2, 0x04, 0x00};
// The same without it: push ebp; mov ebp, esp; mov eax, [ebp+8] are moved.
const unsigned char kPlainEntry[] = {0x55, 0x8B, 0xEC, 0x8B, 0x45, 0x08, 0x83,
                                     0xC0, 0x07, 0x5D, 0xC2, 0x04, 0x00};

template <std::size_t N>
unsigned char* Place(unsigned char* page, std::size_t offset, const unsigned char (&code)[N]) {
  for (int i = 1; i <= 5; ++i) page[offset - i] = 0xCC;
  CopyMemory(page + offset, code, N);
  return page + offset;
}

LONG Transact(bool attach) {
  DetourTransactionBegin();
  DetourUpdateThread(GetCurrentThread());
  if (attach) {
    DetourAttach(&real, reinterpret_cast<PVOID>(PassThrough));
  } else {
    DetourDetach(&real, reinterpret_cast<PVOID>(PassThrough));
  }
  return DetourTransactionCommit();
}

void MeasureForm(const char* form, Fn diverted, Fn plain, unsigned char* page) {
  real = reinterpret_cast<PVOID>(diverted);
  if (Transact(true) != NO_ERROR) {
    bench::Note(std::string("intercept: the ") + form + " form cannot be attached");
    return;
  }
  volatile int sink = 0;
  int i = 0;
  bench::Figure f;
  f.group = 6;
  f.name = std::string("call through a diverted function, ") + form + " form";
  f.baseline = "direct call of the same code, not diverted";
  bench::Report(f, bench::Compare([&] { sink = diverted(++i); }, [&] { sink = plain(++i); }, 41,
                                  200000));
  if (Transact(false) != NO_ERROR) return;

  // One transaction at a time, each timed on its own; the baseline is the
  // least any code change needs: the page made writable and restored.
  std::vector<double> attach, detach, protect;
  for (int n = 0; n < 41 * 50; ++n) {
    const double a = bench::NowNs();
    Transact(true);
    const double b = bench::NowNs();
    Transact(false);
    const double c = bench::NowNs();
    DWORD old, ignored;
    VirtualProtect(page, 4096, PAGE_EXECUTE_READWRITE, &old);
    VirtualProtect(page, 4096, old, &ignored);
    const double d = bench::NowNs();
    attach.push_back((b - a) / 1e3);
    detach.push_back((c - b) / 1e3);
    protect.push_back((d - c) / 1e3);
  }
  f.unit = "us";
  f.baseline = "VirtualProtect of the page to writable and back";
  f.name = std::string("attach transaction, ") + form + " form";
  bench::Report(f, bench::PairOf(attach, protect));
  f.name = std::string("detach transaction, ") + form + " form";
  bench::Report(f, bench::PairOf(detach, protect));
}

}  // namespace

int main() {
  auto* page = static_cast<unsigned char*>(
      VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE));
  Fn hotDiverted = reinterpret_cast<Fn>(Place(page, 0x40, kHotPatchEntry));
  Fn hotPlain = reinterpret_cast<Fn>(Place(page, 0x80, kHotPatchEntry));
  Fn plainDiverted = reinterpret_cast<Fn>(Place(page, 0xC0, kPlainEntry));
  Fn plainPlain = reinterpret_cast<Fn>(Place(page, 0x100, kPlainEntry));
  DWORD old;
  VirtualProtect(page, 4096, PAGE_EXECUTE_READ, &old);
  MeasureForm("hot-patch", hotDiverted, hotPlain, page);
  MeasureForm("plain", plainDiverted, plainPlain, page);
  return 0;
}
