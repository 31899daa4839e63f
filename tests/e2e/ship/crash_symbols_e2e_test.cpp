// The shipped module's symbols, end to end: a plug-in whose onTamskTerm
// faults crashes the word processor inside qorn.dll's onTamskTerm, which
// forwards the call. Wine's crash handler (the AeDebug debugger, winedbg
// --auto) prints the backtrace to the crashing process's console; with
// qorn.pdb beside qorn.dll that backtrace names our forwarding function and
// its source file, found through the DLL's CodeView record.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "tamsk_fixture.h"

namespace {

class CrashSymbols : public TamskTest {};

struct CrashRun {
  bool started = false;
  bool timedOut = false;
  DWORD exitCode = 0;
  std::string output;  // the host's and the crash handler's, CR removed
};

// Starts the host, not as a debuggee (the crash must reach the unhandled-
// exception path and start Wine's crash handler), with its output and the
// handler's in a file rather than a pipe: a process that inherits the handle
// on the way and outlives the case would keep a pipe from ever ending (seen
// under load with the 64-bit handler).
CrashRun RunToCrash(const std::wstring& exe, const std::wstring& commandLine,
                    const std::wstring& outputPath) {
  CrashRun run;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out = CreateFileW(outputPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return run;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out;
  startup.hStdError = out;
  std::wstring mutableCommandLine = commandLine;
  const std::wstring folder = exe.substr(0, exe.rfind(L'\\'));
  PROCESS_INFORMATION process{};
  run.started = CreateProcessW(exe.c_str(), mutableCommandLine.data(), nullptr, nullptr, TRUE, 0,
                               nullptr, folder.c_str(), &startup, &process);
  CloseHandle(out);
  if (!run.started) return run;
  if (WaitForSingleObject(process.hProcess, 90000) != WAIT_OBJECT_0) {
    run.timedOut = true;
    TerminateProcess(process.hProcess, 0xDEAD);
    WaitForSingleObject(process.hProcess, 10000);
  }
  GetExitCodeProcess(process.hProcess, &run.exitCode);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  // The handler ends the process once its report is written; it may still be
  // flushing the last lines.
  for (int i = 0; i < 100; ++i) {
    run.output.clear();
    HANDLE in = CreateFileW(outputPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (in == INVALID_HANDLE_VALUE) break;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(in, buffer, sizeof buffer, &got, nullptr) && got > 0) {
      for (DWORD j = 0; j < got; ++j) {
        if (buffer[j] != '\r') run.output.push_back(buffer[j]);
      }
    }
    CloseHandle(in);
    if (run.output.find("\nModules:") != std::string::npos) break;
    Sleep(100);
  }
  return run;
}

// The host's output lines that begin with `prefix`, prefix removed.
std::vector<std::string> Lines(const std::string& output, const std::string& prefix) {
  HostResult result;
  result.output = output;
  return result.Lines(prefix);
}

// The backtrace lines of winedbg's report ("=>0 0x... name+0x.. [file:line] in
// module (...)" and the like).
std::vector<std::string> BacktraceFrames(const std::string& output) {
  std::vector<std::string> frames;
  size_t start = output.find("Backtrace:");
  if (start == std::string::npos) return frames;
  while ((start = output.find('\n', start)) != std::string::npos) {
    ++start;
    const size_t end = output.find('\n', start);
    const std::string line = output.substr(start, end - start);
    const size_t first = line.find_first_not_of(" =>");
    if (first == std::string::npos || line[first] < '0' || line[first] > '9') break;
    frames.push_back(line);
    if (end == std::string::npos) break;
  }
  return frames;
}

TEST_F(CrashSymbols, FaultingPluginBacktraceNamesTheForwardingFunctionAndItsSource) {
  Qualify();
  RegisterGood(L"crashy", PlaceFile(L"crashy.dll", L"ship_faulting_plugin.dll"));
  const std::wstring exe = PlaceHost(dir.path(), L"dovra.exe", L"pluginhost_host.exe");
  ASSERT_TRUE(CopyFileTo(BinFile(L"qorn.pdb"), dir / L"qorn.pdb"));

  SetEnvironmentVariableW(L"QORN_HOST_ACTIONS", L"loadqorn|term,0");
  SetEnvironmentVariableW(L"QORN_PLUGIN_LOG", TermLogPath().c_str());
  const CrashRun run = RunToCrash(exe, Quoted(exe) + L" /sorvane ", dir / L"crash.txt");
  SetEnvironmentVariableW(L"QORN_HOST_ACTIONS", nullptr);
  SetEnvironmentVariableW(L"QORN_PLUGIN_LOG", nullptr);
  ASSERT_TRUE(run.started);
  ASSERT_FALSE(run.timedOut) << run.output;
  EXPECT_EQ(Lines(run.output, "loadqorn: "), std::vector<std::string>{"ok"});
  EXPECT_TRUE(Lines(run.output, "term: ").empty()) << "the call never returns";
  EXPECT_NE(run.exitCode, 0u);

  const std::vector<std::string> frames = BacktraceFrames(run.output);
  ASSERT_FALSE(frames.empty()) << run.output;
  bool named = false;
  for (const std::string& frame : frames) {
    if (frame.find("onTamskTerm") != std::string::npos &&
        frame.find("plugin_shutdown.cpp:") != std::string::npos &&
        frame.find(" in qorn ") != std::string::npos) {
      named = true;
    }
  }
  EXPECT_TRUE(named) << run.output;
}

}  // namespace
