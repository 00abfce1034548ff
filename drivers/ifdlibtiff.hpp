// What libtiff tells of a TIFF file, for both TIFF drivers: the kind of its
// image in words and the number of images it holds.
#pragma once

#include "iffreg.hpp"

// Describes the image rec->page of the TIFF file rec names ("tiled LZW
// 16-bit RGB") and counts its images; false when libtiff cannot open it.
bool LibtiffDescribe(IffOpenRec* rec, IffDescription* out);
