#include "crashguard/hresult_text.h"

std::wstring HresultDecimalText(std::int32_t code) {
  // Widened before negating: the most negative code has no positive int32.
  std::int64_t value = code;
  const bool negative = value < 0;
  if (negative) value = -value;
  wchar_t digits[12];
  int count = 0;
  do {
    digits[count++] = static_cast<wchar_t>(L'0' + value % 10);
    value /= 10;
  } while (value != 0);
  std::wstring text;
  text.reserve(static_cast<size_t>(count) + 1);
  if (negative) text.push_back(L'-');
  while (count > 0) text.push_back(digits[--count]);
  return text;
}
