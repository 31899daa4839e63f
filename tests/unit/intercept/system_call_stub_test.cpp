// The return points of system-call stubs as the systems the library runs on
// lay them out, for the decoder of each processor.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "intercept/system_call_stub.h"
#include "intercept/x64_decode.h"
#include "intercept/x86_decode.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct StubCase {
  const char* name;
  bool x64;
  Bytes stub;
  std::vector<int> returns;
};

const StubCase kStubs[] = {
    // mov eax, 2Dh; mov edx, dispatcher; call edx; ret 2Ch
    {"Wine 32-bit", false,
     {0xB8, 0x2D, 0, 0, 0, 0xBA, 0x20, 0xC6, 0xC0, 0x7B, 0xFF, 0xD2, 0xC2, 0x2C, 0x00, 0x90},
     {0x0C}},
    // mov r10, rcx; mov eax, 2Dh; test byte [7FFE0308h], 1; jne +3;
    // syscall; ret; jmp +1; ret; call [7FFE1000h]; ret
    {"Wine 64-bit", true,
     {0x4C, 0x8B, 0xD1, 0xB8, 0x2D, 0, 0, 0, 0xF6, 0x04, 0x25, 0x08, 0x03, 0xFE, 0x7F, 0x01,
      0x75, 0x03, 0x0F, 0x05, 0xC3, 0xEB, 0x01, 0xC3, 0xFF, 0x14, 0x25, 0x00, 0x10, 0xFE, 0x7F, 0xC3},
     {0x14, 0x1F}},
    // mov r10, rcx; mov eax, 0C7h; test byte [7FFE0308h], 1; jne +3;
    // syscall; ret; int 2Eh; ret
    {"Windows 64-bit", true,
     {0x4C, 0x8B, 0xD1, 0xB8, 0xC7, 0, 0, 0, 0xF6, 0x04, 0x25, 0x08, 0x03, 0xFE, 0x7F, 0x01,
      0x75, 0x03, 0x0F, 0x05, 0xC3, 0xCD, 0x2E, 0xC3},
     {0x14, 0x17}},
    // mov eax, 0C7h; mov edx, Wow64SystemServiceCall; call edx; ret 2Ch
    {"Windows WoW64", false,
     {0xB8, 0xC7, 0, 0, 0, 0xBA, 0x40, 0x8B, 0x30, 0x77, 0xFF, 0xD2, 0xC2, 0x2C, 0x00},
     {0x0C}},
    // Someone's hook: a jump out of the stub first.
    {"hooked, 32-bit", false, {0xE9, 0x00, 0x10, 0x00, 0x00, 0xBA, 0x20, 0xC6, 0xC0, 0x7B, 0xFF, 0xD2}, {}},
    {"hooked, 64-bit", true,
     {0xFF, 0x25, 0, 0, 0, 0, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0x0F, 0x05, 0xC3}, {}},
    // Code that is no stub: a return first.
    {"no stub", true, {0xC3, 0x0F, 0x05}, {}},
};

TEST(SystemCallReturns, FollowsEveryPathOfTheStub) {
  for (const StubCase& c : kStubs) {
    SCOPED_TRACE(c.name);
    std::uint8_t out[intercept::kMaxSystemCallReturns] = {};
    const std::span<const std::uint8_t> stub(c.stub);
    const std::size_t count =
        c.x64 ? intercept::SystemCallReturns(stub, [](auto code) { return intercept::x64::DecodeInstruction(code); }, out)
              : intercept::SystemCallReturns(stub, [](auto code) { return intercept::DecodeInstruction(code); }, out);
    std::vector<int> found(out, out + count);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, c.returns);
  }
}

}  // namespace
