#include "intercept/diagnosis.h"

#include <cstring>

#include "intercept/code_memory.h"
#include "intercept/diagnosis_note.h"

#if defined(__x86_64__)
#include "intercept/x64/decode.h"
namespace intercept { namespace decode = x64; }
#elif defined(__aarch64__)
#include "intercept/arm64/decode.h"
#include "intercept/arm64/patch_plan.h"
#else
#include "intercept/x86/decode.h"
namespace intercept { namespace decode = intercept; }
#endif

namespace intercept {
namespace {

#if !defined(__aarch64__)
using decode::DecodeInstruction;
using decode::EndsFlow;
using decode::Instruction;
using decode::InstructionKind;
using decode::IsRelativeBranch;
#endif

// Written only by the thread holding the open transaction.
AttachReport lastReport;

#if defined(__aarch64__)
// The AArch64 instruction that made the planner refuse, by its rules: among
// the four that the widest form replaces, or for a branch back into them,
// further on; the first instruction otherwise.
std::size_t RefusingInstruction(const std::uint8_t* code, std::size_t size, Refusal refusal,
                                std::uint8_t& length) {
  using namespace arm64;
  length = kInstruction;
  const std::size_t words = size / kInstruction;
  const std::size_t moved = words < arm64::kMaxMovedInstructions ? words : arm64::kMaxMovedInstructions;
  const auto movedLength = static_cast<std::int64_t>(moved * kInstruction);
  for (std::size_t i = 0; i < words; ++i) {
    const std::size_t at = i * kInstruction;
    const Instruction ins = DecodeInstruction(std::span<const std::uint8_t>(code + at, size - at));
    const bool isMoved = i < moved;
    const std::int64_t to = static_cast<std::int64_t>(at) + ins.offset;
    const bool callOfEntry = ins.kind == Kind::BranchLink && to == 0;
    const bool exclusive = ins.kind == Kind::ExclusiveLoad || ins.kind == Kind::ExclusiveStore;
    const bool call = ins.kind == Kind::BranchLink || ins.kind == Kind::CallRegister;
    const bool decides =
        (isMoved && refusal == Refusal::UnknownInstruction &&
         (ins.kind == Kind::Unknown || ins.kind == Kind::Trap)) ||
        (isMoved && i + 1 < moved && refusal == Refusal::TooShort && EndsFlow(ins.kind)) ||
        (isMoved && refusal == Refusal::CutsExclusiveSequence && exclusive) ||
        (isMoved && (refusal == Refusal::ReadsReturnAddress || refusal == Refusal::CallAfterMovedCode) &&
         call) ||
        (isMoved && i + 1 < moved && refusal == Refusal::ReturnIntoMovedBytes && call) ||
        (refusal == Refusal::BranchIntoMovedBytes && (IsBranch(ins.kind) || ins.kind == Kind::Adr) &&
         !callOfEntry && to >= 0 && to < movedLength);
    if (decides) return at;
  }
  return 0;
}
#else
// The instruction that made the planner refuse, by the planner's own rules:
// among the first ones covering a jump's length, or for a branch back into
// them, further on; the first instruction otherwise.
std::size_t RefusingInstruction(const std::uint8_t* code, std::size_t size, Refusal refusal,
                                std::uint8_t& length) {
  constexpr std::size_t kMax = kViewAfter;
  Instruction decoded[kMax];
  std::size_t offsets[kMax];
  std::size_t count = 0;
  std::size_t movedCount = 0;
  std::size_t at = 0;
  while (at < size && count < kMax) {
    const Instruction ins = DecodeInstruction(std::span<const std::uint8_t>(code + at, size - at));
    offsets[count] = at;
    decoded[count++] = ins;
    if (at < kJumpLength) movedCount = count;
    if (ins.kind == InstructionKind::Unknown) break;
    at += ins.length;
  }
  const std::ptrdiff_t movedLength =
      movedCount > 0 ? static_cast<std::ptrdiff_t>(offsets[movedCount - 1] + decoded[movedCount - 1].length)
                     : 0;
  for (std::size_t i = 0; i < count; ++i) {
    const Instruction& ins = decoded[i];
    const bool moved = i < movedCount;
    const std::ptrdiff_t destination =
        static_cast<std::ptrdiff_t>(offsets[i] + ins.length) + ins.displacement;
    const bool callOfEntry = !moved && ins.kind == InstructionKind::CallRel32 && destination == 0;
#if defined(__x86_64__)
    // A RIP-relative operand of a moved instruction aimed into the moved bytes.
    const std::ptrdiff_t operand =
        static_cast<std::ptrdiff_t>(offsets[i] + ins.length) + ins.ripDisplacement;
    const bool operandInside = moved && ins.ripOffset != 0 && operand >= 0 && operand < movedLength;
#else
    const bool operandInside = false;
#endif
    const bool isCall =
        ins.kind == InstructionKind::CallRel32 || ins.kind == InstructionKind::CallIndirect;
    const bool decides =
        (moved && i > 0 && refusal == Refusal::CallAfterMovedCode && isCall) ||
        (moved && refusal == Refusal::UnknownInstruction && ins.kind == InstructionKind::Unknown) ||
        (moved && refusal == Refusal::TooShort && EndsFlow(ins.kind)) ||
        (moved && refusal == Refusal::ReadsReturnAddress && ins.kind == InstructionKind::CallRel32) ||
        (moved && refusal == Refusal::ReturnIntoMovedBytes && isCall) ||
        (refusal == Refusal::BranchIntoMovedBytes && IsRelativeBranch(ins.kind) && !callOfEntry &&
         destination >= 0 && destination < movedLength) ||
        (refusal == Refusal::BranchIntoMovedBytes && operandInside);
    if (decides) {
      length = ins.length;
      return offsets[i];
    }
  }
  length = count > 0 ? decoded[0].length : 0;
  return 0;
}
#endif

}  // namespace

void NoteAttachPlan(std::uintptr_t target, const NativeResult& planned, std::size_t decidedAt) {
  AttachReport report;
  report.target = target;
  report.refusal = planned.refusal;
  if (planned.refusal == Refusal::None) {
    const NativePlan& plan = planned.plan;
    const bool hot = plan.form == PatchForm::HotPatch;
    switch (plan.form) {
      case PatchForm::HotPatch: report.outcome = AttachOutcome::HotPatch; break;
      case PatchForm::Plain: report.outcome = AttachOutcome::Plain; break;
      case PatchForm::GeneralHotPatch: report.outcome = AttachOutcome::GeneralHotPatch; break;
      case PatchForm::ShortFunction: report.outcome = AttachOutcome::ShortFunction; break;
      case PatchForm::OneInstruction: report.outcome = AttachOutcome::OneInstruction; break;
      case PatchForm::SeveralInstructions: report.outcome = AttachOutcome::SeveralInstructions; break;
    }
    report.changedLength = static_cast<std::uint8_t>(plan.ChangedEnd() - target);
    report.movedLength = hot ? 0 : plan.movedLength;
    report.trampoline = plan.trampolineEntry;
    report.trampolineLength = hot ? 0 : plan.trampolineLength;
    report.stopsThreads = plan.StopsThreads();
    report.slot = plan.slot;
    lastReport = report;
    return;
  }
  report.outcome = AttachOutcome::Refused;
  std::uint8_t code[kViewAfter] = {};
  std::size_t size = sizeof code;
  while (size > 0 && !ReadCode(target, code, size)) --size;
  std::uint8_t length = 0;
  std::size_t offset = RefusingInstruction(code, size, planned.refusal, length);
  if (decidedAt != 0 && decidedAt < size) {
    // Its length as the first instruction of the code from there.
    offset = decidedAt;
    RefusingInstruction(code + offset, size - offset, Refusal::None, length);
  }
  // An unknown instruction has no length: its first bytes name it.
  if (length == 0) length = 4;
  if (offset + length > size) length = static_cast<std::uint8_t>(size > offset ? size - offset : 0);
  report.offset = static_cast<std::uint8_t>(offset);
  report.instructionLength = length;
  std::memcpy(report.instruction, code + offset, length);
  lastReport = report;
}

AttachReport LastAttachReport() noexcept { return lastReport; }

const char* RefusalName(Refusal refusal) noexcept {
  switch (refusal) {
    case Refusal::None: return "none";
    case Refusal::Unreadable: return "unreadable";
    case Refusal::UnknownInstruction: return "unknown instruction";
    case Refusal::TooShort: return "too short";
    case Refusal::ForeignJump: return "foreign jump";
    case Refusal::BranchIntoMovedBytes: return "branch into moved bytes";
    case Refusal::ReadsReturnAddress: return "reads its return address";
    case Refusal::NoAtomicStore: return "no atomic store";
    case Refusal::OutOfReach: return "out of reach";
    case Refusal::CallAfterMovedCode: return "call after moved code";
    case Refusal::FillerInUse: return "filler in use";
    case Refusal::FillerInAFunction: return "filler inside a function";
    case Refusal::CutsExclusiveSequence: return "cuts an exclusive sequence";
    case Refusal::ScratchInUse: return "scratch registers in use";
    case Refusal::ReturnIntoMovedBytes: return "return into moved bytes";
    case Refusal::BranchFromElsewhere: return "branch in from elsewhere";
  }
  return "?";
}

// Works like RefusalName: static strings, and "?" for a value outside the enum.
const char* OutcomeName(AttachOutcome outcome) noexcept {
  switch (outcome) {
    case AttachOutcome::None: return "none";
    case AttachOutcome::HotPatch: return "hot patch";
    case AttachOutcome::Plain: return "plain";
    case AttachOutcome::Refused: return "refused";
    case AttachOutcome::GeneralHotPatch: return "generalised hot patch";
    case AttachOutcome::ShortFunction: return "short function";
    case AttachOutcome::OneInstruction: return "one instruction";
    case AttachOutcome::SeveralInstructions: return "several instructions";
  }
  return "?";
}

}  // namespace intercept
