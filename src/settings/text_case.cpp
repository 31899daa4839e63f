/*
 * Folds A-Z with a single range check, one UTF-16 unit at a time.
 */
#include "settings/text_case.h"

std::uint32_t ToLowerAscii(std::uint32_t unit) noexcept {
  // Units below 0x41 wrap to huge unsigned values, so one comparison covers both ends.
  return (unit - 0x41u) <= 25u ? unit + 0x20u : unit;
}

void LowerAsciiInPlace(std::wstring& text) noexcept {
  for (wchar_t& unit : text) {
    unit = static_cast<wchar_t>(ToLowerAscii(static_cast<std::uint16_t>(unit)));
  }
}
