#pragma once
// The text under which a registration's result code is recorded. No header of
// the platform here, so this also builds natively.
#include <cstdint>
#include <string>

// Signed decimal: a minus sign for negative codes, then the digits, no
// leading zeros. 0 -> "0", 0x80000000 -> "-2147483648".
std::wstring HresultDecimalText(std::int32_t code);
