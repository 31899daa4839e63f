#pragma once
// Shared pieces of the fuzz targets. Text reaches the module as UTF-16, so a
// fuzz input is read as little-endian 16-bit units (a last odd byte is
// dropped). Natively wchar_t is wider, but every unit stays within 0..0xFFFF,
// the range it has on Windows.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

inline std::wstring WideUnits(const std::uint8_t* data, std::size_t size) {
  std::wstring text;
  text.reserve(size / 2);
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    text.push_back(static_cast<wchar_t>(data[i] | (data[i + 1] << 8)));
  }
  return text;
}

// The input as units, for a report: \uXXXX for anything outside printable ASCII.
inline void PrintUnits(std::wstring_view text) {
  for (wchar_t unit : text) {
    if (unit >= 0x20 && unit < 0x7f && unit != L'\\') {
      std::fputc(static_cast<int>(unit), stderr);
    } else {
      std::fprintf(stderr, "\\u%04x", static_cast<unsigned>(unit));
    }
  }
  std::fputc('\n', stderr);
}

// A wrong answer is a finding like a crash: report it and abort, so that
// libFuzzer keeps the input.
[[noreturn]] inline void Fail(const char* what, std::wstring_view input) {
  std::fprintf(stderr, "wrong answer: %s\ninput: ", what);
  PrintUnits(input);
  std::abort();
}

}  // namespace fuzz

#define FUZZ_EXPECT(condition, input)                        \
  do {                                                       \
    if (!(condition)) ::fuzz::Fail(#condition, (input));     \
  } while (0)
