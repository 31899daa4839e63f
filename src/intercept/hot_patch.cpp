#include <cstring>

#include "intercept/x86_patch_plan.h"

namespace intercept {
namespace {

constexpr std::uint8_t kMovEdiEdi[2] = {0x8B, 0xFF};
// jmp $-5: from the end of the two-byte instruction back to the padding.
constexpr std::uint8_t kShortJumpToPadding[2] = {0xEB, 0xF9};

}  // namespace

bool HasHotPatchForm(const CodeView& view, std::uint32_t target, const std::uint8_t* ownPadding) {
  const std::uint32_t padding = target - kJumpLength;
  if (!view.Covers(padding, kJumpLength + sizeof kMovEdiEdi)) return false;
  if (std::memcmp(view.At(target), kMovEdiEdi, sizeof kMovEdiEdi) != 0) return false;
  const std::uint8_t* pad = view.At(padding);
  if (ownPadding != nullptr && std::memcmp(pad, ownPadding, kJumpLength) == 0) return true;
  for (std::size_t i = 0; i < kJumpLength; ++i) {
    if (pad[i] != 0x90 && pad[i] != 0xCC) return false;
  }
  return true;
}

PlanResult PlanHotPatch(const CodeView& view, std::uint32_t target, std::uint32_t replacement) {
  PlanResult result;
  PatchPlan& plan = result.plan;
  plan.form = PatchForm::HotPatch;
  plan.target = target;
  // The target's own code after mov edi, edi is the trampoline: a two-byte
  // no-op is all that the jump replaces.
  plan.trampolineEntry = target + sizeof kMovEdiEdi;
  plan.stagingAddress = target - kJumpLength;
  plan.stagingLength = kJumpLength;
  std::memcpy(plan.stagingOriginal, view.At(plan.stagingAddress), kJumpLength);
  EncodeJump(plan.stagingPatched, plan.stagingAddress, replacement);
  result.refusal = PlaceHeadAndTail(view, sizeof kShortJumpToPadding, sizeof kShortJumpToPadding,
                                    kShortJumpToPadding, plan);
  return result;
}

}  // namespace intercept
