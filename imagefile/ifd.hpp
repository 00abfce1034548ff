// The driver table: binds a file type code to its driver's operations, as
// the format registry (iffreg.hpp) records them.
#pragma once

#include "iff.hpp"

CmnErr IfdSelect(int16_t fileType, int16_t* linked, IfdOps* ops);

// Test seam: makes IfdSelect answer for a code with the given table (or with
// linked = 0 when ops is null) until the bindings are cleared.
void IfdSetTestBinding(int16_t fileType, const IfdOps* ops);
void IfdClearTestBindings();
