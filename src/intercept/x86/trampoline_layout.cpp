// 32-bit x86: the x86 family's trampoline layout (x86_family/
// trampoline_layout.h) in 32-bit mode, where every rel32 reaches and a
// trampoline needs no unwind data, the plain and generalised hot-patch plans
// over it, and the callee that reads its return address.
#include "intercept/plan_forms.h"
#include "intercept/x86/patch_plan.h"
#include "intercept/x86_family/trampoline_layout.h"

namespace intercept {
namespace {

// What the family's layout asks of this mode.
struct Mode {
  using Address = std::uint32_t;
  static constexpr X86Mode kMode = X86Mode::Bits32;
  // An exception does not unwind through a 32-bit trampoline by tables: any
  // moved code may come before a call.
  static bool StackDescribed(const CodeView&, const x86_family::Moved<Address>&, std::size_t) { return true; }
  static void WriteUnwindInfo(const CodeView&, const x86_family::Moved<Address>&, std::size_t, PatchPlan&) {}
  static constexpr auto JumpDestination = x86::JumpDestination;
};

using Relocation = x86_family::Relocation<Mode>;

}  // namespace

PlanResult PlanPlainPatch(const CodeView& view, std::uint32_t target, std::uint32_t replacement,
                          std::uint32_t trampolineAddress) {
  return PlanPlainForm<Relocation>(view, target, replacement, trampolineAddress);
}

bool ReadsReturnAddress(std::span<const std::uint8_t> callee) {
  return callee.size() >= 4 && callee[0] == 0x8B && (callee[1] & 0xC7) == 0x04 &&
         callee[2] == 0x24 && callee[3] == 0xC3;
}

PlanResult PlanGeneralHotPatch(const CodeView& view, std::uint32_t target, std::uint32_t replacement,
                               std::uint32_t trampolineAddress) {
  return PlanGeneralHotPatchForm<Relocation>(view, target, replacement, trampolineAddress);
}

}  // namespace intercept
