#pragma once
// What a host sees of the module's eleven interceptions, from the entry code.
#include <windows.h>

#include <string>

// One character per entry point, in the module's row order: '1' when the
// entry's code jumps into `module`, '0' when it does not, '-' when the
// entry point does not exist in this process.
std::string DivertedRows(HMODULE module);

// The first eight bytes of each entry point in hex, rows separated by "/".
std::string EntryCode();
