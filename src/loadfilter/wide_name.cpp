#include "loadfilter/wide_name.h"

#include <windows.h>

#include <cstring>

#include "settings/utilities.h"

WideName::WideName(const char* text) {
  if (text == nullptr) return;
  // A conversion never yields more UTF-16 units than it reads bytes, so a
  // name that fits in bytes fits in units: the call cannot fail for want of
  // room and leave its own error code behind.
  if (std::strlen(text) < static_cast<size_t>(kCapacity)) {
    const int units = MultiByteToWideChar(CP_ACP, 0, text, -1, units_, kCapacity);
    if (units <= 1) units_[0] = L'\0';
    text_ = units_;
    return;
  }
  ToWide(text, long_);
  text_ = long_.c_str();
}
