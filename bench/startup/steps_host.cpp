// Runs the module's start-up in this process, as the module runs it at
// process attach (its static initialisation, then DllMain's plug-in host),
// and writes the time each step took to the file named on its command line:
// one line per step, "nanoseconds<TAB>step"; and, to the second file named
// there, the form each diversion took, for the floor host to do the same
// system work: "step<TAB>holds threads (0/1)<TAB>writes a slot (0/1)".
// One run per process: every step
// does its work once per process (the first attach of a page makes a private
// copy of it, the settings are read once).
#include <windows.h>

#include <cstdio>
#include <string>

#include "frame/interceptions.h"
#include "harness.h"
#include "intercept/diagnosis.h"
#include "own_file.h"
#include "pluginhost/plugin_host.h"

namespace {

std::string lines;
std::string forms;
double last = 0;

std::string Narrow(const wchar_t* text) {
  std::string out;
  for (; text != nullptr && *text != L'\0'; ++text) out += static_cast<char>(*text);
  return out;
}

void StepDone(const char* step, const InterceptionRow* row) {
  const double now = bench::NowNs();
  std::string name = step;
  if (row != nullptr) name += std::string(": ") + Narrow(row->moduleName) + " " + row->functionName;
  lines += std::to_string(static_cast<long long>(now - last)) + "\t" + name + "\n";
  if (row != nullptr) {
    // The last attach planned on this thread: this step's.
    const intercept::AttachReport report = intercept::LastAttachReport();
    if (report.target == reinterpret_cast<std::uintptr_t>(*row->variable) ||
        report.trampoline == reinterpret_cast<std::uintptr_t>(*row->variable)) {
      forms += name + "\t" + (report.stopsThreads ? "1" : "0") + "\t" +
               (report.slot != 0 ? "1" : "0") + "\n";
    }
  }
  last = bench::NowNs();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 1;
  OpenOwnFileOnce();
  last = bench::NowNs();
  RunModuleStartUp(StepDone);
  processAttached.store(true, std::memory_order_relaxed);
  RunPluginHost();
  StepDone("the plug-in host's check", nullptr);
  FILE* out = _wfopen(argv[1], L"wb");
  if (out == nullptr) return 1;
  std::fputs(lines.c_str(), out);
  std::fclose(out);
  if (argc > 2) {
    out = _wfopen(argv[2], L"wb");
    if (out == nullptr) return 1;
    std::fputs(forms.c_str(), out);
    std::fclose(out);
  }
  return 0;
}
