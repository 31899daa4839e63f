#include <atomic>
#include <cstring>

#include "intercept/code_memory.h"
#include "intercept/intercept.h"

namespace intercept {
namespace {

enum class RecordState : std::uint8_t { Free, Reserved, Detached, Attached };

// One per diverted target. Kept after a detach, so that a later attach of
// the same target reuses its trampoline (a thread may still be inside it)
// and recognises the jump left in its padding.
struct Record {
  RecordState state = RecordState::Free;
  std::uintptr_t replacement = 0;
  NativePlan plan;
};

struct Step {
  bool attach = false;
  PVOID* variable = nullptr;
  std::size_t record = 0;
  // Attach only.
  std::uintptr_t replacement = 0;
  NativePlan plan;
  bool writeTrampoline = false;  // a fresh slot, written at commit
  bool applied = false;
};

constexpr std::size_t kMaxRecords = 128;
constexpr std::size_t kMaxSteps = 16;

// The thread id of the open transaction's owner, 0 when none is open; every
// other value below is touched only by that thread.
std::atomic<DWORD> owner{0};
Record records[kMaxRecords];
Step steps[kMaxSteps];
std::size_t stepCount = 0;
LONG stepError = NO_ERROR;

bool OwnsTransaction() {
  return owner.load(std::memory_order_acquire) == GetCurrentThreadId();
}

std::uintptr_t AsAddress(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

PVOID AsPointer(std::uintptr_t a) { return reinterpret_cast<PVOID>(a); }

// Aligned pointer stores are indivisible: a thread entering the replacement
// reads either the old or the new value of the variable.
void StoreVariable(PVOID* variable, std::uintptr_t value) {
  __atomic_store_n(variable, AsPointer(value), __ATOMIC_SEQ_CST);
}

bool StepTouches(std::uintptr_t target, std::size_t record) {
  for (std::size_t i = 0; i < stepCount; ++i) {
    const Step& s = steps[i];
    if (s.record == record) return true;
    if (s.attach && s.plan.target == target) return true;
  }
  return false;
}

// The record of `target` in any state but Free, or kMaxRecords.
std::size_t FindRecord(std::uintptr_t target) {
  for (std::size_t i = 0; i < kMaxRecords; ++i) {
    if (records[i].state != RecordState::Free && records[i].plan.target == target) return i;
  }
  return kMaxRecords;
}

std::size_t FreeRecord() {
  for (std::size_t i = 0; i < kMaxRecords; ++i) {
    if (records[i].state == RecordState::Free) return i;
  }
  // A detached target forgets its trampoline, which stays allocated: only
  // a later attach of that target builds a fresh one.
  for (std::size_t i = 0; i < kMaxRecords; ++i) {
    if (records[i].state == RecordState::Detached && !StepTouches(0, i)) return i;
  }
  return kMaxRecords;
}

bool CallsReadReturnAddress(const NativePlan& plan) {
  for (std::size_t i = 0; i < plan.relocatedCallCount; ++i) {
    std::uint8_t callee[arch::kCalleeProbe];
    // An unreadable callee cannot be vetted.
    if (!ReadCode(plan.relocatedCalls[i], callee, sizeof callee)) return true;
    if (arch::ReadsReturnAddress(callee)) return true;
  }
  return false;
}

LONG PrepareAttach(PVOID* variable, PVOID replacement) {
  if (variable == nullptr || *variable == nullptr) return ERROR_INVALID_HANDLE;
  if (replacement == nullptr) return ERROR_INVALID_PARAMETER;
  if (stepCount == kMaxSteps) return ERROR_NOT_ENOUGH_MEMORY;
  const std::uintptr_t target = AsAddress(*variable);
  std::size_t record = FindRecord(target);
  if (record != kMaxRecords &&
      (records[record].state == RecordState::Attached || StepTouches(target, record))) {
    return ERROR_INVALID_BLOCK;
  }
  if (record == kMaxRecords && StepTouches(target, kMaxRecords)) return ERROR_INVALID_BLOCK;
  const Record* previous = record != kMaxRecords ? &records[record] : nullptr;

  std::uint8_t buffer[kViewBefore + kViewAfter];
  const NativeView view = ReadCodeAround(target, buffer);
  Step& step = steps[stepCount];
  step = Step{};
  step.attach = true;
  step.variable = variable;
  step.replacement = AsAddress(replacement);

  // A form that needs a slot (a trampoline, or a relay to a far replacement)
  // is planned with the previous attach's slot first, which is kept when its
  // bytes come out the same, since a thread may still be running it; else
  // with a fresh slot near the target.
  std::uintptr_t freshSlot = 0;
  bool outOfMemory = false;
  auto planInSlot = [&](bool hot) -> NativeResult {
    auto plan = [&](std::uintptr_t slot) {
      return hot ? arch::PlanHotPatch(view, target, step.replacement, slot)
                 : arch::PlanPlainPatch(view, target, step.replacement, slot);
    };
    const PatchForm form = hot ? PatchForm::HotPatch : PatchForm::Plain;
    if (previous != nullptr && previous->plan.slot != 0 && previous->plan.form == form) {
      NativeResult kept = plan(previous->plan.slot);
      if (kept.refusal == Refusal::None && kept.plan.slot == previous->plan.slot &&
          kept.plan.trampolineLength == previous->plan.trampolineLength &&
          std::memcmp(kept.plan.trampoline, previous->plan.trampoline,
                      kept.plan.trampolineLength) == 0) {
        return kept;
      }
    }
    if (freshSlot == 0) freshSlot = ReserveTrampoline(target);
    if (freshSlot == 0) {
      outOfMemory = true;
      NativeResult none;
      none.refusal = Refusal::OutOfReach;
      return none;
    }
    return plan(freshSlot);
  };

  const bool hotBefore = previous != nullptr && previous->plan.form == PatchForm::HotPatch;
  NativeResult planned;
  planned.refusal = Refusal::NoAtomicStore;
  if (arch::HasHotPatchForm(view, target, hotBefore ? previous->plan.stagingPatched : nullptr)) {
    planned = arch::PlanHotPatch(view, target, step.replacement, 0);
    if (planned.refusal == Refusal::OutOfReach) planned = planInSlot(true);
  }
  if (planned.refusal != Refusal::None && !outOfMemory) planned = planInSlot(false);
  if (planned.refusal == Refusal::None && CallsReadReturnAddress(planned.plan)) {
    planned.refusal = Refusal::ReadsReturnAddress;
  }
  const bool freshUsed = planned.refusal == Refusal::None && freshSlot != 0 &&
                         planned.plan.slot == freshSlot;
  if (!freshUsed) {
    ReturnTrampoline(freshSlot);
    freshSlot = 0;
  }
  if (outOfMemory) return ERROR_NOT_ENOUGH_MEMORY;
  // No slot within reach of the moved code's destinations.
  if (planned.refusal == Refusal::OutOfReach) return ERROR_NOT_ENOUGH_MEMORY;
  if (planned.refusal != Refusal::None) return ERROR_INVALID_BLOCK;
  if (record == kMaxRecords) {
    record = FreeRecord();
    if (record == kMaxRecords) {
      ReturnTrampoline(freshSlot);
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    records[record].state = RecordState::Reserved;
    records[record].plan.target = target;
  }
  step.record = record;
  step.plan = planned.plan;
  step.writeTrampoline = freshSlot != 0;
  ++stepCount;
  return NO_ERROR;
}

LONG PrepareDetach(PVOID* variable, PVOID replacement) {
  if (variable == nullptr || *variable == nullptr) return ERROR_INVALID_HANDLE;
  if (stepCount == kMaxSteps) return ERROR_NOT_ENOUGH_MEMORY;
  const std::uintptr_t held = AsAddress(*variable);
  for (std::size_t i = 0; i < kMaxRecords; ++i) {
    const Record& r = records[i];
    if (r.state != RecordState::Attached || r.plan.trampolineEntry != held ||
        r.replacement != AsAddress(replacement)) {
      continue;
    }
    if (StepTouches(r.plan.target, i)) return ERROR_INVALID_BLOCK;
    Step& step = steps[stepCount++];
    step = Step{};
    step.attach = false;
    step.variable = variable;
    step.record = i;
    return NO_ERROR;
  }
  return ERROR_INVALID_BLOCK;
}

LONG Attach(Step& step) {
  Record& record = records[step.record];
  if (step.writeTrampoline) {
    const DWORD written =
        WriteTrampoline(step.plan.slot, step.plan.trampoline, step.plan.trampolineLength);
    if (written != NO_ERROR) return static_cast<LONG>(written);
  }
  // Before the jump goes live, so that a thread entering the replacement at
  // once finds a valid trampoline.
  StoreVariable(step.variable, step.plan.trampolineEntry);
  const DWORD patched = ApplyPatch(step.plan);
  if (patched != NO_ERROR) {
    StoreVariable(step.variable, step.plan.target);
    // The slot was published in the variable: it is never handed out again.
    record.plan = step.plan;
    record.state = RecordState::Detached;
    return static_cast<LONG>(patched);
  }
  record.plan = step.plan;
  record.replacement = step.replacement;
  record.state = RecordState::Attached;
  return NO_ERROR;
}

// After the entry is restored: a thread already in the replacement keeps
// reaching the real code through the old trampoline meanwhile.
LONG Detach(Step& step) {
  Record& record = records[step.record];
  const DWORD reverted = RevertPatch(record.plan);
  if (reverted != NO_ERROR) return static_cast<LONG>(reverted);
  StoreVariable(step.variable, record.plan.target);
  record.state = RecordState::Detached;
  return NO_ERROR;
}

LONG Apply(Step& step) {
  const LONG result = step.attach ? Attach(step) : Detach(step);
  step.applied = result == NO_ERROR;
  return result;
}

void Undo(Step& step) {
  Record& record = records[step.record];
  if (step.attach) {
    if (RevertPatch(record.plan) == NO_ERROR) {
      StoreVariable(step.variable, record.plan.target);
      record.state = RecordState::Detached;
    }
  } else {
    StoreVariable(step.variable, record.plan.trampolineEntry);
    if (ApplyPatch(record.plan) == NO_ERROR) {
      record.state = RecordState::Attached;
    } else {
      StoreVariable(step.variable, record.plan.target);
    }
  }
}

// Steps that never reached memory give back what they reserved.
void ReleaseUnapplied() {
  for (std::size_t i = 0; i < stepCount; ++i) {
    Step& step = steps[i];
    if (!step.attach || step.applied) continue;
    if (records[step.record].state == RecordState::Reserved) {
      records[step.record].state = RecordState::Free;
      if (step.writeTrampoline) ReturnTrampoline(step.plan.slot);
    }
  }
}

LONG NoteFailure(LONG result) {
  if (result != NO_ERROR && stepError == NO_ERROR) stepError = result;
  return result;
}

}  // namespace
}  // namespace intercept

using namespace intercept;

LONG DetourTransactionBegin() noexcept {
  DWORD none = 0;
  if (!owner.compare_exchange_strong(none, GetCurrentThreadId(), std::memory_order_acq_rel)) {
    return ERROR_INVALID_OPERATION;
  }
  stepCount = 0;
  stepError = NO_ERROR;
  return NO_ERROR;
}

LONG DetourUpdateThread(HANDLE thread) noexcept {
  if (!OwnsTransaction()) return ERROR_INVALID_OPERATION;
  if (stepError != NO_ERROR) return stepError;
  // By identity: GetCurrentThread's pseudo-handle and any real handle of this
  // thread alike. The pseudo-handle always names the caller; asking the
  // system costs a server round trip under Wine.
  if (thread == GetCurrentThread()) return NO_ERROR;
  const DWORD id = GetThreadId(thread);
  if (id == GetCurrentThreadId()) return NO_ERROR;
  return NoteFailure(id == 0 ? ERROR_INVALID_HANDLE : ERROR_NOT_SUPPORTED);
}

LONG DetourAttach(PVOID* variable, PVOID replacement) noexcept {
  if (!OwnsTransaction()) return ERROR_INVALID_OPERATION;
  if (stepError != NO_ERROR) return stepError;
  return NoteFailure(PrepareAttach(variable, replacement));
}

LONG DetourDetach(PVOID* variable, PVOID replacement) noexcept {
  if (!OwnsTransaction()) return ERROR_INVALID_OPERATION;
  if (stepError != NO_ERROR) return stepError;
  return NoteFailure(PrepareDetach(variable, replacement));
}

LONG DetourTransactionCommit() noexcept {
  if (!OwnsTransaction()) return ERROR_INVALID_OPERATION;
  LONG result = stepError;
  if (result == NO_ERROR) {
    std::size_t done = 0;
    for (; done < stepCount; ++done) {
      result = Apply(steps[done]);
      if (result != NO_ERROR) break;
    }
    if (result != NO_ERROR) {
      for (std::size_t i = done; i-- > 0;) Undo(steps[i]);
    }
  }
  ReleaseUnapplied();
  stepCount = 0;
  stepError = NO_ERROR;
  owner.store(0, std::memory_order_release);
  return result;
}
