/*
 * Reads the file version of DLLs built for the tests and compares it as text; a missing file and a
 * file without a version resource both give empty text. Around the queries it checks the mark that
 * a thread carries while it reads a version, which must be gone once the outermost query ends.
 */
#include "loadfilter/file_version.h"
#include "loadfilter/version_query_mark.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/host_process.h"
#include "support/temp_dir.h"

namespace {

struct VersionCase {
  const char* why;
  const wchar_t* dll;  // in the build's bin folder; null: a file that does not exist
  const wchar_t* expected;
};

const VersionCase kCases[] = {
    {"file version, not the product version", L"lf_version_1234.dll", L"1.2.3.4"},
    {"another file version", L"lf_version_1235.dll", L"1.2.3.5"},
    {"parts printed whole and unsigned", L"lf_version_large.dll", L"65535.0.10.65534"},
    {"no version resource", L"lf_no_version.dll", L""},
    {"missing file", nullptr, L""},
};

TEST(GetFileVersionText, ReadsTheFileVersionOrNothing) {
  for (const VersionCase& c : kCases) {
    SCOPED_TRACE(c.why);
    const std::wstring path = c.dll ? BinFile(c.dll) : BinFile(L"lf_does_not_exist.dll");
    EXPECT_EQ(GetFileVersionText(path.c_str()), c.expected);
    EXPECT_FALSE(VersionQueryOnThisThread()) << "mark left set";
  }
}

TEST(GetFileVersionText, BareNameIsFoundByTheVersionFunctionsOwnSearch) {
  TempDir dir;
  ASSERT_TRUE(CopyFileTo(BinFile(L"lf_version_1235.dll"), dir / L"bare.dll"));
  wchar_t previous[MAX_PATH] = {};
  GetCurrentDirectoryW(MAX_PATH, previous);
  ASSERT_TRUE(SetCurrentDirectoryW(dir.path().c_str()));
  const std::wstring version = GetFileVersionText(L"bare.dll");
  // The current directory belongs to the whole process, so it is put back before the result is
  // checked and before the temporary folder, which cannot be removed while it is current, goes
  // away.
  SetCurrentDirectoryW(previous);
  EXPECT_EQ(version, L"1.2.3.5");
}

TEST(GetFileVersionText, BindsTheSystemDirectorysVersionLibrary) {
  // This query comes first because GetModuleHandleW finds only a library that is already loaded.
  ASSERT_EQ(GetFileVersionText(BinFile(L"lf_version_1234.dll").c_str()), L"1.2.3.4");
  const HMODULE library = GetModuleHandleW(L"version.dll");
  ASSERT_NE(library, nullptr);
  wchar_t loaded[MAX_PATH] = {};
  GetModuleFileNameW(library, loaded, MAX_PATH);
  wchar_t expected[MAX_PATH] = {};
  GetSystemDirectoryW(expected, MAX_PATH);
  wcscat_s(expected, L"\\version.dll");
  EXPECT_EQ(_wcsicmp(loaded, expected), 0) << Utf8(loaded);
}

// A query marks its own thread for as long as it runs, and only that
// thread: a watcher thread never sees a mark of its own, and the querying
// thread's mark is gone when each query ends, nested marks included.
TEST(GetFileVersionText, TheMarkIsTheQueryingThreadsOwn) {
  PrepareVersionQueryMarks();
  std::atomic<bool> seen{false};
  std::atomic<bool> stop{false};
  std::thread watcher([&] {
    while (!stop.load()) {
      if (VersionQueryOnThisThread()) seen.store(true);
    }
  });
  const std::wstring path = BinFile(L"lf_version_1234.dll");
  // The many rounds give the watcher time to look while a query is running.
  for (int i = 0; i < 2000; ++i) {
    EXPECT_EQ(GetFileVersionText(path.c_str()), L"1.2.3.4");
    EXPECT_FALSE(VersionQueryOnThisThread());
  }
  {
    // A plain flag cleared by the inner query would lose the outer mark here.
    const VersionQueryMark outer;
    EXPECT_EQ(GetFileVersionText(path.c_str()), L"1.2.3.4");
    EXPECT_TRUE(VersionQueryOnThisThread()) << "the inner query ended, the outer still runs";
  }
  EXPECT_FALSE(VersionQueryOnThisThread());
  // The checks above do not leave the function on failure, so the watcher is stopped and joined;
  // destroying a joinable std::thread ends the process.
  stop.store(true);
  watcher.join();
  EXPECT_FALSE(seen.load()) << "another thread saw itself marked";
}

}  // namespace
