// After qorn.dll's process detach its diversions stay in place but pass every
// request on: a DLL that loads a blocked name while the process ends gets it
// once qorn.dll has been detached, and is refused while qorn.dll is still
// attached. Detach runs in the reverse order of initialisation, so the order
// of the two loads picks the case.
#include <gtest/gtest.h>

#include <string>

#include "support/host_process.h"
#include "support/registry_fixture.h"
#include "support/temp_dir.h"

namespace {

class ProcessDetach : public SuiteRegistryTest {
 protected:
  std::string LoadAtExit(const std::wstring& actions) {
    TempDir dir;
    const std::wstring exe = PlaceHost(dir.path(), L"detachhost.exe");
    EXPECT_TRUE(CopyFileTo(BinFile(L"detach_probe.dll"), dir / L"detach_probe.dll"));
    EXPECT_TRUE(CopyFileTo(BinFile(L"lf_no_version.dll"), dir / L"menushell.dll"));
    const std::wstring log = dir / L"detach.log";
    // "DIR" in the actions stands for the case's folder.
    std::wstring text = actions;
    for (size_t at; (at = text.find(L"DIR")) != std::wstring::npos;) text.replace(at, 3, dir.path());
    HostOptions options = WithActions(text);
    options.environment.emplace_back(L"QORN_DETACH_LOAD", dir / L"menushell.dll");
    options.environment.emplace_back(L"QORN_DETACH_LOG", log);
    const HostResult run = RunHost(exe, Quoted(exe), options);
    EXPECT_TRUE(run.started);
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    HANDLE file = CreateFileW(log.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "<no log>";
    char buffer[64] = {};
    DWORD read = 0;
    ReadFile(file, buffer, sizeof buffer - 1, &read, nullptr);
    CloseHandle(file);
    return std::string(buffer, read);
  }
};

TEST_F(ProcessDetach, BlockedNameLoadsOnlyAfterTheModulesDetach) {
  // Initialised before qorn.dll, so detached after it: the filter passes.
  EXPECT_EQ(LoadAtExit(L"loadw,DIR\\detach_probe.dll|loadqorn"), "loaded\n");
  // Initialised after qorn.dll, so detached before it: still refused.
  EXPECT_EQ(LoadAtExit(L"loadqorn|loadw,DIR\\detach_probe.dll"), "null\n");
}

}  // namespace
