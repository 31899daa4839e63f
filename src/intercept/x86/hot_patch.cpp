// 32-bit x86: the hot-patch form (mov edi, edi after five bytes of filler)
// and its patch bytes.
#include <cstring>

#include "intercept/plan_forms.h"
#include "intercept/x86/patch_plan.h"

namespace intercept {
namespace {

constexpr std::uint8_t kMovEdiEdi[2] = {0x8B, 0xFF};

struct Reach {
  using Address = std::uint32_t;
  static constexpr auto JumpDestination = x86::JumpDestination;
};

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

// The target's own code after mov edi, edi is the trampoline: a two-byte
// no-op is all that the jump replaces.
PlanResult PlanHotPatch(const CodeView& view, std::uint32_t target, std::uint32_t replacement) {
  return PlanHotPatchForm<Reach>(view, target, replacement, 0, sizeof kMovEdiEdi);
}

}  // namespace intercept
