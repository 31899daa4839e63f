#pragma once
// Starting a host process the way a case needs it: under a chosen executable
// file name, with a chosen command line and environment, observed from
// outside (exit code, stdout, debugger-channel strings).
#include <windows.h>

#include <string>
#include <utility>
#include <vector>

// The folder that holds the build's programs and qorn.dll (beside the test).
std::wstring BinDir();
// BinDir() + "\" + name
std::wstring BinFile(const std::wstring& name);
// The same file of the other architecture's build, as ./dev lays the two out:
// build\x64\bin beside the 32-bit build's build\bin.
std::wstring OtherArchitectureBinFile(const std::wstring& name);

// Copies the build's program `sourceExe` into `folder` as `exeName`, with
// qorn.dll beside it (unless withModule is false). Returns the new path.
std::wstring PlaceHost(const std::wstring& folder, const std::wstring& exeName,
                       const std::wstring& sourceExe = L"probe_host.exe", bool withModule = true);

// "\"" + path + "\""
std::wstring Quoted(const std::wstring& path);

struct HostOptions {
  // Extra environment variables for the child (added to this process's).
  std::vector<std::pair<std::wstring, std::wstring>> environment;
  // Run as a debuggee to collect OutputDebugString text. Off for cases that
  // need the unhandled-exception filter to run (a debugger suppresses it).
  bool collectDebugStrings = true;
  DWORD timeoutMs = 60000;
  std::wstring workingDirectory;  // empty: the executable's folder
};

struct HostResult {
  bool started = false;
  bool timedOut = false;
  DWORD exitCode = 0;
  std::string output;                     // stdout and stderr, CR removed
  std::vector<std::string> debugStrings;  // each OutputDebugString call, as sent
  // Lines of `output` that begin with `prefix`, prefix removed.
  std::vector<std::string> Lines(const std::string& prefix) const;
  // The first such line, or "<missing>".
  std::string Line(const std::string& prefix) const;
};

// Runs `exePath` with the full `commandLine` (which must start with the
// program name as the case wants it) and waits for it to end.
HostResult RunHost(const std::wstring& exePath, const std::wstring& commandLine,
                   const HostOptions& options = {});

// Convenience: the probe host's action list (see tests/hosts/probe_host.cpp).
HostOptions WithActions(const std::wstring& actions, HostOptions options = {});
