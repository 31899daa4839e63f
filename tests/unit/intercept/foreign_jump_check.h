#pragma once
// The check that both instruction sets run on an entry that starts with
// another engine's short jump: the jump it leads to is diverted, so that
// that engine's hook (which computes x + 7) runs after the replacement (which
// adds 1000) and the entry keeps its bytes; the detach gives that jump back,
// and a second attach diverts it again.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>

#include "code_buffer.h"

namespace intercept_test {

struct ForeignJumpCase {
  const char* name;
  std::size_t entry;
  std::size_t diverted;  // where the followed jump lies
  // Writes the entry code; `at` is the entry's address.
  std::function<void(CodeBuffer&, std::uintptr_t at)> build;
};

using OneStep = std::function<LONG(PVOID* variable, PVOID replacement)>;

inline void ExpectForeignJumpFollowed(CodeBuffer& code, const ForeignJumpCase& c, PVOID& real,
                                      PVOID replacement, const OneStep& attach, const OneStep& detach) {
  using Fn = int (*)(int);
  SCOPED_TRACE(c.name);
  c.build(code, code.AddressAt(c.entry));
  const Bytes before = code.Read(c.entry - 8, 32);
  PVOID target = code.At(c.entry);
  real = target;
  ASSERT_EQ(attach(&real, replacement), NO_ERROR);
  EXPECT_EQ(code.Read(c.entry, 2), Bytes(before.begin() + 8, before.begin() + 10))
      << "the other engine's short jump stays";
  EXPECT_EQ(*code.At(c.diverted), 0xE9);
  EXPECT_EQ(reinterpret_cast<Fn>(target)(1), 8 + 1000) << "both hooks run";
  EXPECT_EQ(reinterpret_cast<Fn>(real)(1), 8) << "the trampoline leads to the other hook";

  ASSERT_EQ(detach(&real, replacement), NO_ERROR);
  EXPECT_EQ(real, target);
  EXPECT_EQ(code.Read(c.entry - 8, 32), before);
  ASSERT_EQ(attach(&real, replacement), NO_ERROR) << "attach again";
  EXPECT_EQ(reinterpret_cast<Fn>(target)(2), 9 + 1000);
  ASSERT_EQ(detach(&real, replacement), NO_ERROR);
  EXPECT_EQ(code.Read(c.entry - 8, 32), before);
  EXPECT_EQ(reinterpret_cast<Fn>(target)(2), 9);
}

}  // namespace intercept_test
