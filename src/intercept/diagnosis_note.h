#pragma once
// The transaction's side of diagnosis.h: each planned attach is noted.
#include <cstdint>

#include "intercept/arch.h"

namespace intercept {

void NoteAttachPlan(std::uintptr_t target, const NativeResult& planned);

}  // namespace intercept
