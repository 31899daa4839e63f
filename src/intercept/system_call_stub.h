#pragma once
// Where a thread stopped inside a system call stands: a system-call stub's
// return points, the addresses right after each instruction in it that
// enters the system (syscall, sysenter, int 2Eh, or a call of the
// system's dispatcher). A thread held while the system serves such a call
// reports one of them as its instruction pointer. Found by following the
// stub's paths from its entry (both ways at a conditional jump), within a
// window of its bytes; a stub that begins with a jump out of the window
// (someone's hook) or holds an unknown instruction yields what was found
// before. Pure: the bytes are given.
#include <cstddef>
#include <cstdint>
#include <span>

#include "intercept/instruction_kind.h"

namespace intercept {

inline constexpr std::size_t kMaxSystemCallReturns = 4;
inline constexpr std::size_t kSystemCallStubWindow = 64;

// Offsets from the entry of the stub's return points, in `out`; their count.
// `Decode` decodes one instruction of the processor the stub is for.
template <typename Decode>
std::size_t SystemCallReturns(std::span<const std::uint8_t> stub, Decode decode,
                              std::uint8_t (&out)[kMaxSystemCallReturns]) {
  const std::size_t window = stub.size() < kSystemCallStubWindow ? stub.size() : kSystemCallStubWindow;
  std::size_t found = 0;
  std::size_t pending[8] = {0};
  std::size_t pendingCount = 1;
  bool visited[kSystemCallStubWindow] = {};
  auto note = [&](std::size_t at) {
    for (std::size_t i = 0; i < found; ++i) {
      if (out[i] == at) return;
    }
    if (found < kMaxSystemCallReturns) out[found++] = static_cast<std::uint8_t>(at);
  };
  while (pendingCount != 0) {
    std::size_t at = pending[--pendingCount];
    for (int steps = 0; steps < 32 && at < window && !visited[at]; ++steps) {
      visited[at] = true;
      const std::uint8_t* b = stub.data() + at;
      const std::size_t left = window - at;
      // syscall, sysenter, int 2Eh: not instructions an entry moves, so
      // the decoders do not know them.
      if (left >= 2 && ((b[0] == 0x0F && (b[1] == 0x05 || b[1] == 0x34)) || (b[0] == 0xCD && b[1] == 0x2E))) {
        note(at + 2);
        at += 2;
        continue;
      }
      const auto ins = decode(stub.subspan(at, left));
      if (ins.kind == InstructionKind::Unknown || ins.kind == InstructionKind::Return ||
          ins.kind == InstructionKind::JumpIndirect) {
        break;
      }
      const std::size_t next = at + ins.length;
      // A call of the dispatcher, direct or through a register or a cell
      // (FF /2, also with a segment prefix).
      const std::size_t op = b[0] == 0x64 || b[0] == 0x65 ? 1 : 0;
      const bool indirectCall = left > op + 1 && b[op] == 0xFF && ((b[op + 1] >> 3) & 7) == 2;
      if (ins.kind == InstructionKind::CallRel32 || ins.kind == InstructionKind::CallIndirect || indirectCall) {
        note(next);
      }
      if (IsRelativeBranch(ins.kind) && ins.kind != InstructionKind::CallRel32) {
        const std::size_t to = next + static_cast<std::size_t>(static_cast<std::ptrdiff_t>(ins.displacement));
        const bool conditional =
            ins.kind == InstructionKind::CondJumpRel8 || ins.kind == InstructionKind::CondJumpRel32;
        if (!conditional) {
          at = to;  // out of the window ends the path
          continue;
        }
        if (pendingCount < 8) pending[pendingCount++] = to;
      }
      at = next;
    }
  }
  return found;
}

}  // namespace intercept
