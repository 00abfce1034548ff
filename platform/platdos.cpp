// DOS file personality (filled in below).
#include "platdos.hpp"

namespace { PlatCritHook gHook = nullptr; }
PlatCritHook PlatSetCritHook(PlatCritHook hook) { PlatCritHook o = gHook; gHook = hook; return o; }
PlatCritHook PlatGetCritHook() { return gHook; }
void PlatSimulateDeviceError(char, int, unsigned) {}
void PlatDosReset() {}
