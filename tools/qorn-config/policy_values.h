#pragma once
// The values of HKEY_CURRENT_USER that the administrative templates
// (policy/qorn.admx) set, with the policy that sets each, and what a value
// found in the registry says about that policy. No header of the platform
// here, so this also builds natively.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

struct PolicyValue {
  const wchar_t* key;  // under HKEY_CURRENT_USER
  const wchar_t* name;
  bool dword;               // read as REG_DWORD; otherwise as REG_SZ
  const wchar_t* policy;    // the policy's name in the editor
  const wchar_t* category;  // its place in the editor's tree
  // What the policy's Enabled and Disabled states write: null for the text
  // the administrator typed (Enabled) or for a deleted value (Disabled).
  const wchar_t* enabledData;
  const wchar_t* disabledData;
};

std::span<const PolicyValue> PolicyValues();

// A value as the registry holds it.
struct RawValue {
  bool exists = false;
  std::uint32_t type = 0;    // REG_SZ 1, REG_EXPAND_SZ 2, REG_DWORD 4, ...
  std::uint32_t bytes = 0;   // the stored size
  std::wstring text;         // REG_SZ and REG_EXPAND_SZ: up to the first NUL
  std::uint32_t number = 0;  // REG_DWORD
};

// The longest REG_SZ the module reads, in characters (with its NUL, the
// 2048 bytes of its read buffer); a longer one counts as not set.
inline constexpr std::size_t kLongestReadText = 1023;

// Why the module counts an existing value as not set, or nothing when it
// reads it: the wrong type, or a text longer than it reads.
std::optional<std::wstring> UnreadReason(const PolicyValue& value, const RawValue& raw);

// The value as found, e.g. `"1"`, `REG_DWORD 1`, `not set`.
std::wstring RawText(const RawValue& raw);

// Which state of its policy the value shows: "Enabled", "Disabled", "Not
// Configured (...)" or why no state of the policy writes it.
std::wstring PolicyState(const PolicyValue& value, const RawValue& raw);
