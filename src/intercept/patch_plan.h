#pragma once
// What an attach writes, computed from a copy of the code around the target:
// the bytes that change, in the order and the atomic units that keep threads
// running the target safe, and the trampoline. No memory is touched here.
#include <cstddef>
#include <cstdint>
#include <span>

namespace intercept {

// A readable copy of the process's code: bytes[i] lives at address + i.
struct CodeView {
  std::uint32_t address = 0;
  std::span<const std::uint8_t> bytes;

  bool Covers(std::uint32_t at, std::size_t length) const {
    const std::uint32_t offset = at - address;  // wraps below `address`
    return offset <= bytes.size() && length <= bytes.size() - offset;
  }
  const std::uint8_t* At(std::uint32_t at) const { return bytes.data() + (at - address); }
};

enum class PatchForm : std::uint8_t {
  HotPatch,  // long jump in the padding, short jump over the two-byte first instruction
  Plain,     // five-byte jump over the first instructions, moved into a trampoline
};

enum class Refusal : std::uint8_t {
  None,
  Unreadable,              // the code needed is not in the view
  UnknownInstruction,      // a first instruction of an untested form
  TooShort,                // the code ends (ret, jmp) before five bytes
  ForeignJump,             // a short jump first: someone else's patch that moving would break
  BranchIntoMovedBytes,    // a moved branch lands inside the bytes being replaced
  ReadsReturnAddress,      // a moved call whose callee would see the trampoline's address
  NoAtomicStore,           // the jump would straddle a cache line
};

inline constexpr std::size_t kJumpLength = 5;
inline constexpr std::size_t kStoreWindow = 8;      // one lock cmpxchg8b
inline constexpr std::size_t kMaxMoved = 4 + 15;     // last instruction starts before byte 5
inline constexpr std::size_t kMaxTail = kMaxMoved - kJumpLength;
inline constexpr std::size_t kTrampolineSlot = 64;
inline constexpr std::size_t kMaxRelocatedCalls = 5;

struct PatchPlan {
  PatchForm form = PatchForm::Plain;
  std::uint32_t target = 0;
  std::uint32_t trampolineEntry = 0;  // what the real-entry variable holds while attached

  // Hot-patch form: the long jump written into the padding before the entry
  // changes. Nothing runs there until the short jump goes live.
  std::uint32_t stagingAddress = 0;
  std::uint8_t stagingLength = 0;
  std::uint8_t stagingOriginal[kJumpLength] = {};
  std::uint8_t stagingPatched[kJumpLength] = {};

  // The change that makes the diversion live: head bytes at `target`, stored
  // in one lock cmpxchg8b over the 8 bytes at `windowAddress`, which lie in
  // one cache line.
  std::uint32_t windowAddress = 0;
  std::uint8_t headLength = 0;
  std::uint8_t headOriginal[kStoreWindow] = {};
  std::uint8_t headPatched[kStoreWindow] = {};

  // Left-over bytes of the replaced instructions beyond the window, filled
  // with int3 once the jump is live and restored before it is removed.
  std::uint8_t tailLength = 0;
  std::uint8_t tailOriginal[kMaxTail] = {};

  // Plain form: the moved instructions, relocated, and the jump back.
  std::uint8_t movedLength = 0;
  std::uint8_t trampolineLength = 0;
  std::uint8_t trampoline[kTrampolineSlot] = {};
  // Callees of moved calls, for the caller to check with ReadsReturnAddress.
  std::uint8_t relocatedCallCount = 0;
  std::uint32_t relocatedCalls[kMaxRelocatedCalls] = {};

  std::uint32_t TailAddress() const { return windowAddress + kStoreWindow; }
};

struct PlanResult {
  Refusal refusal = Refusal::None;
  PatchPlan plan;
};

// Start of an 8-byte window inside one 64-byte cache line that holds
// [start, start + length), preferring an aligned one; false when none does.
bool ChooseStoreWindow(std::uint32_t start, std::size_t length, std::uint32_t& window);

// E9 rel32 from `from` to `to`; every 32-bit address is in reach.
void EncodeJump(std::uint8_t* out, std::uint32_t from, std::uint32_t to);

// True when `target` has the hot-patch form: mov edi, edi first, five bytes
// of 0x90 or 0xCC padding before it, or exactly `ownPadding` (the long jump an
// earlier attach of ours left there) when that is given.
bool HasHotPatchForm(const CodeView& view, std::uint32_t target,
                     const std::uint8_t* ownPadding = nullptr);

// Splits the `changedLength` bytes at plan.target that become `patched` into
// the atomic head (its first `atomicLength` bytes at least) and the tail.
Refusal PlaceHeadAndTail(const CodeView& view, std::size_t atomicLength,
                         std::size_t changedLength, const std::uint8_t* patched, PatchPlan& plan);

// The hot-patch plan; call only when HasHotPatchForm holds.
PlanResult PlanHotPatch(const CodeView& view, std::uint32_t target, std::uint32_t replacement);

// The plain plan with the trampoline placed at `trampolineAddress`.
PlanResult PlanPlainPatch(const CodeView& view, std::uint32_t target, std::uint32_t replacement,
                          std::uint32_t trampolineAddress);

// True for the start of a callee that reads its own return address
// (mov r32, [esp]; ret): a moved call to it would hand it the trampoline's
// address instead of the target's.
bool ReadsReturnAddress(std::span<const std::uint8_t> callee);

}  // namespace intercept
