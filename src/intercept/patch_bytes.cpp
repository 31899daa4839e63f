// How a patch's bytes are laid out in the code, for every set: the store
// window of one locked access that holds what a running thread may fetch
// (aligned, or inside one cache line), the head that store writes and the
// tail beside it; and the x86 family's jmp rel32.
#include <cstring>

#include "intercept/patch_plan.h"

namespace intercept {

template <typename Address>
bool ChooseStoreWindow(std::type_identity_t<Address> start, std::size_t length, Address& window) {
  if (length == 0 || length > kStoreWindow) return false;
  const Address aligned = start & ~Address{kStoreWindow - 1};
  // Start 0x1003 with length 5 ends exactly at the window's end, 3 + 5 = 8, and fits; 0x1006 gives
  // 11 and goes on to the unaligned case.
  if (start - aligned + length <= kStoreWindow) {
    window = aligned;
    return true;
  }
  // Unaligned but inside one cache line: still a single locked access, and
  // never a split lock, which some kernels trap.
  const Address line = start & ~Address{63};
  // At 0x1006 the sum is 11, so a window inside the line exists; at 0x103C it is 65, and no single
  // store can cover the bytes.
  if (start - line + length > 64) return false;
  const Address lastInLine = line + 64 - kStoreWindow;
  window = start < lastInLine ? start : lastInLine;
  return true;
}

template <typename Address>
void EncodeJump(std::uint8_t* out, Address from, std::type_identity_t<Address> to) {
  // Unsigned wrap-around makes backward jumps work too. From 0x1000 to 0x2000 the result is 0xFFB,
  // stored low byte first as E9 FB 0F 00 00.
  const auto rel = static_cast<std::uint32_t>(to - (from + kJumpLength));
  out[0] = 0xE9;
  out[1] = static_cast<std::uint8_t>(rel);
  out[2] = static_cast<std::uint8_t>(rel >> 8);
  out[3] = static_cast<std::uint8_t>(rel >> 16);
  out[4] = static_cast<std::uint8_t>(rel >> 24);
}

template <typename Address>
Refusal PlaceHeadAndTail(const CodeViewOf<Address>& view, std::size_t atomicLength,
                         std::size_t changedLength, const std::uint8_t* patched,
                         PatchPlanOf<Address>& plan) {
  Address window = 0;
  if (!ChooseStoreWindow(plan.target, atomicLength, window)) return Refusal::NoAtomicStore;
  if (!view.Covers(window, kStoreWindow) || !view.Covers(plan.target, changedLength)) {
    return Refusal::Unreadable;
  }
  // The window may begin before the target, which shortens the head: target 0x1003 in window
  // 0x1000 leaves 5 bytes, so a change of 6 has a tail of 1.
  const std::size_t inWindow = window + kStoreWindow - plan.target;
  const std::size_t head = changedLength < inWindow ? changedLength : inWindow;
  const std::size_t tail = changedLength - head;
  // Protects the plan's fixed tail arrays, and comes before the first write to the plan.
  if (tail > kMaxTail) return Refusal::UnknownInstruction;
  plan.windowAddress = window;
  plan.headLength = static_cast<std::uint8_t>(head);
  std::memcpy(plan.headOriginal, view.At(plan.target), head);
  std::memcpy(plan.headPatched, patched, head);
  plan.tailLength = static_cast<std::uint8_t>(tail);
  std::memcpy(plan.tailOriginal, view.At(plan.target) + head, tail);
  std::memcpy(plan.tailPatched, patched + head, tail);
  return Refusal::None;
}

// The template bodies are visible only here, and the header declares these instances extern, so
// both address widths must be instantiated for other sources to link.
template bool ChooseStoreWindow(std::uint32_t, std::size_t, std::uint32_t&);
template bool ChooseStoreWindow(std::uint64_t, std::size_t, std::uint64_t&);
template void EncodeJump(std::uint8_t*, std::uint32_t, std::uint32_t);
template void EncodeJump(std::uint8_t*, std::uint64_t, std::uint64_t);
template Refusal PlaceHeadAndTail(const CodeViewOf<std::uint32_t>&, std::size_t, std::size_t,
                                  const std::uint8_t*, PatchPlanOf<std::uint32_t>&);
template Refusal PlaceHeadAndTail(const CodeViewOf<std::uint64_t>&, std::size_t, std::size_t,
                                  const std::uint8_t*, PatchPlanOf<std::uint64_t>&);

}  // namespace intercept
