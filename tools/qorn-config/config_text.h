#pragma once
// The wording of qorn-config: how names are shown and which traps an entry
// falls into. No header of the platform here, so this also builds natively.
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings_report.h"

// The name in double quotes; units outside printable ASCII, the quote and the
// backslash written as \uHHHH, so that blanks, a byte-order mark's bytes and
// other invisible differences show.
std::wstring Shown(std::wstring_view name);

// Where an entry came from, e.g. `registry list (value "Extension")`.
std::wstring OriginText(NameOrigin origin, std::wstring_view registryValue);

// Why a blocked-name entry cannot match what its writer most likely meant;
// empty when nothing looks wrong.
std::vector<std::wstring> NameTraps(std::wstring_view entry);

// The same for a version pattern split at its first asterisk.
std::vector<std::wstring> PatternTraps(std::wstring_view namePart, std::wstring_view versionPart);

// True when `entry` is not `baseName` but was most likely written for it: with
// blanks around it, with the ".dll" extension, or behind a byte-order mark.
bool LooksMeantFor(std::wstring_view entry, std::wstring_view baseName);

// A version text as the module produces it: four decimal numbers of at most
// 65535 without leading zeros, joined by dots.
bool IsVersionText(std::wstring_view text);
