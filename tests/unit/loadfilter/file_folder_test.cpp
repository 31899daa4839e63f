/*
 * Checks how a path is split at its last separator into folder and file part, and whether a path
 * names a file directly inside a given folder.
 */
#include "loadfilter/file_folder.h"

#include <gtest/gtest.h>

namespace {

// The separator belongs to neither part. A bare name and a name right under the root both give an
// empty folder, so that result does not tell them apart.
TEST(FileFolder, FolderAndFilePart) {
  const struct {
    const wchar_t* path;
    const wchar_t* folder;
    const wchar_t* file;
  } cases[] = {
      {L"\\Device\\HarddiskVolume3\\Windows\\System32\\shcore.dll",
       L"\\Device\\HarddiskVolume3\\Windows\\System32", L"shcore.dll"},
      {L"\\??\\C:/windows/system32/shcore.dll", L"\\??\\C:/windows/system32", L"shcore.dll"},
      {L"shcore.dll", L"", L"shcore.dll"},
      {L"\\shcore.dll", L"", L"shcore.dll"},
      {L"C:\\x\\", L"C:\\x", L""},
      {L"", L"", L""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FolderOf(c.path), c.folder);
    EXPECT_EQ(FilePartOf(c.path), c.file);
  }
}

TEST(FileFolder, LiesDirectlyInComparesTheWholeFolder) {
  // Letter case and slash direction do not count, but the whole folder does: i386-windowsx begins
  // with the same text and is still another folder.
  const wchar_t* folder = L"\\??\\unix\\usr\\lib\\wine\\i386-windows";
  const struct {
    const wchar_t* path;
    bool in;
  } cases[] = {
      {L"\\??\\unix\\usr\\lib\\wine\\i386-windows\\shcore.dll", true},
      {L"\\??\\UNIX\\usr\\LIB\\wine\\I386-windows\\SHCORE.DLL", true},
      {L"\\??\\unix/usr/lib/wine/i386-windows/shcore.dll", true},
      {L"\\??\\unix\\usr\\lib\\wine\\i386-windows\\sub\\shcore.dll", false},
      {L"\\??\\unix\\usr\\lib\\wine\\shcore.dll", false},
      {L"\\??\\unix\\usr\\lib\\wine\\i386-windowsx\\shcore.dll", false},
      {L"\\??\\unix\\usr\\lib\\wine\\i386-windows\\", false},
      {L"shcore.dll", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LiesDirectlyIn(c.path, folder), c.in) << c.path;
  // The folder of this path is itself empty, so comparing the two folders alone would answer true.
  EXPECT_FALSE(LiesDirectlyIn(L"\\shcore.dll", L"")) << "no folder holds nothing";
}

}  // namespace
