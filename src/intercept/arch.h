#pragma once
// The instruction set the library patches, picked once: the planner of the
// processor it is built for, as intercept::arch, with the process's own
// address width. Each set's folder (x86/, x64/, arm64/) holds a planner
// under the same file names, and its patch_plan.h declares the same set of
// names: that set of names is the interface the shared core asks of every
// instruction set, which is why the three headers look alike. CMake builds
// the files of one.
#include <cstdint>

#include "intercept/patch_plan.h"

namespace intercept {
using NativeView = CodeViewOf<std::uintptr_t>;
using NativePlan = PatchPlanOf<std::uintptr_t>;
using NativeResult = PlanResultOf<std::uintptr_t>;
}  // namespace intercept

#if defined(__x86_64__)
#include "intercept/x64/patch_plan.h"
namespace intercept { namespace arch = x64; }
#elif defined(__i386__)
#include "intercept/x86/patch_plan.h"
namespace intercept { namespace arch = x86; }
#elif defined(__aarch64__)
#include "intercept/arm64/patch_plan.h"
namespace intercept { namespace arch = arm64; }
#else
#error "the interception library patches x86, x86-64 and AArch64 code only"
#endif
