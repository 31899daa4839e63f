#include <atomic>
#include <cstring>

#include "intercept/code_memory.h"
#include "intercept/diagnosis_note.h"
#include "intercept/intercept.h"
#include "intercept/thread_hold.h"

namespace intercept {
namespace {

enum class RecordState : std::uint8_t { Free, Reserved, Detached, Attached };

// One per diverted target. Kept after a detach, so that a later attach of
// the same target reuses its trampoline (a thread may still be inside it)
// and recognises the jump left in its padding.
struct Record {
  RecordState state = RecordState::Free;
  // The address the variable held: the plan's target, or where the foreign
  // jump first there leads when that was diverted instead.
  std::uintptr_t entry = 0;
  std::uintptr_t replacement = 0;
  NativePlan plan;
};

struct Step {
  bool attach = false;
  PVOID* variable = nullptr;
  std::size_t record = 0;
  // Attach only.
  std::uintptr_t entry = 0;
  std::uintptr_t replacement = 0;
  NativePlan plan;
  bool writeTrampoline = false;  // a fresh slot, written at commit
  bool applied = false;
  bool undone = false;
};

constexpr std::size_t kMaxRecords = 128;
constexpr std::size_t kMaxSteps = 16;
constexpr std::size_t kMaxEnlisted = 64;

// The thread id of the open transaction's owner, 0 when none is open; every
// other value below is touched only by that thread.
std::atomic<DWORD> owner{0};
Record records[kMaxRecords];
Step steps[kMaxSteps];
std::size_t stepCount = 0;
LONG stepError = NO_ERROR;
// Other threads the caller enlisted: held and moved at commit when a plan
// replaces several instructions.
EnlistedThread enlisted[kMaxEnlisted];
std::size_t enlistedCount = 0;
ThreadMove moves[kMaxSteps];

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
    if (s.attach && s.entry == target) return true;
  }
  return false;
}

// The record of `target` in any state but Free, or kMaxRecords.
std::size_t FindRecord(std::uintptr_t target) {
  for (std::size_t i = 0; i < kMaxRecords; ++i) {
    if (records[i].state != RecordState::Free && records[i].entry == target) return i;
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

bool Overlaps(std::uintptr_t begin, std::uintptr_t end, std::uintptr_t otherBegin,
              std::uintptr_t otherEnd) {
  return begin < otherEnd && otherBegin < end;
}

// True when `plan` would write bytes that another diversion holds: its live
// patch, or the staging jump a detached hot patch leaves in its filler.
bool FillerInUse(const NativePlan& plan, std::size_t ownRecord) {
  const std::uintptr_t begin = plan.ChangedBegin();
  const std::uintptr_t end = plan.ChangedEnd();
  for (std::size_t i = 0; i < kMaxRecords; ++i) {
    const Record& r = records[i];
    if (i == ownRecord) continue;
    if (r.state == RecordState::Attached &&
        Overlaps(begin, end, r.plan.ChangedBegin(), r.plan.ChangedEnd())) {
      return true;
    }
    if (r.state == RecordState::Detached && r.plan.stagingLength != 0 &&
        Overlaps(begin, end, r.plan.stagingAddress, r.plan.stagingAddress + r.plan.stagingLength)) {
      return true;
    }
  }
  for (std::size_t i = 0; i < stepCount; ++i) {
    const Step& s = steps[i];
    if (s.attach && Overlaps(begin, end, s.plan.ChangedBegin(), s.plan.ChangedEnd())) return true;
  }
  return false;
}

// Filler bytes that the system's function table counts as part of a function
// are that function's: a compiler puts an int3 after a call that never
// returns, inside the caller, and the call's return address points at it.
// Only x64 code carries such a table; x86 filler is judged by its bytes.
bool FillerInAFunction(const NativePlan& plan) {
#ifdef _WIN64
  const auto held = [](std::uintptr_t begin, std::uintptr_t end) {
    if (begin >= end) return false;
    // Filler holds no function of its own: one that covers any of its bytes
    // covers the first or the last.
    DWORD64 base = 0;
    return RtlLookupFunctionEntry(begin, &base, nullptr) != nullptr ||
           RtlLookupFunctionEntry(end - 1, &base, nullptr) != nullptr;
  };
  if (plan.form == PatchForm::GeneralHotPatch) {
    return held(plan.stagingAddress, plan.stagingAddress + plan.stagingLength);
  }
  if (plan.form == PatchForm::ShortFunction) return held(plan.target + plan.movedLength, plan.ChangedEnd());
#else
  (void)plan;
#endif
  return false;
}

enum class Planner : std::uint8_t { Hot, Plain, General };

bool PlannedBy(Planner planner, PatchForm form) {
  switch (planner) {
    case Planner::Hot: return form == PatchForm::HotPatch || form == PatchForm::OneInstruction;
    case Planner::Plain:
      return form == PatchForm::Plain || form == PatchForm::ShortFunction ||
             form == PatchForm::SeveralInstructions;
    case Planner::General: return form == PatchForm::GeneralHotPatch;
  }
  return false;
}

// What planning one address gave: the plan or refusal, the fresh slot it
// reserved (0: none), whether memory near ran out, and where a foreign short
// jump first there leads (0: none).
struct PlannedAt {
  NativeResult result;
  std::uintptr_t freshSlot = 0;
  bool outOfMemory = false;
  std::uintptr_t foreignJump = 0;
  bool longJump = false;  // the code there starts with one
  std::size_t branchedTo = 0;  // another function's branch into the patch, by offset
};

// Plans the patch at `target` as a fresh attach of `replacement` would, or
// as the re-attach of `previous`. From `trapsFrom` on (when that is given)
// the copy of the code reads as traps: the foreign jump followed from there
// is no loop of the code it leads to.
PlannedAt PlanAt(std::uintptr_t target, std::uintptr_t trapsFrom, std::uintptr_t replacement,
                 const Record* previous, std::size_t record) {
  std::uint8_t buffer[kViewBefore + kViewAfter];
  const NativeView view = ReadCodeAround(target, buffer);
  if (trapsFrom > target && trapsFrom - view.address < view.bytes.size()) {
    const std::size_t from = static_cast<std::size_t>(view.bytes.data() - buffer) + (trapsFrom - view.address);
    std::memset(buffer + from, arch::kTrapByte, view.bytes.size() - (trapsFrom - view.address));
  }
  PlannedAt out;
  out.foreignJump = arch::ForeignJumpDestination(view, target);
  out.longJump = arch::LongJumpAt(view, target);
  std::uintptr_t& freshSlot = out.freshSlot;
  bool& outOfMemory = out.outOfMemory;

  // A form that needs a slot (a trampoline, or a relay to a far replacement)
  // is planned with the previous attach's slot first, which is kept when its
  // bytes come out the same, since a thread may still be running it; else
  // with a fresh slot near the target.
  auto planInSlot = [&](Planner planner) -> NativeResult {
    auto plan = [&](std::uintptr_t slot) {
      switch (planner) {
        case Planner::Hot: return arch::PlanHotPatch(view, target, replacement, slot);
        case Planner::General: return arch::PlanGeneralHotPatch(view, target, replacement, slot);
        case Planner::Plain: break;
      }
      return arch::PlanPlainPatch(view, target, replacement, slot);
    };
    if (previous != nullptr && previous->plan.slot != 0 && PlannedBy(planner, previous->plan.form)) {
      NativeResult kept = plan(previous->plan.slot);
      if (kept.refusal == Refusal::None && kept.plan.slot == previous->plan.slot &&
          kept.plan.trampolineLength == previous->plan.trampolineLength &&
          std::memcmp(kept.plan.trampoline, previous->plan.trampoline,
                      kept.plan.trampolineLength) == 0) {
        return kept;
      }
    }
    // A patch that branches through a register (AArch64) takes a slot
    // anywhere when none is near.
    if (freshSlot == 0) {
      freshSlot = ReserveTrampoline(target, planner == Planner::Plain && arch::kPlainSlotAnywhere);
      outOfMemory = freshSlot == 0;
    }
    if (freshSlot == 0) {
      NativeResult none;
      none.refusal = Refusal::OutOfReach;
      return none;
    }
    return plan(freshSlot);
  };

  // The forms that are safe for threads running the entry come first: the
  // hot patch, one instruction that covers the jump, the generalised hot
  // patch; a patch over several instructions (held threads) last.
  const bool stagedBefore = previous != nullptr && previous->plan.stagingLength != 0;
  const std::uint8_t* ownStaging = stagedBefore ? previous->plan.stagingPatched : nullptr;
  const bool hotBefore = previous != nullptr && previous->plan.form == PatchForm::HotPatch;
  NativeResult& planned = out.result;
  planned.refusal = Refusal::NoAtomicStore;
  if (arch::HasHotPatchForm(view, target, hotBefore ? ownStaging : nullptr)) {
    planned = arch::PlanHotPatch(view, target, replacement, 0);
    if (planned.refusal == Refusal::OutOfReach) planned = planInSlot(Planner::Hot);
  }
  if (planned.refusal != Refusal::None && (!outOfMemory || arch::kPlainSlotAnywhere)) {
    const NativeResult plain = planInSlot(Planner::Plain);
    const bool plainSafe = plain.refusal == Refusal::None && !plain.plan.StopsThreads();
    if (!plainSafe && !outOfMemory && arch::HasFillerAbove(view, target, ownStaging)) {
      const NativeResult general = planInSlot(Planner::General);
      if (general.refusal == Refusal::None && !FillerInUse(general.plan, record) &&
          !FillerInAFunction(general.plan)) {
        planned = general;
      }
    }
    if (planned.refusal != Refusal::None) planned = plain;
  }
  if (planned.refusal == Refusal::None && CallsReadReturnAddress(planned.plan)) {
    planned.refusal = Refusal::ReadsReturnAddress;
  }
  if (planned.refusal == Refusal::None && FillerInUse(planned.plan, record)) {
    planned.refusal = Refusal::FillerInUse;
  }
  if (planned.refusal == Refusal::None && FillerInAFunction(planned.plan)) {
    planned.refusal = Refusal::FillerInAFunction;
  }
  // A patch over more than the first instruction (the forms that write less
  // were preferred above) writes bytes that other code may branch to.
  if (planned.refusal == Refusal::None) {
    out.branchedTo = BranchedIntoFromImage(planned.plan);
    if (out.branchedTo != 0) planned.refusal = Refusal::BranchFromElsewhere;
  }
  const bool freshUsed = planned.refusal == Refusal::None && freshSlot != 0 &&
                         planned.plan.slot == freshSlot;
  if (!freshUsed) {
    ReturnTrampoline(freshSlot);
    freshSlot = 0;
  }
  return out;
}

// A chain of foreign short jumps is followed this far.
constexpr int kMaxFollowedJumps = 4;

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
  const auto previousAt = [&](std::uintptr_t at) {
    return previous != nullptr && previous->plan.target == at ? previous : nullptr;
  };

  Step& step = steps[stepCount];
  step = Step{};
  step.attach = true;
  step.variable = variable;
  step.entry = target;
  step.replacement = AsAddress(replacement);

  PlannedAt planned = PlanAt(target, 0, step.replacement, previousAt(target), record);
  // Someone else's short jump first (their patch, whose skipped bytes are
  // theirs): the jump it leads to is diverted instead, their long jump
  // moved into our trampoline, so that both run and the entry stays theirs.
  // Only a patch over the long jump it leads to: code reached only through
  // a foreign jump may be the middle of a function, where other branches
  // land, and nothing runs on into a jump.
  std::uintptr_t from = target;
  for (int hop = 0; hop < kMaxFollowedJumps && planned.result.refusal == Refusal::ForeignJump &&
                    planned.foreignJump != 0;
       ++hop) {
    const std::uintptr_t to = planned.foreignJump;
    PlannedAt followed = PlanAt(to, to < from ? from : 0, step.replacement, previousAt(to), record);
    // The patch there leaves the jump followed whole: above it, it ends
    // before it; below it, a jump into itself is not followed.
    const NativePlan& there = followed.result.plan;
    const bool fits = followed.longJump && there.movedCount <= 1 &&
                      (to < from ? there.ChangedEnd() <= from : to >= from + 2);
    if (followed.result.refusal == Refusal::ForeignJump && followed.foreignJump != 0) {
      planned.foreignJump = followed.foreignJump;
      from = to;
      continue;
    }
    if (followed.result.refusal != Refusal::None || !fits) {
      ReturnTrampoline(followed.freshSlot);
      break;
    }
    ReturnTrampoline(planned.freshSlot);
    planned = followed;
  }
  NoteAttachPlan(planned.result.refusal == Refusal::None ? planned.result.plan.target : target,
                 planned.result, planned.branchedTo);
  std::uintptr_t freshSlot = planned.freshSlot;
  const Refusal refusal = planned.result.refusal;
  // No memory near for a form that needed it, and no other form planned
  // (one that kept its slot, or took one anywhere, needs none).
  if (planned.outOfMemory && refusal != Refusal::None) return ERROR_NOT_ENOUGH_MEMORY;
  // No slot within reach of the moved code's destinations.
  if (refusal == Refusal::OutOfReach) return ERROR_NOT_ENOUGH_MEMORY;
  if (refusal != Refusal::None) return ERROR_INVALID_BLOCK;
  if (record == kMaxRecords) {
    record = FreeRecord();
    if (record == kMaxRecords) {
      ReturnTrampoline(freshSlot);
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    records[record].state = RecordState::Reserved;
    records[record].entry = target;
    records[record].plan.target = planned.result.plan.target;
  }
  step.record = record;
  step.plan = planned.result.plan;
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
    if (StepTouches(r.entry, i)) return ERROR_INVALID_BLOCK;
    Step& step = steps[stepCount++];
    step = Step{};
    step.attach = false;
    step.variable = variable;
    step.record = i;
    return NO_ERROR;
  }
  return ERROR_INVALID_BLOCK;
}

// A patch over several instructions is written only while every other
// thread is held; the first write that needs it holds them, for the rest of
// the commit. A hold of the enlisted threads alone, for a detach, is
// widened: the undo of that detach writes the patch again.
DWORD HoldThreadsFor(const NativePlan& plan) {
  if (!plan.StopsThreads() || HoldingThreads(true)) return NO_ERROR;
  return HoldThreads(enlisted, enlistedCount, true);
}

LONG Attach(Step& step) {
  Record& record = records[step.record];
  const DWORD held = HoldThreadsFor(step.plan);
  if (held != NO_ERROR) return static_cast<LONG>(held);
  if (step.writeTrampoline) {
    const DWORD written = WriteTrampoline(step.plan);
    if (written != NO_ERROR) return static_cast<LONG>(written);
  }
  // Before the jump goes live, so that a thread entering the replacement at
  // once finds a valid trampoline.
  StoreVariable(step.variable, step.plan.trampolineEntry);
  const DWORD patched = ApplyPatch(step.plan);
  if (patched != NO_ERROR) {
    StoreVariable(step.variable, step.entry);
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
  if (record.plan.RevertStopsThreads()) {
    const DWORD held = HoldThreadsFor(record.plan);
    if (held != NO_ERROR) return static_cast<LONG>(held);
  }
  const DWORD reverted = RevertPatch(record.plan);
  if (reverted != NO_ERROR) return static_cast<LONG>(reverted);
  StoreVariable(step.variable, record.entry);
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
  step.undone = true;
  if (step.attach) {
    if (RevertPatch(record.plan) == NO_ERROR) {
      StoreVariable(step.variable, record.entry);
      record.state = RecordState::Detached;
    }
  } else {
    StoreVariable(step.variable, record.plan.trampolineEntry);
    if (HoldThreadsFor(record.plan) == NO_ERROR && ApplyPatch(record.plan) == NO_ERROR) {
      record.state = RecordState::Attached;
    } else {
      StoreVariable(step.variable, record.entry);
    }
  }
}

// Held threads stopped in bytes that a step replaced go to the trampoline;
// enlisted ones in the trampoline of a removed patch go back to the entry.
void MoveHeldThreads() {
  std::size_t count = 0;
  for (std::size_t i = 0; i < stepCount; ++i) {
    const Step& step = steps[i];
    const Record& record = records[step.record];
    const bool live = record.state == RecordState::Attached;
    if (step.attach ? step.applied && live : step.undone && live) {
      moves[count++] = {&record.plan, true};
    } else if (!step.attach && step.applied && !step.undone) {
      moves[count++] = {&record.plan, false};
    }
  }
  MoveAndReleaseThreads(moves, count);
}

// The plans of this transaction that move several instructions, and what
// holding threads for them must cover: every other thread for an attach,
// the enlisted ones only for a detach (a thread left in a trampoline runs
// on correctly, since trampolines stay) unless the patch cannot be taken
// back in one store.
void ThreadsToHold(bool& any, bool& everyOther) {
  any = everyOther = false;
  for (std::size_t i = 0; i < stepCount; ++i) {
    const Step& step = steps[i];
    const NativePlan& plan = step.attach ? step.plan : records[step.record].plan;
    if (!plan.StopsThreads()) continue;
    any = true;
    everyOther = everyOther || step.attach || plan.RevertStopsThreads();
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
  enlistedCount = 0;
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
  if (id == 0) return NoteFailure(ERROR_INVALID_HANDLE);
  for (std::size_t i = 0; i < enlistedCount; ++i) {
    if (enlisted[i].id == id) return NO_ERROR;
  }
  if (enlistedCount == kMaxEnlisted) return NoteFailure(ERROR_NOT_ENOUGH_MEMORY);
  enlisted[enlistedCount++] = EnlistedThread{thread, id};
  return NO_ERROR;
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
    // Enlisted threads are held from the start when a removed patch may
    // have left them in its trampoline; for an attach, the step holds
    // them all when it comes to it.
    bool any = false, everyOther = false;
    ThreadsToHold(any, everyOther);
    if (any && !everyOther && enlistedCount != 0) {
      result = static_cast<LONG>(HoldThreads(enlisted, enlistedCount, false));
    }
  }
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
  if (HoldingThreads(false)) MoveHeldThreads();
  ReleaseUnapplied();
  stepCount = 0;
  stepError = NO_ERROR;
  enlistedCount = 0;
  owner.store(0, std::memory_order_release);
  return result;
}
