#pragma once
// An entry whose patch moves several instructions, so that its commits hold
// the other threads, on every processor.
#include "code_buffer.h"

namespace intercept_test {

// push bp; mov bp, sp; lea eax, [cx+7]; pop bp; ret, after the end of
// another function: a patch over several instructions. The second
// instruction starts kSecondInstruction bytes in; the moved ones end at
// kMovedEnd. On AArch64: ldaxr w1, [sp]; stlxr w3, w1, [sp];
// add w0, w0, #7; ret, whose exclusive load is never moved alone.
#if defined(__x86_64__)
const Bytes kSeveral = {0x55, 0x48, 0x89, 0xE5, 0x8D, 0x41, 0x07, 0x5D, 0xC3};
constexpr std::size_t kMovedEnd = 7;
constexpr std::size_t kSecondInstruction = 1;
const Bytes kEndOfAnother = {0x5D, 0xC3};
const Bytes kSpin = {0xEB, 0xFE};  // jmp $
#elif defined(__aarch64__)
const Bytes kSeveral = Words({0x885FFFE1, 0x8803FFE1, 0x11001C00, 0xD65F03C0});
constexpr std::size_t kMovedEnd = 16;
constexpr std::size_t kSecondInstruction = 4;
const Bytes kEndOfAnother = Words({0xD65F03C0});
const Bytes kSpin = Words({0x14000000});  // b .
#else
const Bytes kSeveral = {0x55, 0x8B, 0xEC, 0x8D, 0x41, 0x07, 0x5D, 0xC3};
constexpr std::size_t kMovedEnd = 6;
constexpr std::size_t kSecondInstruction = 1;
const Bytes kEndOfAnother = {0x5D, 0xC3};
const Bytes kSpin = {0xEB, 0xFE};  // jmp $
#endif

}  // namespace intercept_test
