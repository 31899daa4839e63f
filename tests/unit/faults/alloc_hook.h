#pragma once
// A test-only replacement of every global operator new and delete: counts the
// allocations made on the arming thread while armed, and makes the Nth of
// them fail (std::bad_alloc, or null from the nothrow forms). Link it into a
// test program that links qorn_core; the module's own build never sees it.
#include <functional>

namespace alloc_hook {

// How many allocations `body` makes on this thread.
long Count(const std::function<void()>& body);

// Runs `body` with the `n`th allocation (1-based) failing. True when that
// allocation was reached, so that a sweep over 1..Count() knows each failure
// really happened.
bool FailAt(long n, const std::function<void()>& body);

}  // namespace alloc_hook
