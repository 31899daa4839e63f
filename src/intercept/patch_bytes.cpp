#include <cstring>

#include "intercept/patch_plan.h"

namespace intercept {

bool ChooseStoreWindow(std::uint32_t start, std::size_t length, std::uint32_t& window) {
  if (length == 0 || length > kStoreWindow) return false;
  const std::uint32_t aligned = start & ~std::uint32_t{kStoreWindow - 1};
  if (start - aligned + length <= kStoreWindow) {
    window = aligned;
    return true;
  }
  // Unaligned but inside one cache line: still a single locked access, and
  // never a split lock, which some kernels trap.
  const std::uint32_t line = start & ~std::uint32_t{63};
  if (start - line + length > 64) return false;
  const std::uint32_t lastInLine = line + 64 - kStoreWindow;
  window = start < lastInLine ? start : lastInLine;
  return true;
}

void EncodeJump(std::uint8_t* out, std::uint32_t from, std::uint32_t to) {
  const std::uint32_t rel = to - (from + kJumpLength);
  out[0] = 0xE9;
  out[1] = static_cast<std::uint8_t>(rel);
  out[2] = static_cast<std::uint8_t>(rel >> 8);
  out[3] = static_cast<std::uint8_t>(rel >> 16);
  out[4] = static_cast<std::uint8_t>(rel >> 24);
}

Refusal PlaceHeadAndTail(const CodeView& view, std::size_t atomicLength,
                         std::size_t changedLength, const std::uint8_t* patched, PatchPlan& plan) {
  std::uint32_t window = 0;
  if (!ChooseStoreWindow(plan.target, atomicLength, window)) return Refusal::NoAtomicStore;
  if (!view.Covers(window, kStoreWindow) || !view.Covers(plan.target, changedLength)) {
    return Refusal::Unreadable;
  }
  const std::size_t inWindow = window + kStoreWindow - plan.target;
  const std::size_t head = changedLength < inWindow ? changedLength : inWindow;
  const std::size_t tail = changedLength - head;
  if (tail > kMaxTail) return Refusal::UnknownInstruction;
  plan.windowAddress = window;
  plan.headLength = static_cast<std::uint8_t>(head);
  std::memcpy(plan.headOriginal, view.At(plan.target), head);
  std::memcpy(plan.headPatched, patched, head);
  plan.tailLength = static_cast<std::uint8_t>(tail);
  std::memcpy(plan.tailOriginal, view.At(plan.target) + head, tail);
  return Refusal::None;
}

}  // namespace intercept
