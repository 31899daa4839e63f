#pragma once
// The UTF-16 copy of an ANSI requested name that the load decisions look at.
#include <string>

// Converted exactly as ToWide would (a failed conversion gives the empty
// text, a null name stays null), into bounded storage of its own for any name
// that fits a path buffer; only a longer name allocates. Never throws: short
// of memory for a long name, failed() is true and the text is empty.
class WideName {
 public:
  explicit WideName(const char* text) noexcept;
  WideName(const WideName&) = delete;
  WideName& operator=(const WideName&) = delete;
  // Null exactly when the ANSI name was null.
  const wchar_t* c_str() const noexcept { return text_; }
  bool failed() const noexcept { return failed_; }

 private:
  static constexpr int kCapacity = 520;
  wchar_t units_[kCapacity];
  std::wstring long_;
  const wchar_t* text_ = nullptr;
  bool failed_ = false;
};
