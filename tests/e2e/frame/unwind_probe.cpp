// A DLL whose own code throws and catches a C++ exception: it is caught only
// when the DLL's unwind tables were registered with the unwinder linked into
// it. Built twice, with the module's start file and with the compiler's.
#include <stdexcept>

extern "C" __declspec(dllexport) int ThrowAndCatch() {
  try {
    throw std::runtime_error("probe");
  } catch (const std::runtime_error&) {
    return 1;
  }
  return 0;
}
