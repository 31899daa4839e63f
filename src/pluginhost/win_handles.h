#pragma once
// Owners for the registry keys, file handles and views the host opens, so
// that each is closed on every path, early returns included.
#include <windows.h>

class OwnedKey {
 public:
  OwnedKey() = default;
  explicit OwnedKey(HKEY key) : key_(key) {}
  ~OwnedKey() { Reset(); }
  OwnedKey(const OwnedKey&) = delete;
  OwnedKey& operator=(const OwnedKey&) = delete;

  HKEY get() const { return key_; }
  void Adopt(HKEY key) {
    Reset();
    key_ = key;
  }
  explicit operator bool() const { return key_ != nullptr; }
  void Reset() {
    if (key_) RegCloseKey(key_);
    key_ = nullptr;
  }

 private:
  HKEY key_ = nullptr;
};

// Null and INVALID_HANDLE_VALUE both mean "nothing to close".
class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  ~OwnedHandle() {
    if (valid()) CloseHandle(handle_);
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

class OwnedView {
 public:
  explicit OwnedView(const void* view) : view_(view) {}
  ~OwnedView() {
    if (view_) UnmapViewOfFile(view_);
  }
  OwnedView(const OwnedView&) = delete;
  OwnedView& operator=(const OwnedView&) = delete;

  const unsigned char* get() const { return static_cast<const unsigned char*>(view_); }

 private:
  const void* view_;
};

// RegOpenKeyExW into an owner, which stays empty on failure.
inline bool OpenKey(HKEY root, const wchar_t* path, REGSAM access, OwnedKey& key) {
  HKEY raw = nullptr;
  if (RegOpenKeyExW(root, path, 0, access, &raw) != ERROR_SUCCESS) return false;
  key.Adopt(raw);
  return true;
}
