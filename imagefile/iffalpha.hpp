// Compositing an input's alpha over a background as it is read: the part
// of IffRdHd, IffRdCm and IffRdSc that IffSetBackground switches on.
#pragma once

#include "iff.hpp"

// After the driver's header: notes what the lines will hold and turns a
// grey header to RGB where the background is a colour.
void IffAlphaNoteHeader(IffCB* cb, const IffHeader& driverHeader, IffHeader* callerHeader);
// After the header's state is set: a colour-mapped input made RGBA has its
// map read here.
CmnErr IffAlphaAfterHeader(IffCB* cb);
// The map through the driver, composited; false when no compositing applies.
bool IffAlphaReadMap(IffCB* cb, void* cmap, CmnErr* result);
// A line through the driver, composited; false when no compositing applies.
bool IffAlphaReadLine(IffCB* cb, IffRdScRec* rec, CmnErr* result);
