// The list of every driver's record: the one place that names the drivers.
// An explicit list, not self-registration, because a static library drops
// any object nothing refers to, and registration from static constructors
// would depend on their order; the registry sorts the list by file type code.
//
// A new format: its driver file defines `extern const IffFormat Ifd<Name>Format`
// and gets one line in each of the two places below.
#include "iffreg.hpp"

extern const IffFormat IfdQvmFormat;
extern const IffFormat IfdTgaFormat;
extern const IffFormat IfdTiffFormat;
extern const IffFormat IfdPcxFormat;
extern const IffFormat IfdGifFormat;
extern const IffFormat IfdSgiFormat;
extern const IffFormat IfdXwdFormat;
extern const IffFormat IfdSunFormat;
extern const IffFormat IfdStarbFormat;
extern const IffFormat IfdCatFormat;
extern const IffFormat IfdCaedsTextFormat;
extern const IffFormat IfdCaedsBinaryFormat;
extern const IffFormat IfdPngFormat;
extern const IffFormat IfdJpegFormat;
extern const IffFormat IfdPnmFormat;
extern const IffFormat IfdLibtiffFormat;

namespace {

const IffFormat* const kFormats[] = {
    &IfdQvmFormat, &IfdTgaFormat,  &IfdTiffFormat,  &IfdPcxFormat, &IfdGifFormat,       &IfdSgiFormat,
    &IfdXwdFormat, &IfdSunFormat,  &IfdStarbFormat, &IfdCatFormat, &IfdCaedsTextFormat, &IfdCaedsBinaryFormat,
    &IfdPngFormat, &IfdJpegFormat, &IfdPnmFormat, &IfdLibtiffFormat,
};

}  // namespace

std::span<const IffFormat* const> IfdFormatList() { return kFormats; }
