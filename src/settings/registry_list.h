#pragma once
// Splitting the registry's blocked-name list. No header of the platform here.
#include <string>
#include <string_view>
#include <vector>

// Items separated by ";", in order; empty items are skipped, everything else
// (blanks, asterisks) is kept as it stands.
std::vector<std::wstring> SplitRegistryList(std::wstring_view text);
