#pragma once
// Reduction of a requested DLL name to the key of the name sets: the file-name
// part without folder and without its last extension, A-Z folded to a-z.
// No header of the platform here, so this also builds natively.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "settings/name_hash.h"

// A null text gives the empty string.
std::wstring DllBaseName(const wchar_t* text);

// The load path's form: folds the base name into `buffer` and points
// `baseName` at it, allocating nothing. False (and `baseName` untouched) when
// the base name is longer than the buffer; the caller then needs DllBaseName.
bool DllBaseNameInto(const wchar_t* text, std::span<wchar_t> buffer,
                     std::wstring_view& baseName) noexcept;

// Holds the base name of one request, the key of the file the loader will
// open: trailing dots and blanks, which the loader drops, are dropped first
// (DllBaseName keeps them). In its own bounded storage for the usual short
// name, on the heap only for an unusually long one (which is why the
// constructor may throw).
class BaseNameKey {
 public:
  explicit BaseNameKey(const wchar_t* text);
  BaseNameKey(const BaseNameKey&) = delete;
  BaseNameKey& operator=(const BaseNameKey&) = delete;
  std::wstring_view view() const noexcept { return view_; }

 private:
  wchar_t units_[128];
  std::wstring long_;
  std::wstring_view view_;
};

// The load path's form of BaseNameKey, in one pass over the text and with no
// copy: the key points into `text` and carries the hash of its folded units.
// `shortName` is set when the file-name part holds a "~", the mark of a
// short (8.3) name whose key is the long name of the file it denotes.
NameKey LoaderBaseNameKey(const wchar_t* text, bool& shortName) noexcept;
