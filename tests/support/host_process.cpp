/*
 * Runs a child program and gathers its output, its exit code and, on request, its debug strings.
 * PlaceHost and the path helpers settle which executable is used, WithActions adds a variable to
 * the options, and RunHost returns a HostResult that Lines and Line then search. While the child
 * runs, a second thread drains its output pipe and the calling thread waits, either in a debug
 * event loop or on the process handle.
 */
#include "support/host_process.h"

#include <cstring>
#include <map>
#include <thread>

#include "support/temp_dir.h"

std::wstring BinDir() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dir(path);
  dir.resize(dir.rfind(L'\\'));
  return dir;
}

std::wstring BinFile(const std::wstring& name) { return BinDir() + L"\\" + name; }

std::wstring OtherArchitectureBinFile(const std::wstring& name) {
  // The pointer size tells which build is running. From build\x64\bin, two steps up and into bin
  // gives build\bin; from build\bin, one step up and into x64\bin gives build\x64\bin.
  const std::wstring relative = sizeof(void*) == 8 ? L"\\..\\..\\bin\\" : L"\\..\\x64\\bin\\";
  const std::wstring path = BinDir() + relative + name;
  wchar_t full[MAX_PATH] = {};
  const DWORD units = GetFullPathNameW(path.c_str(), MAX_PATH, full, nullptr);
  // GetFullPathNameW returns 0 on failure and the needed size when the buffer is too small; both
  // cases fall back to the path with its dots.
  return units > 0 && units < MAX_PATH ? std::wstring(full) : path;
}

std::wstring PlaceHost(const std::wstring& folder, const std::wstring& exeName,
                       const std::wstring& sourceExe, bool withModule) {
  MakeDirectories(folder);
  const std::wstring target = folder + L"\\" + exeName;
  CopyFileTo(BinFile(sourceExe), target);
  if (withModule) CopyFileTo(BinFile(L"qorn.dll"), folder + L"\\qorn.dll");
  return target;
}

std::wstring Quoted(const std::wstring& path) { return L"\"" + path + L"\""; }

// A last line without a newline counts, and a final newline adds no empty line. With prefix "K=",
// the lines K=1, X and K=2 give "1" and "2".
std::vector<std::string> HostResult::Lines(const std::string& prefix) const {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    if (line.compare(0, prefix.size(), prefix) == 0) lines.push_back(line.substr(prefix.size()));
    start = end + 1;
  }
  return lines;
}

std::string HostResult::Line(const std::string& prefix) const {
  const auto lines = Lines(prefix);
  return lines.empty() ? std::string("<missing>") : lines.front();
}

HostOptions WithActions(const std::wstring& actions, HostOptions options) {
  // Appended last, so it wins over an earlier entry of the same name when BuildEnvironment assigns
  // them in order.
  options.environment.emplace_back(L"QORN_HOST_ACTIONS", actions);
  return options;
}

namespace {

// This process's environment with the overrides applied, as a sorted block.
std::wstring BuildEnvironment(const std::vector<std::pair<std::wstring, std::wstring>>& extra) {
  std::map<std::wstring, std::wstring> vars;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
    const std::wstring entry(p);
    // Searching from index 1 keeps the entries Windows names with a leading equals sign:
    // "=C:=C:\dir" splits into "=C:" and "C:\dir".
    const size_t eq = entry.find(L'=', 1);
    if (eq == std::wstring::npos) continue;
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  FreeEnvironmentStringsW(block);
  for (const auto& [name, value] : extra) vars[name] = value;
  std::wstring out;
  for (const auto& [name, value] : vars) {
    out += name + L"=" + value;
    out.push_back(L'\0');
  }
  // A second NUL ends the block: A=1 and B=2 become A=1, NUL, B=2, NUL, NUL.
  out.push_back(L'\0');
  return out;
}

#if defined(__aarch64__)
// Must run before ContinueDebugEvent, while the thread is stopped. An ARM64 instruction is 4 bytes
// long; the address check keeps a thread that is already past the breakpoint from skipping another
// one.
void StepOverBreakpoint(DWORD threadId, const void* at) {
  HANDLE thread = OpenThread(THREAD_GET_CONTEXT | THREAD_SET_CONTEXT, FALSE, threadId);
  if (thread == nullptr) return;
  CONTEXT context{};
  context.ContextFlags = CONTEXT_CONTROL;
  if (GetThreadContext(thread, &context) && context.Pc == reinterpret_cast<DWORD64>(at)) {
    context.Pc += 4;
    SetThreadContext(thread, &context);
  }
  CloseHandle(thread);
}
#endif

std::string ReadDebugString(HANDLE process, const OUTPUT_DEBUG_STRING_INFO& info) {
  const size_t units = info.nDebugStringLength;
  if (units == 0) return std::string();
  if (info.fUnicode) {
    std::wstring text(units, L'\0');
    SIZE_T read = 0;
    ReadProcessMemory(process, info.lpDebugStringData, text.data(), units * sizeof(wchar_t), &read);
    text.resize(read / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return Utf8(text);
  }
  std::string text(units, '\0');
  SIZE_T read = 0;
  ReadProcessMemory(process, info.lpDebugStringData, text.data(), units, &read);
  text.resize(read);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

}  // namespace

HostResult RunHost(const std::wstring& exePath, const std::wstring& commandLine,
                   const HostOptions& options) {
  HostResult result;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  // A failure here or in CreateProcessW leaves started false and exitCode 0, so exitCode means
  // something only when started is true.
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return result;
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = writeEnd;
  startup.hStdError = writeEnd;

  std::wstring environment = BuildEnvironment(options.environment);
  // CreateProcessW may write to the command line buffer, so it gets a copy.
  std::wstring mutableCommandLine = commandLine;
  std::wstring workDir = options.workingDirectory;
  if (workDir.empty()) workDir = exePath.substr(0, exePath.rfind(L'\\'));
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  if (options.collectDebugStrings) flags |= DEBUG_ONLY_THIS_PROCESS;

  PROCESS_INFORMATION process{};
  const BOOL created =
      CreateProcessW(exePath.c_str(), mutableCommandLine.data(), nullptr, nullptr, TRUE, flags,
                     environment.data(), workDir.c_str(), &startup, &process);
  // ReadFile sees the end of the pipe only once the last write handle is closed. With this one
  // left open, reader.join would never return.
  CloseHandle(writeEnd);
  if (!created) {
    CloseHandle(readEnd);
    return result;
  }
  result.started = true;

  // Reads while the child runs, since a child that fills the pipe would block in its write and
  // never exit. The output belongs to this thread until the join.
  std::thread reader([&] {
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0) {
      for (DWORD i = 0; i < got; ++i) {
        if (buffer[i] != '\r') result.output.push_back(buffer[i]);
      }
    }
  });

  const ULONGLONG deadline = GetTickCount64() + options.timeoutMs;
  if (options.collectDebugStrings) {
    bool running = true;
    while (running) {
      // Past the deadline the loop still goes on, because the exit event has to arrive to set
      // exitCode and end it. The 200 ms limit on the wait below lets the deadline pass even when a
      // child sends no events.
      if (GetTickCount64() > deadline) {
        result.timedOut = true;
        TerminateProcess(process.hProcess, 0xDEAD);
      }
      DEBUG_EVENT event{};
      if (!WaitForDebugEvent(&event, 200)) continue;
      DWORD status = DBG_CONTINUE;
      switch (event.dwDebugEventCode) {
        case CREATE_PROCESS_DEBUG_EVENT:
          // The debugger must close the file handle that comes with this event and with a DLL
          // load.
          if (event.u.CreateProcessInfo.hFile) CloseHandle(event.u.CreateProcessInfo.hFile);
          break;
        case LOAD_DLL_DEBUG_EVENT:
          if (event.u.LoadDll.hFile) CloseHandle(event.u.LoadDll.hFile);
          break;
        case OUTPUT_DEBUG_STRING_EVENT:
          result.debugStrings.push_back(ReadDebugString(process.hProcess, event.u.DebugString));
          break;
        case EXCEPTION_DEBUG_EVENT:
          // The loader's initial breakpoint is ours to continue; anything
          // else goes back to the process's own handling.
          if (event.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT) {
            status = DBG_EXCEPTION_NOT_HANDLED;
          }
#if defined(__aarch64__)
          // On ARM64 the debugger steps over the breakpoint (brk #0xf000)
          // itself; continued where it stands, it breaks there again.
          else {
            StepOverBreakpoint(event.dwThreadId, event.u.Exception.ExceptionRecord.ExceptionAddress);
          }
#endif
          break;
        case EXIT_PROCESS_DEBUG_EVENT:
          result.exitCode = event.u.ExitProcess.dwExitCode;
          running = false;
          break;
        default:
          break;
      }
      // The child stays suspended until this call. The exit event needs it too, or the process
      // could not finish.
      ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
    }
  } else {
    const DWORD wait = WaitForSingleObject(process.hProcess, options.timeoutMs);
    if (wait != WAIT_OBJECT_0) {
      result.timedOut = true;
      TerminateProcess(process.hProcess, 0xDEAD);
      // TerminateProcess only starts the ending; the wait lets GetExitCodeProcess see the final
      // code.
      WaitForSingleObject(process.hProcess, 10000);
    }
    GetExitCodeProcess(process.hProcess, &result.exitCode);
  }
  WaitForSingleObject(process.hProcess, 10000);
  reader.join();
  CloseHandle(readEnd);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return result;
}
