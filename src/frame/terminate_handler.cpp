// What std::terminate does in this module: abort, as the runtime's default
// does, without first writing the escaped exception's demangled type to the
// standard error stream. No exception leaves the module's code, so this
// never runs in a working module; the default's demangler alone was about a
// sixth of the module's image (a third in the AArch64 build), which every
// process of the suite maps. Part of qorn.dll alone: test programs keep the
// runtime's message.
#include <cstdlib>
#include <exception>
#include <new>

#if defined(_LIBCPP_VERSION)
// The AArch64 build's runtime keeps its default handlers, and the setters
// that fall back to them, in one object of its own, which the demangler
// comes with: the module defines all of them, so that the link never takes
// that object.
namespace {
[[noreturn]] void AbortOnTerminate() noexcept { std::abort(); }
}  // namespace

// The unexpected handler's type is gone from the language's headers; its
// setter is still the runtime's.
using UnexpectedHandler = void (*)();

extern "C" {
std::terminate_handler __cxa_terminate_handler = AbortOnTerminate;
UnexpectedHandler __cxa_unexpected_handler = AbortOnTerminate;
std::new_handler __cxa_new_handler = nullptr;
}

namespace std {

terminate_handler set_terminate(terminate_handler handler) noexcept {
  return __atomic_exchange_n(&__cxa_terminate_handler, handler ? handler : AbortOnTerminate,
                             __ATOMIC_ACQ_REL);
}
UnexpectedHandler set_unexpected(UnexpectedHandler handler) noexcept {
  return __atomic_exchange_n(&__cxa_unexpected_handler, handler ? handler : AbortOnTerminate,
                             __ATOMIC_ACQ_REL);
}
new_handler set_new_handler(new_handler handler) noexcept {
  return __atomic_exchange_n(&__cxa_new_handler, handler, __ATOMIC_ACQ_REL);
}

}  // namespace std
#else
namespace __gnu_cxx {

void __verbose_terminate_handler() { std::abort(); }

}  // namespace __gnu_cxx
#endif
