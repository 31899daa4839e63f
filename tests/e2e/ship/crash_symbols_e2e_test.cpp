// The shipped module's symbols, end to end: a plug-in whose onTamskTerm
// faults crashes the word processor inside qorn.dll's onTamskTerm, which
// forwards the call. Wine's crash handler (the AeDebug debugger, winedbg
// --auto) prints the backtrace to the crashing process's console; with
// qorn.pdb beside qorn.dll that backtrace names our forwarding function and
// its source file, found through the DLL's CodeView record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tamsk_fixture.h"

namespace {

class CrashSymbols : public TamskTest {};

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

  // Not a debuggee: the crash must reach the unhandled-exception path and
  // start Wine's crash handler, which writes to our pipe.
  HostOptions options = WithActions(L"loadqorn|term,0");
  options.collectDebugStrings = false;
  options.timeoutMs = 120000;
  const HostResult run = RunHost(exe, Quoted(exe) + L" /sorvane ", options);
  ASSERT_TRUE(run.started);
  ASSERT_FALSE(run.timedOut) << run.output;
  EXPECT_EQ(run.Line("loadqorn: "), "ok");
  EXPECT_EQ(run.Line("term: "), "<missing>") << "the call never returns";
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
