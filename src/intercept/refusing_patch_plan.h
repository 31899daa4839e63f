#pragma once
// The planner of an instruction set the library cannot patch yet (aarch64,
// until its decoder and relocator come in): the names of x64_patch_plan.h,
// every plan refused. An attach fails with ERROR_INVALID_OPERATION before
// anything is written, so the module loads and runs there with nothing
// diverted, failing open.
#include <cstddef>
#include <cstdint>
#include <span>

#include "intercept/patch_plan.h"

namespace intercept::refusing {

using Address = std::uintptr_t;
using CodeView = CodeViewOf<Address>;
using PatchPlan = PatchPlanOf<Address>;
using PlanResult = PlanResultOf<Address>;

inline constexpr bool kEveryAddressInReach = true;
inline bool SlotInReach(Address, Address) { return true; }
inline constexpr std::size_t kCalleeProbe = 1;

inline PlanResult Refused() {
  PlanResult result;
  result.refusal = Refusal::UnknownInstruction;
  return result;
}
inline bool HasHotPatchForm(const CodeView&, Address, const std::uint8_t* = nullptr) { return false; }
inline bool HasFillerAbove(const CodeView&, Address, const std::uint8_t* = nullptr) { return false; }
inline PlanResult PlanHotPatch(const CodeView&, Address, Address, Address) { return Refused(); }
inline PlanResult PlanPlainPatch(const CodeView&, Address, Address, Address) { return Refused(); }
inline PlanResult PlanGeneralHotPatch(const CodeView&, Address, Address, Address) { return Refused(); }
inline bool ReadsReturnAddress(std::span<const std::uint8_t>) { return false; }

}  // namespace intercept::refusing
