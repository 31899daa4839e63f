// The settings' sources and the plug-in files made unreadable: registry keys
// whose security denies the user (Wine checks key security against the
// caller's token, so these are real denials), an INI file held open by
// another handle that shares nothing, an INI "file" that is a folder, and a
// plug-in file that vanishes between its checksum and its load. None of
// these may cost more than the one source or plug-in they hit.
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "intercept/intercept.h"
#include "pluginhost/file_checksum.h"
#include "pluginhost/loaded_plugins.h"
#include "pluginhost/plugin_loading.h"
#include "pluginhost/plugin_record.h"
#include "settings/protection_settings.h"
#include "support/host_process.h"
#include "support/registry_fixture.h"
#include "support/temp_dir.h"

namespace {

const std::wstring kListKey = reg::kPlugins + L"\\qorn";
const std::wstring kTamsk = reg::kPlugins + L"\\tamsk";
const std::wstring kGroup = kTamsk + L"\\sorvanex";

// Everyone may do anything but read: the owner can still put the DACL back.
constexpr wchar_t kDenyRead[] = L"D:P(D;;KR;;;WD)(A;;KA;;;WD)";
constexpr wchar_t kAllowAll[] = L"D:(A;;KA;;;WD)";

bool SetKeyDacl(const std::wstring& path, const wchar_t* sddl) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, WRITE_DAC, &key) != ERROR_SUCCESS) {
    return false;
  }
  PSECURITY_DESCRIPTOR sd = nullptr;
  bool ok = ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd,
                                                                 nullptr) != FALSE;
  ok = ok && RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, sd) == ERROR_SUCCESS;
  if (sd) LocalFree(sd);
  RegCloseKey(key);
  return ok;
}

bool CanRead(const std::wstring& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(key);
  return true;
}

class UnreadableSources : public SuiteRegistryTest {
 protected:
  void SetUp() override {
    SuiteRegistryTest::SetUp();
    ASSERT_TRUE(reg::SetString(reg::kPlugins, L"qornpath", dir.path()));
    ASSERT_TRUE(reg::SetString(kListKey, L"Extension", L"fromregistry"));
  }
  void TearDown() override {
    // Readable again, or the registry wipe could not remove them.
    for (const std::wstring& path : denied) SetKeyDacl(path, kAllowAll);
    SuiteRegistryTest::TearDown();
  }
  void Deny(const std::wstring& path) {
    ASSERT_TRUE(SetKeyDacl(path, kDenyRead));
    denied.push_back(path);
    ASSERT_FALSE(CanRead(path)) << "the key's security was not enforced";
  }
  void WriteIni() {
    ASSERT_TRUE(WriteFileBytes(dir / L"qorn.ini", ";extension\nfromini\nfromini*1.2.3.4\n"));
  }
  static bool Blocked(const ProtectionSettings& s, const wchar_t* name) {
    return s.blockedNames.count(name) == 1;
  }

  TempDir dir;
  std::vector<std::wstring> denied;
};

TEST_F(UnreadableSources, DeniedListKeyCostsOnlyTheRegistryList) {
  WriteIni();
  Deny(kListKey);
  const ProtectionSettings s(false);
  EXPECT_FALSE(Blocked(s, L"fromregistry"));
  EXPECT_TRUE(Blocked(s, L"fromini"));
  EXPECT_EQ(s.blockedVersionPatterns.size(), 1u);
  EXPECT_TRUE(Blocked(s, L"menushell"));
}

TEST_F(UnreadableSources, DeniedSwitchKeyLeavesEveryProtectionOn) {
  WriteIni();
  ASSERT_TRUE(reg::SetString(reg::kCommon, L"disableruntimeprotect", L"1"));
  ASSERT_TRUE(reg::SetString(reg::kCommon, L"disablesystemdllprotect", L"1"));
  Deny(reg::kCommon);
  const ProtectionSettings s(false);
  EXPECT_TRUE(s.runtimeProtectEnabled);
  EXPECT_TRUE(s.systemDllProtectEnabled);
  EXPECT_TRUE(Blocked(s, L"fromini"));
  EXPECT_TRUE(Blocked(s, L"fromregistry"));
}

TEST_F(UnreadableSources, DeniedFolderValueKeyCostsTheIniFileOnly) {
  WriteIni();
  // "qornpath" lives in the plug-ins key, the list in a subkey of it.
  Deny(reg::kPlugins);
  const ProtectionSettings s(false);
  EXPECT_FALSE(Blocked(s, L"fromini"));
  EXPECT_TRUE(s.blockedVersionPatterns.empty());
  EXPECT_TRUE(Blocked(s, L"menushell"));
  // Opening the subkey by its full path needs no right on its parent.
  EXPECT_TRUE(Blocked(s, L"fromregistry"));
}

TEST_F(UnreadableSources, IniHeldOpenWithoutSharingIsSkipped) {
  WriteIni();
  const std::wstring ini = dir / L"qorn.ini";
  HANDLE holder = CreateFileW(ini.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  const ProtectionSettings s(false);
  CloseHandle(holder);
  EXPECT_FALSE(Blocked(s, L"fromini"));
  EXPECT_TRUE(Blocked(s, L"fromregistry"));
  EXPECT_TRUE(Blocked(s, L"menushell"));
  EXPECT_EQ(s.systemDllNames.size(), 2u);
}

TEST_F(UnreadableSources, IniThatIsAFolderIsSkipped) {
  ASSERT_TRUE(MakeDirectories(dir / L"qorn.ini"));
  const ProtectionSettings s(false);
  EXPECT_EQ(s.blockedNames.size(), 2u);  // menushell, fromregistry
  EXPECT_TRUE(Blocked(s, L"fromregistry"));
  EXPECT_TRUE(s.blockedVersionPatterns.empty());
}

class UnreadablePlugins : public UnreadableSources {
 protected:
  std::wstring Plugin(const std::wstring& fileName) {
    const std::wstring path = dir / fileName;
    EXPECT_TRUE(CopyFileTo(BinFile(L"pluginhost_plain_plugin.dll"), path));
    return path;
  }
  void Register(const std::wstring& subkey, const std::wstring& path) {
    const std::vector<unsigned char> stored = EncodePluginRecord(FileChecksum(path), path);
    ASSERT_TRUE(reg::SetRaw(kGroup + L"\\" + subkey, L"pat", REG_BINARY, stored.data(),
                            static_cast<DWORD>(stored.size())));
  }
  static bool Listed(const std::wstring& path) {
    const HMODULE module = GetModuleHandleW(path.c_str());
    if (module == nullptr) return false;
    for (HMODULE listed : CopyLoadedPluginList()) {
      if (listed == module) return true;
    }
    return false;
  }
};

TEST_F(UnreadablePlugins, DeniedPluginSubkeyIsPassedOverAndTheNextLoads) {
  const std::wstring first = Plugin(L"denied_first.dll");
  const std::wstring second = Plugin(L"readable_second.dll");
  Register(L"a", first);
  Register(L"b", second);
  Deny(kGroup + L"\\a");
  LoadPluginGroup(L"sorvanex");
  EXPECT_FALSE(Listed(first));
  EXPECT_TRUE(Listed(second));
}

TEST_F(UnreadablePlugins, DeniedGroupKeyLoadsNothing) {
  const std::wstring only = Plugin(L"in_denied_group.dll");
  Register(L"a", only);
  Deny(kGroup);
  LoadPluginGroup(L"sorvanex");
  EXPECT_EQ(GetModuleHandleW(only.c_str()), nullptr);
}

// The loader entry diverted in this process, so that the file goes away
// after its checksum was taken and right before the loader opens it.
using LoadLibraryWFn = HMODULE(WINAPI*)(LPCWSTR);
LoadLibraryWFn realLoadLibraryW = nullptr;
std::wstring vanishing;
bool vanishingLoadAsked = false;

HMODULE WINAPI DeletingLoadLibraryW(LPCWSTR name) {
  if (name && CompareStringOrdinal(name, -1, vanishing.c_str(), -1, TRUE) == CSTR_EQUAL) {
    vanishingLoadAsked = true;
    DeleteFileW(vanishing.c_str());
  }
  return realLoadLibraryW(name);
}

bool Divert(bool attach) {
  DetourTransactionBegin();
  DetourUpdateThread(GetCurrentThread());
  PVOID* variable = reinterpret_cast<PVOID*>(&realLoadLibraryW);
  PVOID body = reinterpret_cast<PVOID>(&DeletingLoadLibraryW);
  const LONG step = attach ? DetourAttach(variable, body) : DetourDetach(variable, body);
  return DetourTransactionCommit() == NO_ERROR && step == NO_ERROR;
}

TEST_F(UnreadablePlugins, FileThatVanishesBeforeItsLoadFailsAloneAndTheNextLoads) {
  vanishing = Plugin(L"vanishing_first.dll");
  const std::wstring second = Plugin(L"staying_second.dll");
  Register(L"a", vanishing);
  Register(L"b", second);
  realLoadLibraryW = reinterpret_cast<LoadLibraryWFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "LoadLibraryW")));
  ASSERT_TRUE(Divert(true));
  LoadPluginGroup(L"sorvanex");
  ASSERT_TRUE(Divert(false));
  EXPECT_TRUE(vanishingLoadAsked) << "the checksum did not pass, so no load was tried";
  EXPECT_EQ(GetFileAttributesW(vanishing.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_FALSE(Listed(vanishing));
  EXPECT_TRUE(Listed(second));
}

}  // namespace
