// The qorn-plugins tool, run under Wine like a user would, and the host
// reading what it wrote.
#include <gtest/gtest.h>

#include <cstdio>

#include "pluginhost/file_checksum.h"
#include "tamsk_fixture.h"

namespace {

// Zero-padded to eight upper-case digits to match the tool's output character for character: 0x61
// becomes "0x00000061". That is ten characters and a NUL, so the 16-byte buffer has room to spare.
std::string Hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
  return text;
}

// Runs the tool as a child process and judges it by exit code and printed text. The arguments are
// appended straight after the quoted path, so a non-empty string must begin with its own blank.
class PluginsTool : public TamskTest {
 protected:
  // The tool of this build, or with otherBuild the other architecture's.
  static HostResult Tool(const std::wstring& arguments, bool otherBuild = false) {
    const std::wstring exe = otherBuild ? OtherArchitectureBinFile(L"qorn-plugins.exe")
                                        : BinFile(L"qorn-plugins.exe");
    HostOptions options;
    options.collectDebugStrings = false;
    HostResult run = RunHost(exe, Quoted(exe) + arguments, options);
    // EXPECT rather than ASSERT, because ASSERT_* needs a function that returns void. A tool that
    // did not start is reported here and the caller still goes on with the result.
    EXPECT_TRUE(run.started);
    return run;
  }
  // The list line of one plug-in, name and its tab removed.
  static std::string Listed(const std::string& name) {
    // A new list run on each call, so the line reflects the registry and the file as they are now.
    // What is left after the name is four tab-separated columns: path, recorded checksum, the
    // file's present checksum and the verdict.
    const HostResult run = Tool(L" list");
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    return run.Line(name + "\t");
  }
};

TEST_F(PluginsTool, AddListRemoveRoundTrip) {
  const std::wstring alpha = PlaceFile(L"alpha.dll");
  const std::string sum = Hex(FileChecksum(alpha));
  HostResult run = Tool(L" add alpha " + Quoted(alpha));
  EXPECT_EQ(run.exitCode, 0u) << run.output;
  EXPECT_EQ(run.Line("added "), "alpha: " + Utf8(alpha) + " (checksum " + sum + ")");
  EXPECT_EQ(Listed("alpha"), Utf8(alpha) + "\t" + sum + "\t" + sum + "\tok");

  // The same name again is no error: the record is overwritten, and the tool says "replaced" where
  // the first run said "added".
  run = Tool(L" add alpha " + Quoted(alpha));
  EXPECT_EQ(run.exitCode, 0u) << run.output;
  EXPECT_EQ(run.Line("replaced "), "alpha: " + Utf8(alpha) + " (checksum " + sum + ")");

  run = Tool(L" remove alpha");
  EXPECT_EQ(run.exitCode, 0u) << run.output;
  EXPECT_EQ(run.Line("removed "), "alpha");
  run = Tool(L" list");
  EXPECT_EQ(run.exitCode, 0u);
  // alpha was the only record, so the whole output is compared, not just one line. An empty list
  // still exits with 0.
  EXPECT_EQ(run.output, "no plug-ins registered\n");

  // A well-formed command that cannot be carried out exits with 1; 2 is kept for wrong usage, see
  // BadArgumentsGiveUsageAndExitCode2.
  run = Tool(L" remove alpha");
  EXPECT_EQ(run.exitCode, 1u);
  EXPECT_EQ(run.Line("qorn-plugins: "), "no plug-in named alpha");
}

TEST_F(PluginsTool, RelativePathIsRecordedInFull) {
  PlaceFile(L"alpha.dll");
  const std::wstring exe = BinFile(L"qorn-plugins.exe");
  HostOptions options;
  options.collectDebugStrings = false;
  // Tool() sets no working directory, so this case calls RunHost itself. The bare "alpha.dll" can
  // then only be completed from the case's own folder.
  options.workingDirectory = dir.path();
  const HostResult run = RunHost(exe, Quoted(exe) + L" add alpha alpha.dll", options);
  EXPECT_EQ(run.exitCode, 0u) << run.output;
  // The tab is part of the comparison, so the recorded path must end exactly there; a longer path
  // with the same beginning would fail.
  EXPECT_EQ(Listed("alpha").substr(0, Utf8(dir / L"alpha.dll").size() + 1),
            Utf8(dir / L"alpha.dll") + "\t");
}

TEST_F(PluginsTool, RecordTheToolWroteIsLoadedByTheHost) {
  // Opens the host's gates; without it the host would not get as far as reading records, whatever
  // the tool wrote.
  Qualify();
  const std::wstring alpha = PlaceFile(L"alpha.dll");
  ASSERT_EQ(Tool(L" add alpha " + Quoted(alpha)).exitCode, 0u);
  const HostResult run = Start(L"loadqorn|term,5");
  EXPECT_EQ(TamskMessages(run),
            (std::vector<std::string>{"Tamsk not exist crash flag \r\n", LoadOk(alpha)}));
  EXPECT_EQ(TermLog(), "alpha:5\n");
}

// Both builds of the tool write the user's registry, which 32-bit and 64-bit
// processes share: a record either wrote is the host's to load.
TEST_F(PluginsTool, RecordTheOtherArchitecturesToolWroteIsLoadedByTheHost) {
  // Checked first so that an absent build fails with a hint on how to make it, not with a process
  // that did not start.
  ASSERT_NE(GetFileAttributesW(OtherArchitectureBinFile(L"qorn-plugins.exe").c_str()),
            INVALID_FILE_ATTRIBUTES)
      << "the other architecture's build is missing (./dev build makes both)";
  Qualify();
  const std::wstring alpha = PlaceFile(L"alpha.dll");
  ASSERT_EQ(Tool(L" add alpha " + Quoted(alpha), true).exitCode, 0u);
  // Written by the other architecture's tool but listed by this one, so the record has to read the
  // same across the two builds before the host is tried.
  EXPECT_EQ(Listed("alpha"), Utf8(alpha) + "\t" + Hex(FileChecksum(alpha)) + "\t" +
                                 Hex(FileChecksum(alpha)) + "\tok");
  const HostResult run = Start(L"loadqorn|term,5");
  EXPECT_EQ(TamskMessages(run),
            (std::vector<std::string>{"Tamsk not exist crash flag \r\n", LoadOk(alpha)}));
  EXPECT_EQ(TermLog(), "alpha:5\n");
}

TEST_F(PluginsTool, FileChangedAfterAddIsAMismatchAndRefused) {
  Qualify();
  const std::wstring alpha = PlaceFile(L"alpha.dll");
  ASSERT_EQ(Tool(L" add alpha " + Quoted(alpha)).exitCode, 0u);
  const std::string before = Hex(FileChecksum(alpha));
  // FILE_APPEND_DATA without FILE_WRITE_DATA makes the write land at the end, so the DLL's own
  // bytes stay as they were. The share mode of 0 keeps others out, so the handle must be closed
  // before FileChecksum reads the file again.
  HANDLE file = CreateFileW(alpha.c_str(), FILE_APPEND_DATA, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(file, "XXXX", 4, &written, nullptr);
  CloseHandle(file);
  const std::string after = Hex(FileChecksum(alpha));
  // The premise of the case: if the four extra bytes left the sum unchanged, neither the mismatch
  // nor the refusal could be expected.
  ASSERT_NE(before, after);

  // The recorded sum comes first and the present one second; swapped columns would fail here,
  // while an "ok" line could not show it.
  EXPECT_EQ(Listed("alpha"), Utf8(alpha) + "\t" + before + "\t" + after + "\tmismatch");
  EXPECT_EQ(TamskMessages(Start()),
            (std::vector<std::string>{"Tamsk not exist crash flag \r\n", ChecksumError(alpha)}));
}

TEST_F(PluginsTool, ListVerdicts) {
  const std::wstring gone = PlaceFile(L"gone.dll");
  ASSERT_EQ(Tool(L" add gone " + Quoted(gone)).exitCode, 0u);
  const std::string sum = Hex(FileChecksum(gone));
  // Deleted only after the add, since the tool refuses to add a missing file. The record keeps its
  // path and sum, and the present checksum is listed as "-".
  DeleteFileW(gone.c_str());
  const unsigned char four[4] = {1, 2, 3, 4};
  // Written past the tool, which would not produce such records: one value has no bytes beyond the
  // first four, the other is a string instead of binary. Neither yields a path, so three columns
  // are "-".
  reg::SetRaw(kGroupKey + L"\\short", L"pat", REG_BINARY, four, 4);
  reg::SetString(kGroupKey + L"\\text", L"pat", L"C:\\x.dll");

  EXPECT_EQ(Listed("gone"), Utf8(gone) + "\t" + sum + "\t-\tmissing file");
  EXPECT_EQ(Listed("short"), "-\t-\t-\tmalformed record");
  EXPECT_EQ(Listed("text"), "-\t-\t-\tmalformed record");
}

TEST_F(PluginsTool, FilesTheHostWouldNeverLoadAreRefused) {
  const struct {
    const char* why;
    std::wstring path;
    const char* problem;
  } cases[] = {
      {"missing file", dir / L"missing.dll", "no such file: "},
      {"three-byte file", WriteBytes(L"tiny.dll", "abc"), "checksum of "},
      {"folder", dir.path(), "a folder, not a DLL: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const HostResult run = Tool(L" add p " + Quoted(c.path));
    EXPECT_EQ(run.exitCode, 1u);
    // rfind with position 0 is a starts-with test; the path that follows the problem text is not
    // compared.
    EXPECT_EQ(run.Line("qorn-plugins: ").rfind(c.problem, 0), 0u) << run.output;
    // A refusal must come before anything is written: not even an empty subkey may be left behind.
    EXPECT_FALSE(reg::KeyExists(kGroupKey + L"\\p"));
  }
}

// Too few words, too many, an unknown command and a name with a backslash, which in the registry
// separates keys and so cannot be part of one subkey's name.
TEST_F(PluginsTool, BadArgumentsGiveUsageAndExitCode2) {
  const std::wstring alpha = Quoted(PlaceFile(L"alpha.dll"));
  const std::wstring cases[] = {
      L"",
      L" frob",
      L" add",
      L" add alpha",
      L" add alpha " + alpha + L" extra",
      L" add a\\b " + alpha,
      L" list extra",
      L" remove",
      L" remove a b",
  };
  for (const std::wstring& arguments : cases) {
    SCOPED_TRACE(Utf8(arguments));
    const HostResult run = Tool(arguments);
    EXPECT_EQ(run.exitCode, 2u);
    EXPECT_NE(run.output.find("usage: qorn-plugins add NAME DLLPATH"), std::string::npos)
        << run.output;
  }
  // One check after the loop covers all the cases: an add that slipped through would have created
  // the group key above its record.
  EXPECT_FALSE(reg::KeyExists(kGroupKey));
}

}  // namespace
