#pragma once
// The export directory of a module as it is mapped in this process: what
// really runs, whatever file the loader reports.
#include <windows.h>

#include <string>
#include <vector>

enum class ExportKind { Code, Forwarder, Data };

struct ExportEntry {
  std::string name;  // the first name of the entry, or "#<ordinal>"
  DWORD rva = 0;
  ExportKind kind = ExportKind::Code;
  int names = 0;     // names and ordinals sharing this address
};

// One entry per distinct address; forwarders (an address inside the export
// directory) and data (an address outside every executable section) marked.
std::vector<ExportEntry> ListExports(HMODULE module, std::size_t& exportCount);

// True for a PE image that Wine builds as its own builtin DLL.
bool IsWineBuiltin(HMODULE module);
