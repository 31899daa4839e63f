// What qorn-config says about a value of the administrative templates: the
// state of its policy, and why the module passes over a value that exists.
#include <gtest/gtest.h>

#include <string>

#include "policy_values.h"

namespace {

const PolicyValue& Value(const wchar_t* name) {
  for (const PolicyValue& value : PolicyValues()) {
    if (std::wstring(value.name) == name) return value;
  }
  ADD_FAILURE() << "no value named so";
  return PolicyValues()[0];
}

RawValue Text(std::wstring text, bool withNul = true) {
  RawValue raw;
  raw.exists = true;
  raw.type = 1;
  raw.bytes = static_cast<std::uint32_t>((text.size() + (withNul ? 1 : 0)) * sizeof(wchar_t));
  raw.text = std::move(text);
  return raw;
}

RawValue Dword(std::uint32_t number, std::uint32_t bytes = 4) {
  RawValue raw;
  raw.exists = true;
  raw.type = 4;
  raw.bytes = bytes;
  raw.number = number;
  return raw;
}

struct StateCase {
  const char* why;
  const wchar_t* value;
  RawValue raw;
  std::wstring state;  // a prefix of PolicyState
  bool unread;         // UnreadReason gives a reason
};

TEST(PolicyValues, StateOfThePolicyAndWhatTheModulePassesOver) {
  RawValue expandable = Text(L"%ProgramData%");
  expandable.type = 2;
  const StateCase cases[] = {
      {"switch absent", L"disableruntimeprotect", RawValue{}, L"Not Configured (or", false},
      {"switch Enabled", L"disableruntimeprotect", Text(L"1"), L"Enabled", false},
      {"switch Disabled", L"disableruntimeprotect", Text(L"0"), L"Disabled", false},
      {"switch set by hand", L"disableruntimeprotect", Text(L"1 "),
       L"no state of the policy writes this (set", false},
      {"switch as REG_DWORD", L"reportrefusals", Dword(1), L"no state", true},
      {"list absent", L"Common", RawValue{}, L"Not Configured or Disabled", false},
      {"list Enabled", L"Common", Text(L"a;b"), L"Enabled", false},
      {"list of 1023 characters", L"Common", Text(std::wstring(1023, L'a')), L"Enabled", false},
      {"list of 1024 characters", L"Common", Text(std::wstring(1024, L'a')), L"no state", true},
      {"1024 characters stored without a NUL fill the buffer exactly", L"Common",
       Text(std::wstring(1024, L'a'), false), L"Enabled", false},
      {"folder as REG_EXPAND_SZ", L"qornpath", expandable, L"no state", true},
      {"host switch Enabled", L"enabletamsk", Dword(1), L"Enabled", false},
      {"host switch Disabled", L"enabletamsk", Dword(0), L"Disabled", false},
      {"host switch another number", L"enabletamsk", Dword(2),
       L"no state of the policy writes this (set", false},
      {"host switch as text", L"enabletamsk", Text(L"1"), L"no state", true},
      {"host switch of eight bytes", L"enabletamsk", Dword(1, 8), L"no state", true},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.why);
    const PolicyValue& value = Value(c.value);
    EXPECT_EQ(PolicyState(value, c.raw).rfind(c.state, 0), 0u) << PolicyState(value, c.raw).c_str();
    EXPECT_EQ(UnreadReason(value, c.raw).has_value(), c.unread);
  }
}

TEST(PolicyValues, ReasonsNameTheTypeAndTheLength) {
  EXPECT_EQ(*UnreadReason(Value(L"reportrefusals"), Dword(1)),
            L"REG_DWORD, but the module reads only REG_SZ: it counts as not set");
  EXPECT_EQ(UnreadReason(Value(L"Extension"), Text(std::wstring(1500, L'a')))
                ->rfind(L"1500 characters, more than the 1023 the module reads", 0),
            0u);
  EXPECT_EQ(*UnreadReason(Value(L"enabletamsk"), Dword(1, 8)),
            L"REG_DWORD of 8 bytes, but the module reads only one of 4: it counts as not set");
  EXPECT_EQ(RawText(Text(L"x y")), L"\"x y\"");
  EXPECT_EQ(RawText(Dword(7)), L"REG_DWORD 7");
  EXPECT_EQ(RawText(RawValue{}), L"not set");
}

}  // namespace
