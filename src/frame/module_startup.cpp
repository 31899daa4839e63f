#include "frame/interceptions.h"
#include "settings/protection_settings.h"

void RunModuleStartUp() {
  // 1. The settings, read once; constructed first, so destroyed last.
  GetProtectionSettings();

  // 2. The eight loader entry points, looked up before any is attached.
  for (std::size_t row = 0; row < kLoaderRowCount; ++row) {
    ResolveInterception(GetInterceptionRow(row));
  }
  // 3. Attached in row order, one transaction each, so that one refusal
  //    leaves the other rows unaffected.
  for (std::size_t row = 0; row < kLoaderRowCount; ++row) {
    AttachInterception(GetInterceptionRow(row));
  }

  // 4. WER registration.
  ResolveInterception(GetInterceptionRow(kWerRegistrationRow));
  AttachInterception(GetInterceptionRow(kWerRegistrationRow));

  // 5. The unhandled-exception filter.
  ResolveInterception(GetInterceptionRow(kExceptionFilterRow));
  AttachInterception(GetInterceptionRow(kExceptionFilterRow));
}

void ModuleStartUpLinkAnchor() {}
