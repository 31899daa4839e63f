#pragma once
// The transaction's side of diagnosis.h: each planned attach is noted.
#include <cstdint>

#include "intercept/patch_plan.h"

namespace intercept {

void NoteAttachPlan(std::uintptr_t target, const PlanResult& planned);

}  // namespace intercept
