#include "frame/interceptions.h"
#include "loadfilter/image_view_filter.h"
#include "loadfilter/loaded_before.h"
#include "loadfilter/system_copy.h"
#include "loadfilter/request_marks.h"
#include "loadfilter/version_query_mark.h"
#include "settings/protection_settings.h"

namespace {

// The diverted entry points lead into this module's code, and nothing
// removes the WER-registration row: a FreeLibrary that unmapped the module
// would leave every later call of those entries jumping into nothing.
HMODULE PinModule() {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(&PinModule), &self);
  return self;
}

}  // namespace

void RunModuleStartUp(StartUpStepDone stepDone) {
  const auto done = [stepDone](const char* step, const InterceptionRow* row = nullptr) {
    if (stepDone != nullptr) stepDone(step, row);
  };
  // 1. The settings, read once; constructed first, so destroyed last.
  GetProtectionSettings();
  done("settings");

  // Before any entry leads here. Loads nothing.
  const HMODULE self = PinModule();

  // Before the loader entries lead here: the per-thread mark that lets a
  // request be decided once on its way through them.
  PrepareRequestMarks();
  // And the per-thread mark of a thread that reads a file version.
  PrepareVersionQueryMarks();
  done("the module pinned, the per-thread marks prepared");

  // 2. The eight loader entry points, looked up before any is attached.
  for (std::size_t row = 0; row < kLoaderRowCount; ++row) {
    ResolveInterception(GetInterceptionRow(row));
  }
  done("the eight loader entry points looked up");
  // 3. Attached in row order, one transaction each, so that one refusal
  //    leaves the other rows unaffected.
  for (std::size_t row = 0; row < kLoaderRowCount; ++row) {
    AttachInterception(GetInterceptionRow(row));
    done("diversion", &GetInterceptionRow(row));
  }
  //    Row 11, the image mapping, goes with them: it is the load filter's
  //    step for the images the loader maps that no entry point was asked
  //    for. Its own switch leaves it alone unattached.
  ResolveInterception(GetInterceptionRow(kImageMappingRow));
  const bool imageStep = GetProtectionSettings().imageFilterEnabled && PrepareImageViewFilter();
  if (imageStep) AttachInterception(GetInterceptionRow(kImageMappingRow));
  done("the image step (prepared and attached)", &GetInterceptionRow(kImageMappingRow));
  //    What was mapped before any of them, said once: the image step's
  //    folders are read for it when that step is not on.
  if (!imageStep) PrepareSystemCopyCheck();
  ReportModulesLoadedBefore(self);
  done("modules loaded before");

  // 4. WER registration.
  ResolveInterception(GetInterceptionRow(kWerRegistrationRow));
  AttachInterception(GetInterceptionRow(kWerRegistrationRow));
  done("guard", &GetInterceptionRow(kWerRegistrationRow));

  // 5. The unhandled-exception filter.
  ResolveInterception(GetInterceptionRow(kExceptionFilterRow));
  AttachInterception(GetInterceptionRow(kExceptionFilterRow));
  done("guard", &GetInterceptionRow(kExceptionFilterRow));
}

void ModuleStartUpLinkAnchor() {}
