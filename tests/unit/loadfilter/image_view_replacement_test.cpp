// The image-mapping replacement itself, its real entry the system's
// NtMapViewOfSection of this (undiverted) test process: real sections of
// real files, decided by the process's own settings, which is why the cases
// run apart from those that write the registry.
#include "loadfilter/image_view_filter.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "frame/interceptions.h"
#include "loadfilter/version_query_mark.h"
#include "support/host_process.h"
#include "support/temp_dir.h"

namespace {

using MapFn = NtMapViewOfSectionFn;
using UnmapFn = LONG(NTAPI*)(HANDLE, PVOID);

// The pseudo handle for the calling process, the value GetCurrentProcess returns; it needs no
// closing.
const HANDLE kSelf = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));

// The replacement is called directly, so the fixture supplies what it relies on: the real entry to
// call, the prepared filter and marks, and the attached flag. TearDown puts the flag back, as it
// is shared by the whole process, and closes the handles.
class ImageViewReplacement : public ::testing::Test {
 protected:
  void SetUp() override {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    realNtMapViewOfSection =
        reinterpret_cast<MapFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtMapViewOfSection")));
    unmap = reinterpret_cast<UnmapFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtUnmapViewOfSection")));
    ASSERT_TRUE(PrepareImageViewFilter());
    PrepareVersionQueryMarks();
    wasAttached = processAttached.exchange(true);
  }
  void TearDown() override {
    processAttached.store(wasAttached);
    for (HANDLE h : handles) CloseHandle(h);
  }

  // A section of `file`: an image section, or a data section.
  HANDLE Section(const std::wstring& file, bool image) {
    const HANDLE f = CreateFileW(BinFile(file).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(f, INVALID_HANDLE_VALUE);
    handles.push_back(f);
    const HANDLE s = CreateFileMappingW(f, nullptr, PAGE_READONLY | (image ? SEC_IMAGE : 0), 0, 0,
                                        nullptr);
    EXPECT_NE(s, nullptr);
    handles.push_back(s);
    return s;
  }

  // The replacement's status; `base` is the view, unmapped again by the case.
  LONG Map(HANDLE section, PVOID& base, HANDLE process = kSelf) {
    base = nullptr;
    SIZE_T size = 0;
    // A null base lets the system choose the address and a zero size maps the whole section; the 1
    // is ViewShare.
    return ImageFilterNtMapViewOfSection(section, process, &base, 0, 0, nullptr, &size, 1, 0,
                                         PAGE_READONLY);
  }

  UnmapFn unmap = nullptr;
  using MappedFileNameFn = DWORD(WINAPI*)(HANDLE, LPVOID, LPWSTR, DWORD);
  MappedFileNameFn mappedFileName = reinterpret_cast<MappedFileNameFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "K32GetMappedFileNameW")));
  bool wasAttached = false;
  std::vector<HANDLE> handles;
};

TEST_F(ImageViewReplacement, ABlockedImageIsUnmappedAndRefused) {
  PVOID base = reinterpret_cast<PVOID>(1);
  EXPECT_EQ(Map(Section(L"menushell.dll", true), base), kImageRefusedStatus);
  EXPECT_EQ(base, nullptr);
  // Nothing of it is left mapped: no image of it is in the address space.
  ASSERT_NE(mappedFileName, nullptr);
  MEMORY_BASIC_INFORMATION info;
  // The walk goes region by region from address zero and ends when VirtualQuery fails past the
  // last user address.
  for (const char* at = nullptr; VirtualQuery(at, &info, sizeof info) == sizeof info;
       at = static_cast<const char*>(info.BaseAddress) + info.RegionSize) {
    // An image spans several regions; only the first starts at the allocation base, so each image
    // is looked up once.
    if (info.Type != MEM_IMAGE || info.AllocationBase != info.BaseAddress) continue;
    wchar_t name[MAX_PATH] = {};
    mappedFileName(GetCurrentProcess(), info.BaseAddress, name, MAX_PATH);
    // The name comes back as a device path, so the file name is searched for inside it.
    EXPECT_EQ(std::wstring(name).find(L"menushell.dll"), std::wstring::npos) << Utf8(name);
  }
}

TEST_F(ImageViewReplacement, DataViewsAndOrdinaryImagesAreMapped) {
  // The blocked file maps as data and an ordinary file maps as an image, so a refusal takes both a
  // blocked name and an image view.
  for (const auto& [file, image] : {std::pair{L"menushell.dll", false},
                                    std::pair{L"lf_no_version.dll", true}}) {
    SCOPED_TRACE(Utf8(file));
    PVOID base = nullptr;
    // Any status from zero up is a success, including the informational one for an image placed
    // away from its preferred base.
    EXPECT_GE(Map(Section(file, image), base), 0);
    ASSERT_NE(base, nullptr);
    EXPECT_GE(unmap(kSelf, base), 0);
  }
}

TEST_F(ImageViewReplacement, TheGatesPassABlockedImage) {
  const HANDLE section = Section(L"menushell.dll", true);
  PVOID base = nullptr;
  {
    // The mark lasts until the closing brace, so the next mapping depends on the attached flag
    // alone.
    const VersionQueryMark query;
    EXPECT_GE(Map(section, base), 0) << "while this thread reads a version";
  }
  ASSERT_NE(base, nullptr);
  unmap(kSelf, base);
  processAttached.store(false);
  EXPECT_GE(Map(section, base), 0) << "before the module is attached";
  processAttached.store(true);
  ASSERT_NE(base, nullptr);
  unmap(kSelf, base);
}

// A view mapped for another process is that process's concern: a blocked
// image maps there.
TEST_F(ImageViewReplacement, AViewForAnotherProcessIsMapped) {
  const std::wstring exe = BinFile(L"probe_host.exe");
  // CreateProcessW may write to its command line, so it gets a string of its own.
  std::wstring commandLine = Quoted(exe);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                             CREATE_SUSPENDED, nullptr, nullptr, &si, &pi));
  handles.push_back(pi.hThread);
  handles.push_back(pi.hProcess);
  PVOID base = nullptr;
  EXPECT_GE(Map(Section(L"menushell.dll", true), base, pi.hProcess), 0);
  EXPECT_NE(base, nullptr);
  // The base is an address in the other process, so it is not unmapped here; the view goes with
  // the process. Termination is asynchronous, hence the wait.
  TerminateProcess(pi.hProcess, 0);
  WaitForSingleObject(pi.hProcess, 10000);
}

// A null section makes the real call fail, and the caller must get that status, not the one for a
// refusal.
TEST_F(ImageViewReplacement, AFailedMappingKeepsItsStatus) {
  PVOID base = nullptr;
  SIZE_T size = 0;
  const LONG status = ImageFilterNtMapViewOfSection(nullptr, kSelf, &base, 0, 0, nullptr, &size, 1,
                                                    0, PAGE_READONLY);
  EXPECT_LT(status, 0);
  EXPECT_NE(status, kImageRefusedStatus);
}

// Another thread's version query leaves this thread's views decided.
TEST_F(ImageViewReplacement, AnotherThreadsVersionQueryLeavesTheStepInForce) {
  const HANDLE section = Section(L"menushell.dll", true);
  // Step 1 says the other thread's mark is set, step 2 lets that thread end, so the mapping in
  // between runs while the mark stands.
  std::atomic<int> step{0};
  std::thread querying([&] {
    const VersionQueryMark query;
    step.store(1);
    while (step.load() != 2) Sleep(1);
  });
  while (step.load() != 1) Sleep(1);
  PVOID base = reinterpret_cast<PVOID>(1);
  // These checks do not leave the function on failure; otherwise the other thread would never see
  // step 2 and never be joined.
  EXPECT_EQ(Map(section, base), kImageRefusedStatus);
  EXPECT_EQ(base, nullptr);
  step.store(2);
  querying.join();
}

}  // namespace
