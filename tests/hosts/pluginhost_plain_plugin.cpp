// A plug-in without onTamskTerm: the host loads it and must pass it over at
// termination.
#include <windows.h>

extern "C" __declspec(dllexport) int pluginhostPlainMarker() { return 1; }
