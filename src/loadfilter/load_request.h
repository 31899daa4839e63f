#pragma once
// One loader request decided from step 3 on: what the eight replacements share
// once the version-query gate and the null-name rule of their instance are
// behind them. The settings come in as an argument so that tests can decide
// against settings of their own.
#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

#include "loadfilter/base_name.h"
#include "loadfilter/listed_keys.h"
#include "loadfilter/load_decision.h"
#include "loadfilter/load_path_section.h"
#include "loadfilter/wide_name.h"
#include "settings/name_hash.h"
#include "settings/protection_settings.h"

enum class LoadOutcome { passOn, refuse, redirect };

// Redirected paths are built into the caller's frame: nothing on the load
// path allocates.
constexpr std::size_t kWideRedirectUnits = 260;
constexpr std::size_t kAnsiRedirectBytes = 520;

// The state of one UTF-16 decision, in the caller's frame: the key points
// into the caller's text or into `longName`.
struct WideDecision {
  NameKey key;
  wchar_t longName[kLongNameUnits];
  std::wstring_view longFilePart;
  wchar_t path[kWideRedirectUnits];  // the redirected path, NUL-terminated
  bool reportOnly = false;           // not refused, but to be reported
};

// The same for an ANSI name, with its UTF-16 copy that the questions read.
struct AnsiDecision {
  explicit AnsiDecision(const char* fileName) noexcept : wide(fileName) {}
  WideName wide;
  NameKey key;
  wchar_t longName[kLongNameUnits];
  std::wstring_view longFilePart;
  char path[kAnsiRedirectBytes];
  bool reportOnly = false;
};

// The keys that the lists of one settings object hold (listed_keys.h), for
// the decisions against that object: the process's own settings, prepared at
// start-up before any entry leads to the replacements, or a test's. Built
// while no decision reads it; a settings object it was not built for is
// decided by the questions alone.
void PrepareListedKeys(const ProtectionSettings& settings) noexcept;

namespace listed_keys_detail {
extern QORN_LOAD_PATH_DATA ListedKeys keys;
extern QORN_LOAD_PATH_DATA std::atomic<const ProtectionSettings*> keysOf;
extern QORN_LOAD_PATH_DATA std::atomic<const ProtectionSettings*> processSettings;
}  // namespace listed_keys_detail

// At start-up, after the settings and before any diversion (from
// PrepareRequestMarks): the listed keys of the process's settings, and those
// settings for DecidingSettings.
void PrepareLoadDecisions() noexcept;

// The settings the replacements decide by: the process's, read from the
// load path's own data once start-up has prepared them (no call into the
// settings' code, which lies elsewhere in the image), else
// GetProtectionSettings.
inline const ProtectionSettings& DecidingSettings() {
  const ProtectionSettings* prepared =
      listed_keys_detail::processSettings.load(std::memory_order_acquire);
  return prepared != nullptr ? *prepared : GetProtectionSettings();
}

// Is the key on no list of these settings? False when no filter describes
// them.
inline bool UnlistedKey(const ProtectionSettings& settings, const NameKey& key) noexcept {
  return listed_keys_detail::keysOf.load(std::memory_order_acquire) == &settings &&
         !listed_keys_detail::keys.MayHold(key.hash);
}

// The answer for a request on no list, with its key found in one pass over
// the text: true when it passes on with nothing more asked. `key` is set
// either way, to the text's own key; `shortName` tells a name whose key is
// its long name's, which only the questions look up.
inline bool IsUnlistedRequest(const ProtectionSettings& settings, const wchar_t* fileName,
                              NameKey& key, bool& shortName) noexcept {
  key = LoaderBaseNameKey(fileName, shortName);
  return fileName != nullptr && !shortName && UnlistedKey(settings, key);
}

// Never throw: any failure inside (memory for a long name or a version text)
// gives passOn, so the request loads as asked. On redirect the decision's
// `path` holds the path. A name of the report-only list that no refusing
// list holds is decided as if it were on no list, with `reportOnly` set. `fixRasadhlp`: only the LoadLibraryExW forms take
// the rasadhlp.dll step.
LoadOutcome DecideWide(const ProtectionSettings& settings, const wchar_t* fileName,
                       bool fixRasadhlp, WideDecision& decision) noexcept;
LoadOutcome DecideAnsi(const ProtectionSettings& settings, const char* fileName,
                       AnsiDecision& decision) noexcept;
// The rasadhlp.dll step alone, for a request whose other questions an outer
// replacement has answered already; redirect puts the path into `path`.
LoadOutcome DecideRasadhlpOnly(const ProtectionSettings& settings, const NameKey& key,
                               wchar_t (&path)[kWideRedirectUnits]) noexcept;

// The same decisions with the path in a string, for tools and tests.
LoadOutcome DecideLoad(const ProtectionSettings& settings, const wchar_t* fileName,
                       bool fixRasadhlp, std::wstring& path) noexcept;
LoadOutcome DecideLoad(const ProtectionSettings& settings, const char* fileName,
                       std::string& path) noexcept;
