// One load decision alone, in a process that links the module's code and
// diverts nothing: what each filtered request pays per entry it passes, on
// top of the loader's own work. Against the loader's own work for the same
// request, so that the figure reads as the share one decision adds.
#include <windows.h>

#include <string>

#include "frame/interceptions.h"
#include "harness.h"
#include "loadfilter/base_name.h"
#include "loadfilter/load_request.h"
#include "settings/protection_settings.h"

namespace {

volatile int sink;
volatile HMODULE moduleSink;

}  // namespace

int main() {
  // This program's own copy of the flag: its decisions run in full.
  processAttached.store(true, std::memory_order_relaxed);
  const ProtectionSettings settings(false);
  if (LoadLibraryW(L"loadtarget.dll") == nullptr) {
    bench::Note("decision: cannot load loadtarget.dll");
    return 0;
  }
  const auto load = [] { moduleSink = LoadLibraryExW(L"loadtarget.dll", nullptr, 0); };
  struct Row {
    const char* name;
    int kind;
  } rows[] = {{"one decision, UTF-16 name (LoadLibraryW form)", 0},
              {"one decision, UTF-16 name (LoadLibraryExW form, rasadhlp step)", 1},
              {"one decision, ANSI name (converted first)", 2},
              {"base name of the request alone", 3}};
  for (const Row& row : rows) {
    std::wstring wpath;
    std::string path;
    const auto decide = [&] {
      switch (row.kind) {
        case 0:
          sink = static_cast<int>(DecideLoad(settings, L"loadtarget.dll", false, wpath));
          break;
        case 1:
          sink = static_cast<int>(DecideLoad(settings, L"loadtarget.dll", true, wpath));
          break;
        case 2:
          sink = static_cast<int>(DecideLoad(settings, "loadtarget.dll", path));
          break;
        default: {
          const BaseNameKey key(L"loadtarget.dll");
          sink = static_cast<int>(key.view().size());
        }
      }
    };
    bench::Figure f;
    f.group = 1;
    f.name = row.name;
    f.baseline = "the unfiltered load of the loaded DLL by name (LoadLibraryExW)";
    const int inner = bench::Calibrate(decide, 5e5);
    const int loads = bench::Calibrate(load, 5e5);
    // Different call counts per side; per-call times are what is compared.
    std::vector<double> c, b;
    for (int i = 0; i < 101; ++i) {
      c.push_back(bench::Sample(decide, inner));
      b.push_back(bench::Sample(load, loads));
    }
    bench::Report(f, bench::PairOf(c, b));
  }
  return 0;
}
