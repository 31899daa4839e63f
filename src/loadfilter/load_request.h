#pragma once
// One loader request decided from step 3 on: what the eight replacements share
// once the version-query gate and the null-name rule of their instance are
// behind them. The settings come in as an argument so that tests can decide
// against settings of their own.
#include <string>

#include "settings/protection_settings.h"

enum class LoadOutcome { passOn, refuse, redirect };

// Never throws: any failure inside (memory for a long name, a version text or
// the redirected path) gives passOn, so the request loads as asked.
// `path` receives the redirected path when the outcome is redirect.
// `fixRasadhlp`: only the LoadLibraryExW forms take the rasadhlp.dll step.
LoadOutcome DecideLoad(const ProtectionSettings& settings, const wchar_t* fileName,
                       bool fixRasadhlp, std::wstring& path) noexcept;
LoadOutcome DecideLoad(const ProtectionSettings& settings, const char* fileName,
                       std::string& path) noexcept;
