// The interception library's AArch64 patch plans over arbitrary code.
// Whatever the words, planning reads only inside the view it is given (a
// heap block of exactly its length) and, when it accepts a target, the plan
// is sound:
// - the bytes written are one `b` (one-instruction form) or
//   ldr x16, #8; br x16; and the replacement's address (several), over the
//   very bytes the view holds there;
// - the `b` reaches the replacement, or the relay in the slot, which holds
//   the replacement's address; the slot is in reach;
// - threads are left running only when both the old and the new word are of
//   the forms that may change under a running thread;
// - the trampoline does what the moved instructions did in place, from its
//   start and from the twin of every moved instruction (an interpreter runs
//   both, see tests/unit/intercept/arm64/emulator.h): the same exit, registers, loads and copied
//   instructions, x16 and x17 kept wherever the moved code set them;
// - no call but the last replaced instruction, whose return lies after them;
// - the unwind record's header agrees with its length and its extent.
// Input: flags (1 byte: bit 0 the several-instruction form, bits 1-2 the
// slot: none, near, far, anywhere), target offset (1), slot offset (8),
// replacement offset (8), then the code.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "intercept/arm64/decode.h"
#include "intercept/arm64/patch_plan.h"
#include "../../unit/intercept/arm64/emulator.h"

namespace {

using namespace intercept::arm64;
using intercept::Refusal;

constexpr Address kViewAddress = 0x7FF612340000;

template <typename T>
T Read(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::wstring Shown(const std::uint8_t* data, std::size_t size) {
  std::wstring text;
  for (std::size_t i = 0; i < size; ++i) text.push_back(static_cast<wchar_t>(data[i]));
  return text;
}

void CheckPlan(const CodeView& view, Address target, Address replacement, const PatchPlan& plan,
               const std::wstring& shown) {
  const bool one = plan.form == Form::OneInstruction;
  std::uint8_t original[kSeveralLength];
  std::uint8_t patched[kSeveralLength];
  const std::size_t length = plan.PatchedLength();
  FUZZ_EXPECT(length == (one ? 4 : 16) && plan.ChangedEnd() == target + length, shown);
  plan.CopyOriginal(original);
  plan.CopyPatched(patched);
  // The head is in the aligned 8 bytes that hold the first instruction.
  FUZZ_EXPECT(plan.windowAddress == (target & ~Address{7}) && plan.headLength <= 8 - target % 8, shown);
  FUZZ_EXPECT(plan.target == target && plan.trampolineEntry == plan.slot && plan.slot != 0, shown);
  FUZZ_EXPECT(view.Covers(target, length), shown);
  FUZZ_EXPECT(std::memcmp(original, view.At(target), length) == 0, shown);
  FUZZ_EXPECT(plan.movedLength == length && plan.movedCount == length / 4, shown);
  FUZZ_EXPECT(plan.trampolineLength <= kTrampolineSlot, shown);
  for (std::size_t i = 0; i < plan.movedCount; ++i) {
    FUZZ_EXPECT(plan.movedOffsets[i] == 4 * i && plan.trampolineOffsets[i] % 4 == 0, shown);
    // A call returns to the instruction after it, which the patch must not
    // write: a thread may be inside its callee, called before the patch.
    const Kind kind = Decode(ReadWord(original + 4 * i)).kind;
    if (kind == Kind::BranchLink || kind == Kind::CallRegister) FUZZ_EXPECT(i + 1 == plan.movedCount, shown);
    FUZZ_EXPECT(plan.trampolineOffsets[i] < plan.trampolineLength, shown);
    if (i > 0) FUZZ_EXPECT(plan.trampolineOffsets[i] > plan.trampolineOffsets[i - 1], shown);
  }
  if (one) {
    FUZZ_EXPECT(SlotInReach(target, plan.slot), shown);
    const Instruction b = Decode(ReadWord(patched));
    FUZZ_EXPECT(b.kind == Kind::Branch, shown);
    const Address to = TargetOf(b, target);
    if (BranchReaches(target, replacement)) {
      FUZZ_EXPECT(to == replacement, shown);
    } else {
      std::uint8_t relay[kRelayLength];
      EncodeRelay(relay, replacement);
      FUZZ_EXPECT(to == plan.slot + kRelayOffset && plan.trampolineLength == kTrampolineSlot, shown);
      FUZZ_EXPECT(std::memcmp(plan.trampoline + kRelayOffset, relay, kRelayLength) == 0, shown);
      FUZZ_EXPECT(plan.trampolineOffsets[0] < kRelayOffset, shown);
    }
    const bool both = ConcurrentlyModifiable(ReadWord(original));
    FUZZ_EXPECT(plan.concurrent == both && plan.StopsThreads() == !both, shown);
  } else {
    std::uint8_t patch[kSeveralLength];
    EncodeRelay(patch, replacement);
    FUZZ_EXPECT(std::memcmp(patched, patch, kSeveralLength) == 0 && plan.StopsThreads(), shown);
  }
  if (plan.unwindLength != 0) {
    const std::uint32_t header = ReadWord(plan.unwind);
    FUZZ_EXPECT((header & 0x3FFFF) * 4 == plan.unwindExtent && plan.unwindExtent != 0, shown);
    FUZZ_EXPECT(4 + 4 * (header >> 27) == plan.unwindLength && (header >> 18 & 0x1FF) == 0, shown);
    FUZZ_EXPECT(plan.unwindExtent <= plan.trampolineLength, shown);
  } else {
    FUZZ_EXPECT(plan.unwindExtent == 0, shown);
  }
  const std::span<const std::uint8_t> moved(view.At(target), plan.movedLength);
  for (std::size_t i = 0; i < plan.movedCount; ++i) {
    for (unsigned seed = 0; seed < 4; ++seed) {
      FUZZ_EXPECT(emulator::Compare(moved, plan, i, seed).empty(), shown);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kHeader = 18;
  if (size < kHeader || size > kHeader + 256) return 0;
  const std::wstring shown = Shown(data, size);
  const std::uint8_t flags = data[0];
  const Address target = kViewAddress + (data[1] % 64);
  const auto slotOffset = Read<std::int64_t>(data + 2);
  const auto replacementOffset = Read<std::int64_t>(data + 10);
  const std::vector<std::uint8_t> code(data + kHeader, data + size);
  const CodeView view{kViewAddress, std::span(code.data(), code.size())};
  Address slot = 0;
  switch (flags >> 1 & 3) {
    case 1: slot = target + static_cast<Address>(slotOffset % 0x7000000) ; break;  // within b reach
    case 2: slot = target + static_cast<Address>(slotOffset | 0x100000000); break;
    case 3: slot = target + static_cast<Address>(slotOffset); break;
    default: break;
  }
  slot &= ~Address{7};
  // A slot is memory of its own, never the code being patched.
  if (slot - (kViewAddress - 0x1000) < 0x2000 + code.size()) return 0;
  const Address replacement = (target + static_cast<Address>(replacementOffset)) & ~Address{3};
  const bool several = (flags & 1) != 0;
  if (!several) (void)HasHotPatchForm(view, target);
  const PlanResult r = several ? PlanPlainPatch(view, target, replacement, slot)
                               : PlanHotPatch(view, target, replacement, slot);
  if (r.refusal == Refusal::None) CheckPlan(view, target, replacement, r.plan, shown);
  return 0;
}
