#pragma once
// Code elsewhere in the target's image that branches into the bytes a patch
// replaces: it would land in the jump or its int3 fill (MSVC's CRT strcat
// ends in a jump to strcpy+3, say). Where the image has a function table,
// the instructions from each function start (and from the first byte after
// the replaced ones) are decoded one after the other, as far as the code
// decodes and up to the next start; the direct branches among them are
// compared with the replaced bytes. Not seen: indirect branches (jump
// tables, pointers), code that does not decode from a start, code beyond the
// bytes the caller hands in. Pure: the bytes and the starts are arguments.
#include <cstddef>
#include <cstdint>
#include <span>

#include "intercept/arm64/decode.h"
#include "intercept/patch_plan.h"
#include "intercept/x64/decode.h"

namespace intercept {

// One decoded instruction for the scan: its length (0: the code does not
// decode here) and, for a direct branch or call, where it goes.
template <typename Address>
struct ScannedBranch {
  std::size_t length = 0;
  bool branches = false;
  Address to = 0;
};

// The offset from `target` of a byte in (target, target + changed) that a
// direct branch of `code` lands on, decoding from each of `starts` (sorted)
// by `step(code, at)`; 0 when none does. The `skip` bytes from the target
// (its own moved instructions, vetted by the planner) are not decoded.
template <typename Address, typename Step>
std::size_t BranchedInto(const CodeViewOf<Address>& code, std::span<const Address> starts, Address target,
                         std::size_t skip, std::size_t changed, Step step) {
  const Address resume = target + static_cast<Address>(skip);
  auto scan = [&](Address at, Address end) -> std::size_t {
    while (at < end && code.Covers(at, 1)) {
      if (at - target < skip) at = resume;
      if (at >= end) break;
      const ScannedBranch<Address> ins = step(code, at);
      if (ins.length == 0) return 0;
      if (ins.branches && ins.to - target - 1 < changed - 1) return static_cast<std::size_t>(ins.to - target);
      at += static_cast<Address>(ins.length);
    }
    return 0;
  };
  const Address last = code.address + static_cast<Address>(code.bytes.size());
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const Address end = i + 1 < starts.size() ? starts[i + 1] : last;
    if (const std::size_t hit = scan(starts[i], end)) return hit;
  }
  // The code right after the replaced bytes is the target's own, from an
  // instruction start the planner knows.
  Address next = last;
  for (const Address s : starts) {
    if (s > resume) {
      next = s;
      break;
    }
  }
  return scan(resume, next);
}

namespace x64 {
// x86-64: jmp, jcc and call with rel8 or rel32, loop and jrcxz; int3 (after
// a call that does not return, and between functions) is stepped over.
inline ScannedBranch<std::uint64_t> ScanStep(const CodeViewOf<std::uint64_t>& code, std::uint64_t at) {
  const std::span<const std::uint8_t> bytes = code.bytes.subspan(at - code.address);
  const Instruction ins = DecodeInstruction(bytes);
  if (ins.kind == InstructionKind::Unknown) {
    if (bytes[0] == 0xCC) return {1, false, 0};
    if (bytes[0] >= 0xE0 && bytes[0] <= 0xE3 && bytes.size() >= 2) {
      return {2, true, at + 2 + static_cast<std::uint64_t>(std::int64_t{static_cast<std::int8_t>(bytes[1])})};
    }
    return {};
  }
  const bool branches = IsRelativeBranch(ins.kind);
  const std::uint64_t to = at + ins.length + static_cast<std::uint64_t>(std::int64_t{ins.displacement});
  return {ins.length, branches, to};
}
}  // namespace x64

namespace arm64 {
// AArch64: b, bl, b.cond, cbz/cbnz, tbz/tbnz; every word is decoded.
inline ScannedBranch<std::uint64_t> ScanStep(const CodeViewOf<std::uint64_t>& code, std::uint64_t at) {
  if (!code.Covers(at, 4)) return {};
  const Instruction ins = DecodeInstruction(code.bytes.subspan(at - code.address));
  return {4, IsBranch(ins.kind), TargetOf(ins, at)};
}
}  // namespace arm64

}  // namespace intercept
