#pragma once
// The transaction's side of diagnosis.h: each planned attach is noted.
#include <cstdint>

#include "intercept/arch.h"

namespace intercept {

// `decidedAt`: for a refusal that the code at the target does not show, the
// offset of the instruction that decided it (0: found by the planner's rules).
void NoteAttachPlan(std::uintptr_t target, const NativeResult& planned, std::size_t decidedAt = 0);

}  // namespace intercept
