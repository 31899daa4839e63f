#pragma once
// ASCII-only case folding: the one folding applied to DLL names. No header of
// the platform here, so this also builds natively.
#include <cstdint>
#include <string>
#include <string_view>

// A-Z to a-z; every other unit, including non-ASCII letters, is unchanged.
std::uint32_t ToLowerAscii(std::uint32_t unit) noexcept;

// Folds a whole text in place with ToLowerAscii.
void LowerAsciiInPlace(std::wstring& text) noexcept;
