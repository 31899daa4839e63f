// What std::terminate does in this module: abort, as the runtime's default
// does, without first writing the escaped exception's demangled type to the
// standard error stream. No exception leaves the module's code, so this
// never runs in a working module; the default's demangler alone was about a
// sixth of the module's image, which every process of the suite maps. Part
// of qorn.dll alone: test programs keep the runtime's message.
#include <cstdlib>
#include <exception>

namespace __gnu_cxx {

void __verbose_terminate_handler() { std::abort(); }

}  // namespace __gnu_cxx
