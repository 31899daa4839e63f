#pragma once
// HKCU values for one case. The suite's whole registry tree is wiped before
// and after each case, so no case sees another's leftovers.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace reg {

// Creates the key if needed. `path` is relative to HKEY_CURRENT_USER.
bool SetString(const std::wstring& path, const std::wstring& name, const std::wstring& value,
               DWORD type = REG_SZ);
bool SetDword(const std::wstring& path, const std::wstring& name, DWORD value);
bool SetRaw(const std::wstring& path, const std::wstring& name, DWORD type, const void* data,
            DWORD bytes);
bool CreateKey(const std::wstring& path, bool isVolatile = false);
bool DeleteValue(const std::wstring& path, const std::wstring& name);
void DeleteTree(const std::wstring& path);

bool KeyExists(const std::wstring& path);
std::optional<std::wstring> GetString(const std::wstring& path, const std::wstring& name);
std::optional<DWORD> GetDword(const std::wstring& path, const std::wstring& name);
// The value's type, or REG_NONE when it does not exist.
DWORD GetType(const std::wstring& path, const std::wstring& name);

// The suite's keys as constants that need no start-up code. Test files build
// constants of their own from them while the program starts, and clang for
// mingw runs the initialisers of inline variables in no fixed order with
// those of the files that use them: a std::wstring here could still be empty.
struct KeyPath {
  const wchar_t* text;
  operator std::wstring() const { return text; }
};
inline std::wstring operator+(KeyPath key, const wchar_t* tail) {
  return std::wstring(key.text) + tail;
}

inline constexpr KeyPath kSuiteRoot{L"Software\\Dravelin"};
inline constexpr KeyPath kCommon{L"Software\\Dravelin\\Tolvane\\6.0\\Common"};
inline constexpr KeyPath kPlugins{L"Software\\Dravelin\\Tolvane\\6.0\\plugins"};

}  // namespace reg

// Base fixture for cases that touch the suite's registry tree. Keys outside it
// that a case creates are named with AlsoRemove and removed at the end too.
class SuiteRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  void AlsoRemove(const std::wstring& path) { extraKeys_.push_back(path); }

 private:
  std::vector<std::wstring> extraKeys_;
};
