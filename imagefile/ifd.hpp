// The driver table: binds a file type code to its driver's operations.
#pragma once

#include "iff.hpp"

CmnErr IfdSelect(int16_t fileType, int16_t* linked, IfdOps* ops);

// Each driver module fills the table for its code and answers true, or
// answers false while it is not linked in. The CAEDS driver serves two codes.
bool IfdBindQvm(IfdOps* ops);
bool IfdBindTga(IfdOps* ops);
bool IfdBindTiff(IfdOps* ops);
bool IfdBindPcx(IfdOps* ops);
bool IfdBindGif(IfdOps* ops);
bool IfdBindSgi(IfdOps* ops);
bool IfdBindXwd(IfdOps* ops);
bool IfdBindSun(IfdOps* ops);
bool IfdBindStarb(IfdOps* ops);
bool IfdBindCat(IfdOps* ops);
bool IfdBindCaeds(int16_t fileType, IfdOps* ops);
bool IfdBindPng(IfdOps* ops);
bool IfdBindJpeg(IfdOps* ops);  // reading only: the write slots stay empty
bool IfdBindPnm(IfdOps* ops);

// Test seam: makes IfdSelect answer for a code with the given table (or with
// linked = 0 when ops is null) until the bindings are cleared.
void IfdSetTestBinding(int16_t fileType, const IfdOps* ops);
void IfdClearTestBindings();
