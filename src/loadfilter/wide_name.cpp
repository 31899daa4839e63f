#include "loadfilter/wide_name.h"

#include <windows.h>

#include <cstring>

#include "settings/utilities.h"
#include "loadfilter/load_path_section.h"

QORN_LOAD_PATH WideName::WideName(const char* text) noexcept {
  if (text == nullptr) return;
  // Bytes below 0x80 are ASCII in every ANSI code page, so a name made of
  // them alone is widened unit for unit, as the conversion would: most names
  // are, and every ANSI request is decided more than once on its way through
  // the diverted entries.
  size_t length = 0;
  bool ascii = true;
  for (; text[length] != '\0'; ++length) {
    if (static_cast<unsigned char>(text[length]) >= 0x80) ascii = false;
  }
  if (ascii && length < static_cast<size_t>(kCapacity)) {
    for (size_t i = 0; i <= length; ++i) units_[i] = static_cast<wchar_t>(text[i]);
    text_ = units_;
    return;
  }
  // A conversion never yields more UTF-16 units than it reads bytes, so a
  // name that fits in bytes fits in units: the call cannot fail for want of
  // room and leave its own error code behind.
  if (length < static_cast<size_t>(kCapacity)) {
    const int units = MultiByteToWideChar(CP_ACP, 0, text, -1, units_, kCapacity);
    if (units <= 1) units_[0] = L'\0';
    text_ = units_;
    return;
  }
  try {
    ToWide(text, long_);
    text_ = long_.c_str();
  } catch (...) {
    failed_ = true;
    units_[0] = L'\0';
    text_ = units_;
  }
}
