// Costs of the interception library: a call through a diverted entry point
// against the same code undiverted, and one attach-detach pair.
#include <windows.h>

#include <vector>

#include "frame/intercept/intercept.h"
#include "harness.h"

namespace {

using Fn = int(WINAPI*)(int);
PVOID real = nullptr;

int WINAPI PassThrough(int x) { return reinterpret_cast<Fn>(real)(x); }

// The hot-patch form of a small stdcall function: x + 7.
const unsigned char kEntry[] = {0x8B, 0xFF, 0x55, 0x8B, 0xEC, 0x8B, 0x45, 0x08,
                                0x83, 0xC0, 0x07, 0x5D, 0xC2, 0x04, 0x00};

unsigned char* Place(unsigned char* page, std::size_t offset) {
  for (int i = 1; i <= 5; ++i) page[offset - i] = 0xCC;
  CopyMemory(page + offset, kEntry, sizeof kEntry);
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

}  // namespace

int main() {
  auto* page = static_cast<unsigned char*>(
      VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE));
  Fn diverted = reinterpret_cast<Fn>(Place(page, 0x40));
  Fn plain = reinterpret_cast<Fn>(Place(page, 0x80));
  DWORD old;
  VirtualProtect(page, 4096, PAGE_EXECUTE_READ, &old);

  real = reinterpret_cast<PVOID>(diverted);
  if (Transact(true) != NO_ERROR) return 1;
  volatile int sink = 0;
  int i = 0;
  const bench::Pair call = bench::Compare([&] { sink = diverted(++i); }, [&] { sink = plain(++i); },
                                          41, 200000);
  bench::Report("intercept: call through a diverted entry", call, 0, "at_most",
                "the same code, not diverted");
  if (Transact(false) != NO_ERROR) return 1;

  std::vector<double> pairs;
  for (int n = 0; n < 41; ++n) {
    const double start = bench::NowNs();
    for (int k = 0; k < 100; ++k) {
      Transact(true);
      Transact(false);
    }
    pairs.push_back((bench::NowNs() - start) / 100);
  }
  bench::ReportValue("intercept: attach and detach transaction pair", bench::Summarise(pairs).median / 1000,
                     "us");
  return 0;
}
