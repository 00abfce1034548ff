// The critical-error handler: asks the user in a red message box whether
// to retry an operation that met a device error, instead of the system's
// own abort-retry-fail question over the screen.
#pragma once

#include <cstdint>

#include "platdos.hpp"

// The platform's critical-error hook (PlatSetCritHook). errorWord: low byte
// the drive (0 = A), bit 8 set when writing, bit 15 set for a device other
// than a disk; errorCode: 0-15 (low 4 bits used); device: the failing
// device's header (may be null). Waits for y or n (any case) and answers
// PLAT_CRIT_RETRY for y, PLAT_CRIT_FAIL for n.
int16_t MnuCritErr(uint16_t errorWord, uint16_t errorCode, const PlatDevHeader* device);
