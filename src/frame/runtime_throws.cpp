// The GCC runtime's helpers that its containers and strings call to throw:
// a length past the largest string, a position out of range, a failed
// allocation. The runtime's own versions build a std::logic_error family
// object, which brings the runtime's reference-counted string, its
// formatted messages and, through them, its random-device code: about a
// twentieth of the 32-bit module's image, for throws that only a fault can
// reach. Every catch in the module catches anything and fails open alike, so
// each of these throws the one exception the module meets in practice, a
// failed allocation. Part of qorn.dll alone: test programs keep the
// runtime's own.
#include <new>

namespace std {

[[noreturn]] void __throw_bad_alloc() { throw bad_alloc(); }
[[noreturn]] void __throw_bad_array_new_length() { throw bad_array_new_length(); }
[[noreturn]] void __throw_length_error(const char*) { throw bad_alloc(); }
[[noreturn]] void __throw_logic_error(const char*) { throw bad_alloc(); }
[[noreturn]] void __throw_out_of_range_fmt(const char*, ...) { throw bad_alloc(); }

}  // namespace std
