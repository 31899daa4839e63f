#pragma once
// The rasadhlp.dll fixer: on Windows 7, in the word processor started for
// document recovery before its application modules are loaded, every request
// for rasadhlp.dll loads the system directory's copy.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "settings/name_hash.h"

// True when the running system is at least major.minor with at least that
// service pack.
bool IsOsVersionAtLeast(std::uint16_t major, std::uint16_t minor, std::uint16_t servicePackMajor);

// Is this the key of a request for rasadhlp.dll? The one question of the step
// that a request's first replacement asks for every name: the LoadLibraryExW
// entries behind it then ask nothing for any other name.
inline constexpr std::wstring_view kRasadhlpBaseName = L"rasadhlp";
inline bool IsRasadhlpKey(const NameKey& key) noexcept {
  return FoldedEquals(key, kRasadhlpBaseName.data(), kRasadhlpBaseName.size());
}

// The process conditions: executable, application modules, sorvanex.dll,
// command line. Only the executable test is stored; the rest is asked anew.
bool IsRasadhlpFixProcess();

// Text published once and never changed: a reader sees either nothing or the
// whole text, never a partly written one. No lock, so no thread ever waits
// for another that may itself be waiting for the loader lock.
class PublishedPath {
 public:
  static constexpr std::size_t kCapacity = 260;  // units, terminator included
  // Empty until published.
  std::wstring_view Get() const noexcept;
  // The first caller stores `text` (shorter than kCapacity); later calls, and
  // a call made while another thread is storing, change nothing.
  void Publish(std::wstring_view text) noexcept;

 private:
  wchar_t text_[kCapacity] = {};
  std::size_t length_ = 0;
  std::atomic<int> state_{0};  // 0 empty, 1 being stored, 2 published
};

// The system directory followed by "\rasadhlp.dll", once built.
extern PublishedPath rasadhlpSystemPath;
