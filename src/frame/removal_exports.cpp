#include "frame/exports.h"
#include "frame/interceptions.h"
#include "settings/protection_settings.h"

// A row that is not attached (never resolved, refused, or removed already)
// is refused by the library without effect, so every row is simply tried.
// Filtering ends at once, before any entry is taken back: one that cannot
// be yet still leads to a replacement, which then passes every call on.
extern "C" void _qorn_RemoveDllFilterProtectDetour(void) {
  if (!GetProtectionSettings().IsRuntimeProtectEnabled()) return;
  loadFilterRemoved.store(true, std::memory_order_relaxed);
  for (std::size_t row = 0; row < kLoaderRowCount; ++row) {
    DetachInterception(GetInterceptionRow(row));
  }
  DetachInterception(GetInterceptionRow(kImageMappingRow));
}

// The WER-registration row is removed by nothing: the module stays loaded
// until the process ends.
extern "C" void _qorn_RemoveRuntimeProtectDetour(void) {
  if (!GetProtectionSettings().IsRuntimeProtectEnabled()) return;
  exceptionFilterRemoved.store(true, std::memory_order_relaxed);
  DetachInterception(GetInterceptionRow(kExceptionFilterRow));
}

void RemovalExportsLinkAnchor() {}
