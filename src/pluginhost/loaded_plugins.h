#pragma once
// The module handles of the loaded plug-ins, in load order. Appended to only
// while the module attaches; read by the termination export afterwards. Its
// storage goes away when the module detaches, but the plug-ins stay loaded:
// the process owns them.
#include <windows.h>

#include <vector>

void AppendLoadedPlugin(HMODULE module);
// A snapshot, so that a plug-in's own code cannot change what a walk sees.
std::vector<HMODULE> CopyLoadedPluginList();
