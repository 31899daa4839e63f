#include "intercept/branch_in.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace intercept {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Address = std::uint64_t;

constexpr Address kBase = 0x180001000;
constexpr Address kOther = kBase + 0xA0;   // another function's start, within rel8 reach
constexpr Address kTarget = kBase + 0x100;

// int3 throughout, `other` at kOther, `target` at kTarget.
Bytes Image(const Bytes& other, const Bytes& target) {
  Bytes image(0x200, 0xCC);
  std::memcpy(image.data() + (kOther - kBase), other.data(), other.size());
  std::memcpy(image.data() + (kTarget - kBase), target.data(), target.size());
  return image;
}

Bytes Rel32From(Address next, Address to) {
  const auto rel = static_cast<std::uint32_t>(to - next);
  return {static_cast<std::uint8_t>(rel), static_cast<std::uint8_t>(rel >> 8), static_cast<std::uint8_t>(rel >> 16),
          static_cast<std::uint8_t>(rel >> 24)};
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// mov r11, rcx; lea eax, [r11+7]; ret: the plain form replaces 7 bytes.
const Bytes kCopy = {0x49, 0x89, 0xCB, 0x41, 0x8D, 0x43, 0x07, 0xC3};
constexpr std::size_t kMoved = 7;

TEST(BranchedInto, X64BranchesFromAnotherFunctionIntoTheReplacedBytes) {
  struct Case {
    const char* name;
    Bytes other;       // at kOther
    Bytes after;       // the target's own code after kCopy, at kTarget + 8
    std::size_t expected;
  } const cases[] = {
      {"jmp rel32 to the second instruction, as strcat into strcpy",
       Cat({{0x4C, 0x8D, 0x59, 0x01, 0xE9}, Rel32From(kOther + 9, kTarget + 3)}), {}, 3},
      {"jmp rel8 after int3 and a call that does not return",
       Cat({{0xE8}, Rel32From(kOther + 5, kBase), {0xCC, 0xEB}, {static_cast<std::uint8_t>(kTarget + 3 - (kOther + 8))}}),
       {}, 3},
      {"jcc rel32 into the fill of the last moved instruction",
       Cat({{0x0F, 0x84}, Rel32From(kOther + 6, kTarget + 6)}), {}, 6},
      {"loop into the first instruction's second byte", {0xE2, static_cast<std::uint8_t>(kTarget + 1 - (kOther + 2))},
       {}, 1},
      {"a call of the entry itself", Cat({{0xE8}, Rel32From(kOther + 5, kTarget), {0xC3}}), {}, 0},
      {"a jump to the first byte after the replaced ones", Cat({{0xE9}, Rel32From(kOther + 5, kTarget + 7)}), {},
       0},
      {"the target's own loop further on, back into them", {0xC3},
       Cat({{0x90, 0x90, 0xE9}, Rel32From(kTarget + 15, kTarget + 3)}), 3},
      // Not seen: the branch after an instruction that does not decode.
      {"after code that does not decode", Cat({{0x06, 0xE9}, Rel32From(kOther + 6, kTarget + 3)}), {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes image = Image(c.other, Cat({kCopy, c.after}));
    const CodeViewOf<Address> view{kBase, image};
    const Address starts[] = {kOther, kTarget};
    EXPECT_EQ(BranchedInto<Address>(view, starts, kTarget, kMoved, kMoved, x64::ScanStep), c.expected);
  }
}

TEST(BranchedInto, X64ReachesNoFurtherThanTheBytesHandedIn) {
  const Bytes image = Image(Cat({{0xE9}, Rel32From(kOther + 5, kTarget + 3)}), kCopy);
  // From the target on: the other function is not in the view.
  const CodeViewOf<Address> view{kTarget, std::span(image).subspan(kTarget - kBase)};
  const Address starts[] = {kTarget};
  EXPECT_EQ(BranchedInto<Address>(view, starts, kTarget, kMoved, kMoved, x64::ScanStep), 0u);
}

std::uint32_t BranchTo(Address from, Address to, std::uint32_t op) {
  return op | (static_cast<std::uint32_t>((to - from) / 4) & 0x3FFFFFF);
}

Bytes Words(std::initializer_list<std::uint32_t> words) {
  Bytes out;
  for (std::uint32_t w : words) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  }
  return out;
}

TEST(BranchedInto, Arm64BranchesFromAnotherFunctionIntoTheFourReplaced) {
  // mov x9, x0; add x9, x9, #3; add x9, x9, #4; mov w0, w9; ret
  const Bytes copy = Words({0xAA0003E9, 0x91000D29, 0x91001129, 0x2A0903E0, 0xD65F03C0});
  struct Case {
    const char* name;
    std::uint32_t word;  // at kOther + 4
    std::size_t expected;
  } const cases[] = {
      {"b to the second instruction", BranchTo(kOther + 4, kTarget + 4, 0x14000000), 4},
      {"bl to the fourth", BranchTo(kOther + 4, kTarget + 12, 0x94000000), 12},
      {"cbz to the third", 0xB4000000 | static_cast<std::uint32_t>((kTarget + 8 - (kOther + 4)) / 4) << 5, 8},
      {"bl of the entry itself", BranchTo(kOther + 4, kTarget, 0x94000000), 0},
      {"b to the first instruction after them", BranchTo(kOther + 4, kTarget + 16, 0x14000000), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes image = Image(Words({0xD503201F, c.word, 0xD65F03C0}), copy);
    const CodeViewOf<Address> view{kBase, image};
    const Address starts[] = {kOther, kTarget};
    EXPECT_EQ(BranchedInto<Address>(view, starts, kTarget, 16, 16, arm64::ScanStep), c.expected);
  }
}

}  // namespace
}  // namespace intercept
