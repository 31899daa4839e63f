#include "loadfilter/wide_name.h"

#include <windows.h>

#include <cstring>

#include "settings/utilities.h"
#include "loadfilter/load_path_section.h"

QORN_LOAD_PATH WideName::WideName(const char* text) noexcept {
  if (text == nullptr) return;
  // Bytes below 0x80 are ASCII in every ANSI code page, so a name made of
  // them alone is widened unit for unit, as the conversion would, in the one
  // pass that finds its end: most names are.
  size_t length = 0;
  for (;; ++length) {
    const unsigned char byte = static_cast<unsigned char>(text[length]);
    if (byte >= 0x80) break;
    units_[length] = static_cast<wchar_t>(byte);
    if (byte == 0) {
      text_ = units_;
      return;
    }
    if (length == static_cast<size_t>(kCapacity) - 1) break;  // no room for its end
  }
  while (text[length] != '\0') ++length;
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
