// The flag the version-query gate read before a query marked only its own
// thread, defined apart from its readers as the module defined it, so that
// both sides of the gate figures reach their variable the same way.
#include <atomic>

std::atomic<bool> processWideQueryFlag{false};
