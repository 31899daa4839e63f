// Placeholder until the plug-in host lands.
#include "pluginhost/plugin_host.h"

#include "frame/exports.h"

bool RunPluginHost() { return false; }

extern "C" void onTamskTerm(void*) {}
