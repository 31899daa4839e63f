// x86-64: the hot-patch form (lea rsp, [rsp+0] after filler), its patch
// bytes, and the relay a far replacement is entered through.
#include <cstring>

#include "intercept/plan_forms.h"
#include "intercept/x64/patch_plan.h"

namespace intercept::x64 {
namespace {

struct Reach {
  using Address = x64::Address;
  static constexpr auto JumpDestination = x64::JumpDestination;
};

bool IsPadding(std::uint8_t b) { return b == 0x90 || b == 0xCC; }

}  // namespace

bool HasHotPatchForm(const CodeView& view, Address target, const std::uint8_t* ownPadding) {
  const Address padding = target - kHotPatchPadding;
  if (!view.Covers(padding, kHotPatchPadding + sizeof kHotPatchNop)) return false;
  if (std::memcmp(view.At(target), kHotPatchNop, sizeof kHotPatchNop) != 0) return false;
  const std::uint8_t* pad = view.At(padding);
  if (ownPadding != nullptr && IsPadding(pad[0]) &&
      std::memcmp(pad + 1, ownPadding, kJumpLength) == 0) {
    return true;
  }
  for (std::size_t i = 0; i < kHotPatchPadding; ++i) {
    if (!IsPadding(pad[i])) return false;
  }
  return true;
}

void EncodeRelay(std::uint8_t* out, Address replacement) {
  // jmp [rip+2], two int3, then the address, 8-byte aligned when `out` is.
  const std::uint8_t jump[8] = {0xFF, 0x25, 0x02, 0x00, 0x00, 0x00, 0xCC, 0xCC};
  std::memcpy(out, jump, sizeof jump);
  for (int i = 0; i < 8; ++i) out[8 + i] = static_cast<std::uint8_t>(replacement >> (8 * i));
}

// The no-op is all that the jump replaces: the target's own code after it
// is the trampoline.
PlanResult PlanHotPatch(const CodeView& view, Address target, Address replacement, Address slot) {
  return PlanHotPatchForm<Reach>(view, target, replacement, slot, sizeof kHotPatchNop);
}

}  // namespace intercept::x64
