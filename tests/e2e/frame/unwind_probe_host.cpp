// Loads the decoy shared runtime, then the probe DLL named on the command
// line, and calls it: exit code 0 when the probe caught its own exception.
// A probe whose tables went to the decoy ends the process instead, through
// std::terminate and abort (exit code 3). The host's own failures are 10 on.
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 10;
  if (LoadLibraryW(argv[1]) == nullptr) return 11;
  HMODULE probe = LoadLibraryW(argv[2]);
  if (probe == nullptr) return 12;
  using Probe = int (*)();
  const auto call = reinterpret_cast<Probe>(GetProcAddress(probe, "ThrowAndCatch"));
  if (call == nullptr) return 13;
  return call() == 1 ? 0 : 14;
}
