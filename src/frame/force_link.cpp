#include "frame/exports.h"
#include "frame/interceptions.h"

// An executable that imports this binds to qorn.dll at load time, so the
// module's start-up is done before the executable's own code runs.
extern "C" void __stdcall _force_link_qorn(void) {
  InterceptionTableLinkAnchor();
  ModuleStartUpLinkAnchor();
  RemovalExportsLinkAnchor();
}
