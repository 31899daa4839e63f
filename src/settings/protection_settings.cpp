// Placeholder construction: defaults only, until the settings sources land.
#include "settings/protection_settings.h"

#include "settings/utilities.h"

ProtectionSettings::ProtectionSettings() {
  blockedNames.insert(L"menushell");
  systemDllNames.insert(L"shcore");
  systemDllNames.insert(L"winhttp");
}

const ProtectionSettings& GetProtectionSettings() {
  static const ProtectionSettings settings;
  return settings;
}

void LoadProtectionSwitches(ProtectionSettings&) {}
std::wstring GetExtensionListFolder() { return std::wstring(); }
void LoadIniExtensionList(ProtectionSettings&) {}
void LoadRegistryExtensionList(ProtectionSettings&) {}
