// The module in a process of its own architecture, in the 64-bit prefix: the
// 32-bit module in a 32-bit process under WoW64 (its usual home on 64-bit
// Windows), the 64-bit module in a 64-bit process. Both see C:\windows\system32
// as the system directory; for a 32-bit process that folder is served from
// syswow64, so a protected system DLL the module loads from the system
// directory is the 32-bit copy.
#include <windows.h>

#include <gtest/gtest.h>

#include <cwctype>
#include <fstream>
#include <string>

#include "support/host_process.h"
#include "support/registry_fixture.h"
#include "support/temp_dir.h"

namespace {

#if defined(__aarch64__)
constexpr bool kUnderWow64 = false;
constexpr char kMachine[] = "arm64";
#elif defined(_WIN64)
constexpr bool kUnderWow64 = false;
constexpr char kMachine[] = "amd64";
#else
constexpr bool kUnderWow64 = true;
constexpr char kMachine[] = "i386";
#endif

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The machine field of a DLL file as this process reads it.
WORD FileMachine(const std::wstring& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  IMAGE_DOS_HEADER dos = {};
  if (!in.read(reinterpret_cast<char*>(&dos), sizeof dos)) return 0;
  IMAGE_FILE_HEADER header = {};
  in.seekg(dos.e_lfanew + sizeof(DWORD));
  if (!in.read(reinterpret_cast<char*>(&header), sizeof header)) return 0;
  return header.Machine;
}

class ProcessArchitecture : public SuiteRegistryTest {
 protected:
  TempDir dir;
};

TEST_F(ProcessArchitecture, TheModuleRunsInAProcessOfItsOwnArchitecture) {
  const std::wstring exe = PlaceHost(dir.path(), L"host.exe");
  ASSERT_TRUE(CopyFileTo(BinFile(L"lf_no_version.dll"), dir / L"shcore.dll"));
  const HostResult run = RunHost(
      exe, Quoted(exe),
      WithActions(L"platform|loadqorn|machine,qorn.dll|loadw," + (dir / L"shcore.dll") +
                  L"|machine,shcore.dll|machine,kernel32.dll|diverted"));
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.exitCode, 0u) << run.output;
  EXPECT_EQ(Lower(run.Line("platform: ")),
            std::string("wow64=") + (kUnderWow64 ? "1" : "0") + " sysdir=c:\\windows\\system32");
  EXPECT_EQ(run.Line("loadqorn: ").rfind("ok ", 0), 0u) << run.output;
  // The module is loaded and diverts every entry point in this process.
  EXPECT_EQ(run.Line("diverted: "), "11111111111");
  const auto machines = run.Lines("machine: ");
  ASSERT_EQ(machines.size(), 3u) << run.output;
  EXPECT_EQ(machines[0], kMachine) << "qorn.dll";
  // shcore asked for from another folder comes from the system directory, and
  // is the copy of this process's architecture.
  EXPECT_EQ(Lower(run.Line("loadw: ")), "ok c:\\windows\\system32\\shcore.dll");
  EXPECT_EQ(machines[1], kMachine) << "shcore.dll";
  EXPECT_EQ(machines[2], kMachine) << "kernel32.dll";
}

TEST_F(ProcessArchitecture, ThePrefixIs64BitAnd32BitSystemFilesComeFromSyswow64) {
  BOOL wow64 = FALSE;
  ASSERT_TRUE(IsWow64Process(GetCurrentProcess(), &wow64));
  EXPECT_EQ(wow64 != FALSE, kUnderWow64);
  wchar_t wowDir[MAX_PATH] = {};
  ASSERT_GT(GetSystemWow64DirectoryW(wowDir, MAX_PATH), 0u) << "a 64-bit prefix has syswow64";
  EXPECT_EQ(Lower(Utf8(wowDir)), "c:\\windows\\syswow64");
  // The file system32\shcore.dll names depends on who asks: a 32-bit process
  // is redirected to syswow64 unless it turns that off.
  PVOID redirection = nullptr;
  if (kUnderWow64) {
    ASSERT_TRUE(Wow64DisableWow64FsRedirection(&redirection));
  }
  const WORD system32 = FileMachine(L"C:\\windows\\system32\\shcore.dll");
  const WORD syswow64 = FileMachine(L"C:\\windows\\syswow64\\shcore.dll");
  if (kUnderWow64) Wow64RevertWow64FsRedirection(redirection);
  EXPECT_EQ(system32, IMAGE_FILE_MACHINE_AMD64);
  EXPECT_EQ(syswow64, IMAGE_FILE_MACHINE_I386);
  if (kUnderWow64) {
    EXPECT_EQ(FileMachine(L"C:\\windows\\system32\\shcore.dll"), IMAGE_FILE_MACHINE_I386)
        << "redirected to syswow64";
  }
}

}  // namespace
