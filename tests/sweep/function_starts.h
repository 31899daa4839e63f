#pragma once
// The function table (.pdata) of a module as it is mapped in this process:
// the extent of every function with unwind data, and every function start,
// the unit the code of a Windows toolchain is made of, exported or not.
// x64 and ARM64 only; x86 has no such table.
#include <windows.h>

#include <cstdint>
#include <vector>

#include "export_list.h"

struct FunctionExtent {
  DWORD begin = 0, end = 0;
  // False for an x64 chained entry or an ARM64 fragment: a further part of a
  // function whose start is another entry.
  bool start = true;
};

struct FunctionExtents {
  std::vector<FunctionExtent> list;  // sorted by begin, as the table is

  explicit FunctionExtents(HMODULE module);
  // The function holding `rva`, or null.
  const FunctionExtent* Holding(DWORD rva) const;
  // True when [from, to) lies in `own` and the chained entries right after
  // it (or, without one, in no function).
  bool Within(DWORD from, DWORD to, const FunctionExtent* own) const;
};

struct FunctionStarts {
  std::vector<ExportEntry> starts;  // named "fn_<rva>", in address order
  std::size_t tableEntries = 0;     // every entry of the table
  std::size_t continuations = 0;    // chained entries and fragments: no start there
};

FunctionStarts ListFunctionStarts(HMODULE module, const FunctionExtents& table);

// Every direct branch and call of the functions in the table, by where it
// lands, decoded from each function's start to its end: for the count of
// patches whose replaced bytes a branch lands in.
struct BranchTargets {
  std::vector<std::uintptr_t> targets;  // sorted
  std::vector<std::uintptr_t> sources;  // the branch of each target
  // Branches from outside [from, to) that land in (from, to).
  std::size_t Into(std::uintptr_t from, std::uintptr_t to) const;
};

BranchTargets ListBranchTargets(HMODULE module, const FunctionExtents& table);
