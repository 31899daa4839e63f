#pragma once
// A call among the instructions a patch moves returns to the address after
// it: a thread inside the callee when the patch is made comes back there. If
// that address lies inside the bytes the patch replaces, it returns into the
// jump. Counted by the sweep from the bytes as they were before the patch,
// decoded by the library's decoder of this instruction set.
#include <cstddef>
#include <cstdint>

// True when a call among the first `movedLength` of `code` ends before
// `changedLength`.
bool CallReturnsInside(const std::uint8_t* code, std::size_t movedLength, std::size_t changedLength);
