#pragma once
// What an attach writes, computed from a copy of the code around the target:
// the bytes that change, in the order and the atomic units that keep threads
// running the target safe, and the trampoline. No memory is touched here.
// The types take the address width of the instruction set they plan for, so
// that each planner computes (and wraps) exactly as on its own platform, also
// when it is built elsewhere for tests and fuzzing.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

namespace intercept {

// A readable copy of the process's code: bytes[i] lives at address + i.
template <typename Address>
struct CodeViewOf {
  Address address = 0;
  std::span<const std::uint8_t> bytes;

  bool Covers(Address at, std::size_t length) const {
    const Address offset = at - address;  // wraps below `address`
    return offset <= bytes.size() && length <= bytes.size() - offset;
  }
  const std::uint8_t* At(Address at) const { return bytes.data() + (at - address); }
};

// The plans' default form first: a table of plans is then all zero bytes and
// takes no room in the module's file.
enum class PatchForm : std::uint8_t {
  Plain,            // five-byte jump over the first instructions, moved into a trampoline
  HotPatch,         // long jump in the padding, short jump over the no-op first instruction
  GeneralHotPatch,  // long jump in the filler above, short jump over a moved first instruction
  ShortFunction,    // five-byte jump over a function that ends within them and the filler after it
  // AArch64, whose instructions are four bytes each:
  OneInstruction,       // b over the first instruction, moved into a trampoline
  SeveralInstructions,  // ldr x16, #8; br x16; and an address, over the first four
};

enum class Refusal : std::uint8_t {
  None,
  Unreadable,              // the code needed is not in the view
  UnknownInstruction,      // a first instruction of an untested form
  TooShort,                // the code ends (ret, jmp) before five bytes
  ForeignJump,             // a short jump first: someone else's patch that moving would break
  BranchIntoMovedBytes,    // a moved branch or operand lands inside the bytes being replaced
  ReadsReturnAddress,      // a moved call whose callee would see the trampoline's address
  NoAtomicStore,           // the jump would straddle a cache line
  OutOfReach,              // a rel32 cannot reach: a slot (nearer) is needed
  CallAfterMovedCode,      // x64: a moved call that an unwinder could not get back out of
  FillerInUse,             // the filler the patch needs holds another diversion's jump
  FillerInAFunction,       // x64: the system's function table counts that filler as code
  CutsExclusiveSequence,   // arm64: an exclusive load or store whose partner is not moved with it
  ScratchInUse,            // arm64: the moved code itself sets both x16 and x17
  ReturnIntoMovedBytes,    // a moved call returns into bytes the patch writes
  BranchFromElsewhere,     // other code of the image branches into the bytes the patch writes
};

inline constexpr std::size_t kJumpLength = 5;
inline constexpr std::size_t kStoreWindow = 8;      // one lock cmpxchg8b
inline constexpr std::size_t kMaxMoved = 4 + 15;     // last instruction starts before byte 5
// A jump that straddles a cache line keeps as little as its first byte in
// the head (see SplitJump).
inline constexpr std::size_t kMaxTail = kMaxMoved - 1;
inline constexpr std::size_t kTrampolineSlot = 64;
inline constexpr std::size_t kMaxRelocatedCalls = 5;
inline constexpr std::size_t kMaxMovedInstructions = kJumpLength;
// An UNWIND_INFO: four bytes of header and up to six unwind codes.
inline constexpr std::size_t kUnwindInfoSize = 16;
// What a plan holds for any instruction set: an AArch64 slot is twice an
// x86 one, and its unwind record longer.
inline constexpr std::size_t kMaxTrampolineSlot = 128;
inline constexpr std::size_t kMaxUnwindInfo = 44;

// A byte that only alignment puts between functions: nothing runs it.
constexpr bool IsFiller(std::uint8_t b) { return b == 0x90 || b == 0xCC; }

// Every byte of [from, to) is in the view and is filler.
template <typename Address>
bool FillerUpTo(const CodeViewOf<Address>& view, std::type_identity_t<Address> from,
                std::type_identity_t<Address> to) {
  if (!view.Covers(from, to - from)) return false;
  for (Address at = from; at != to; ++at) {
    if (!IsFiller(*view.At(at))) return false;
  }
  return true;
}

// True when the five bytes above `target` are filler (0x90 or 0xCC), or
// exactly `ownFiller` (the long jump an earlier attach of ours left there)
// when that is given.
template <typename Address>
bool HasFillerAbove(const CodeViewOf<Address>& view, std::type_identity_t<Address> target,
                    const std::uint8_t* ownFiller = nullptr) {
  const Address above = target - static_cast<Address>(kJumpLength);
  if (!view.Covers(above, kJumpLength)) return false;
  if (ownFiller != nullptr && std::memcmp(view.At(above), ownFiller, kJumpLength) == 0) return true;
  return FillerUpTo(view, above, target);
}

// x86 and x64: where someone else's short jump (jmp rel8) first at `target`
// leads, or 0 when the entry does not start with one. A foreign hot patch's
// long jump in the filler above, say, is diverted in place of the entry.
template <typename Address>
Address ForeignJumpDestination(const CodeViewOf<Address>& view, std::type_identity_t<Address> target) {
  if (!view.Covers(target, 2) || *view.At(target) != 0xEB) return 0;
  return target + 2 + static_cast<Address>(static_cast<std::int8_t>(*view.At(target + 1)));
}

// x86 and x64: a long jump first at `at` (jmp rel32; jmp [disp32], on x64
// RIP-relative): what another engine's short jump leads to, and the only
// thing the attach diverts in its place, since nothing runs on into it.
template <typename Address>
bool LongJumpAt(const CodeViewOf<Address>& view, std::type_identity_t<Address> at) {
  if (view.Covers(at, 5) && *view.At(at) == 0xE9) return true;
  return view.Covers(at, 6) && *view.At(at) == 0xFF && *view.At(at + 1) == 0x25;
}

// True when `to` lies in the `length` replaced bytes at `target`, where a
// branch would land in the patch. With `entryAllowed`, the entry itself is
// fine: a call of the function, or its address taken.
template <typename Address>
constexpr bool LandsInReplaced(Address to, std::type_identity_t<Address> target, std::size_t length,
                               bool entryAllowed) {
  const Address offset = to - target;
  const auto bytes = static_cast<Address>(length);
  return entryAllowed ? offset - 1 < bytes - 1 : offset < bytes;
}

// One instruction as a planner's decoder reads it for the scan below: its
// length (0 when it does not decode: the scan stops there) and whether it
// branches into, or addresses, the replaced bytes.
struct ScannedInstruction {
  std::size_t length = 0;
  bool aimsInto = false;
};

// True when an instruction after the `length` replaced bytes at `target`,
// as far as the copy reaches and `scan(at)` decodes the code, branches into
// them or addresses them: a loop whose head is among the first instructions
// would land in the patch. The same rule for every instruction set.
template <typename Address, typename Scan>
bool BranchesBackInto(const CodeViewOf<Address>& view, std::type_identity_t<Address> target,
                      std::size_t length, Scan scan) {
  for (Address at = target + static_cast<Address>(length); view.Covers(at, 1);) {
    const ScannedInstruction ins = scan(at);
    if (ins.length == 0) return false;
    if (ins.aimsInto) return true;
    at += static_cast<Address>(ins.length);
  }
  return false;
}

template <typename Address>
struct PatchPlanOf {
  PatchForm form = PatchForm::Plain;
  Address target = 0;
  Address trampolineEntry = 0;  // what the real-entry variable holds while attached

  // Hot-patch form: the long jump written into the padding before the entry
  // changes. Nothing runs there until the short jump goes live.
  Address stagingAddress = 0;
  std::uint8_t stagingLength = 0;
  std::uint8_t stagingOriginal[kJumpLength] = {};
  std::uint8_t stagingPatched[kJumpLength] = {};

  // The change that makes the diversion live: head bytes at `target`, stored
  // in one lock cmpxchg8b over the 8 bytes at `windowAddress`, which lie in
  // one cache line.
  Address windowAddress = 0;
  std::uint8_t headLength = 0;
  std::uint8_t headOriginal[kStoreWindow] = {};
  std::uint8_t headPatched[kStoreWindow] = {};

  // The changed bytes beyond the window, written once the head is live and
  // restored before it is removed: on x86 the left-over bytes of the
  // replaced instructions, filled with int3; on AArch64 the rest of the
  // patch, written while every other thread is held.
  std::uint8_t tailLength = 0;
  std::uint8_t tailOriginal[kMaxTail] = {};
  std::uint8_t tailPatched[kMaxTail] = {};
  // AArch64: the replaced and the written instruction are both of the forms
  // that may change under a running thread, so that the one-instruction
  // form needs no thread held.
  bool concurrent = false;

  // The trampoline slot that `trampoline` is written to before anything else
  // (0 when the plan needs none): the moved instructions, relocated, and the
  // jump back; on x64 also a relay to a replacement out of rel32 reach.
  Address slot = 0;
  std::uint8_t movedLength = 0;
  std::uint8_t trampolineLength = 0;
  std::uint8_t trampoline[kMaxTrampolineSlot] = {};
  // AArch64: the register the trampoline's branch back goes through (16 or
  // 17; 0 for a `b`, or none).
  std::uint8_t scratch = 0;
  // Callees of moved calls, for the caller to check with ReadsReturnAddress.
  std::uint8_t relocatedCallCount = 0;
  Address relocatedCalls[kMaxRelocatedCalls] = {};
  // Where each moved instruction starts, in the entry and in the trampoline:
  // a thread stopped at one of them is moved to its twin.
  std::uint8_t movedCount = 0;
  std::uint8_t movedOffsets[kMaxMovedInstructions] = {};
  std::uint8_t trampolineOffsets[kMaxMovedInstructions] = {};

  // The unwind data of the trampoline, describing what the moved
  // instructions do to the stack, covering its first `unwindExtent` bytes:
  // on x64 an UNWIND_INFO, on AArch64 an .xdata record (header word and
  // unwind codes); none on x86, which unwinds by other means.
  std::uint8_t unwindExtent = 0;
  std::uint8_t unwindLength = 0;
  std::uint8_t unwind[kMaxUnwindInfo] = {};

  Address TailAddress() const { return windowAddress + kStoreWindow; }

  // The five-byte jump replaces more than one instruction: a thread stopped
  // after the first of them would resume inside the jump, so the writes are
  // made only while every other thread is held and moved out of those bytes.
  // On AArch64 the patch over several instructions always does; the one
  // over a single instruction unless both it and the `b` may change under a
  // running thread.
  bool StopsThreads() const {
    switch (form) {
      case PatchForm::Plain:
      case PatchForm::ShortFunction: return movedCount > 1;
      case PatchForm::SeveralInstructions: return true;
      case PatchForm::OneInstruction: return !concurrent;
      default: return false;
    }
  }
  // Taking the patch back needs every other thread held too, and one held
  // inside it sent back to the entry: the AArch64 absolute branch runs its
  // tail (the address it loads), which no single store restores with the
  // head; so does a jump split over two cache lines. The AArch64
  // one-instruction patch writes the original instruction back over the `b`
  // under the same rule as its attach. Every other patch goes in one store,
  // its tail never run.
  bool RevertStopsThreads() const {
    return form == PatchForm::SeveralInstructions || SplitJump() ||
           (form == PatchForm::OneInstruction && !concurrent);
  }
  // x86: the jump straddles a cache line, its last bytes in the tail. It
  // goes live, and goes back, only while every other thread is held.
  bool SplitJump() const {
    return (form == PatchForm::Plain || form == PatchForm::ShortFunction) && headLength < kJumpLength;
  }
  // The bytes from `target` that the patch writes, head and tail together
  // (a staging jump aside), as they are and as they become.
  std::size_t PatchedLength() const { return std::size_t{headLength} + tailLength; }
  void CopyOriginal(std::uint8_t* out) const {
    std::memcpy(out, headOriginal, headLength);
    std::memcpy(out + headLength, tailOriginal, tailLength);
  }
  void CopyPatched(std::uint8_t* out) const {
    std::memcpy(out, headPatched, headLength);
    std::memcpy(out + headLength, tailPatched, tailLength);
  }
  // The bytes the patch changes, from the first to one past the last (a hot
  // patch's staging jump included): no other diversion may write there.
  Address ChangedBegin() const { return stagingLength != 0 ? stagingAddress : target; }
  Address ChangedEnd() const {
    const bool hot = form == PatchForm::HotPatch || form == PatchForm::GeneralHotPatch;
    if (form == PatchForm::ShortFunction) return target + Address{kJumpLength};
    return target + (hot ? Address{2} : Address{movedLength});
  }
};

template <typename Address>
struct PlanResultOf {
  Refusal refusal = Refusal::None;
  PatchPlanOf<Address> plan;
};

// Start of an 8-byte window inside one 64-byte cache line that holds
// [start, start + length), preferring an aligned one; false when none does.
template <typename Address>
bool ChooseStoreWindow(std::type_identity_t<Address> start, std::size_t length, Address& window);

// E9 rel32 from `from` to `to`, the displacement truncated to 32 bits: every
// 32-bit address is in reach, a 64-bit one only when RelReaches says so.
template <typename Address>
void EncodeJump(std::uint8_t* out, Address from, std::type_identity_t<Address> to);

// True when a rel32 counted from `next` (the end of its instruction) reaches `to`.
template <typename Address>
constexpr bool RelReaches(Address next, Address to) {
  if constexpr (sizeof(Address) <= 4) {
    return true;
  } else {
    return to - next + Address{0x80000000u} <= Address{0xFFFFFFFFu};
  }
}

// Splits the `changedLength` bytes at plan.target that become `patched` into
// the atomic head (its first `atomicLength` bytes at least) and the tail.
template <typename Address>
Refusal PlaceHeadAndTail(const CodeViewOf<Address>& view, std::size_t atomicLength,
                         std::size_t changedLength, const std::uint8_t* patched,
                         PatchPlanOf<Address>& plan);

extern template bool ChooseStoreWindow(std::uint32_t, std::size_t, std::uint32_t&);
extern template bool ChooseStoreWindow(std::uint64_t, std::size_t, std::uint64_t&);
extern template void EncodeJump(std::uint8_t*, std::uint32_t, std::uint32_t);
extern template void EncodeJump(std::uint8_t*, std::uint64_t, std::uint64_t);
extern template Refusal PlaceHeadAndTail(const CodeViewOf<std::uint32_t>&, std::size_t,
                                         std::size_t, const std::uint8_t*,
                                         PatchPlanOf<std::uint32_t>&);
extern template Refusal PlaceHeadAndTail(const CodeViewOf<std::uint64_t>&, std::size_t,
                                         std::size_t, const std::uint8_t*,
                                         PatchPlanOf<std::uint64_t>&);

}  // namespace intercept
