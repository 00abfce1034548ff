/*
 * Turns the user's choices and the facts of the input file into the output's size, colours and
 * name, and into the request that a conversion runs on. VfyInput fills an InputInfo from the file,
 * UpdateOutputSettings derives the output fields from it and the choices, and BuildOutputRequest
 * copies them over. Nothing is recomputed on its own: after a change of input, area, type, colours
 * or resizing, UpdateOutputSettings must run before the request is built. Reading reports trouble
 * as text in message, which is empty on success.
 */
#include "settings.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "iff.hpp"
#include "menu.hpp"

// The index is what colourChoice holds and the configuration record saves, so reordering the rows
// would change the meaning of saved settings. Default names no colour count of its own.
const ColourChoice SetColourChoices[SET_COLOUR_CHOICES] = {
    {"Default", 0, 0},          {"2   Gray Levels", 2, 1}, {"16  Colors", 16, 0},        {"16  Gray Levels", 16, 1},
    {"256 Colors", 256, 0},     {"256 Gray Levels", 256, 1}, {"24  Bit RGB", 16777216, 0},
};


bool SetChoiceAllowed(int16_t type, int16_t choice) { return OutChoiceAllowed(type, choice); }

// Two straight lines meet at position 40, factor 1.0. Position 12 gives 1 - 28 * 0.0268 = 0.25 and
// position 69 gives 1 + 29 * 0.1034 = 4.0. The factor is positive only from position 3 up.
float SetSliderFactor(uint16_t s) {
    if (s > 40) return 1.0f + static_cast<float>(s - 40) * 0.1034482792f;
    return static_cast<float>(1.0 - (40 - s) * 0.026785714285714284);
}

namespace {

void UpdateOutputSize(Settings& s) {
    const uint32_t srcW = s.areaSet ? s.areaWidth : s.input.width;
    const uint32_t srcH = s.areaSet ? s.areaHeight : s.input.height;
    // An explicit size wins over factor and slider and returns before the aspect stretch, so it is
    // used exactly as given.
    if (s.useSize) {
        s.outWidth = s.sizeWidth;
        s.outHeight = s.sizeHeight;
        return;
    }
    if (!s.resizeOn && !s.useFactor) {
        s.outWidth = srcW;
        s.outHeight = srcH;
    } else {
        // A typed factor goes before the slider, even when resizeOn is set too.
        OutFactorSize(srcW, srcH, s.useFactor ? s.factor : SetSliderFactor(s.sliderPosition), &s.outWidth, &s.outHeight);
    }
    // Also applies when nothing is resized, so the output can differ in size from the source.
    OutStretchForAspect(s.outputType, s.input.aspectX, s.input.aspectY, &s.outWidth, &s.outHeight);
}

void UpdateOutputColours(Settings& s) {
    // When no choice suits, the menus keep the colours they showed.
    const OutColours c = OutChoiceColours(s.outputType, s.colourChoice, s.input.colours, s.input.grey);
    if (!c.colours) return;
    s.outColours = c.colours;
    s.outGrey = c.grey;
}

}  // namespace

void UpdateOutputSettings(Settings& s) {
    if (!s.inputSelected) return;
    // An index outside the type table leaves the old size and colours standing.
    if (s.outputType < 0 || s.outputType >= OutTypeCount()) return;
    UpdateOutputSize(s);
    UpdateOutputColours(s);
}

namespace {

// The first count characters of a host name in UTF-8: a character is never
// cut in two. A byte that does not begin a whole UTF-8 sequence (a Latin-1
// name) counts as one character.
std::string FirstCharacters(const std::string& name, size_t count) {
    size_t at = 0;
    for (size_t taken = 0; taken < count && at < name.size(); ++taken) {
        const auto lead = static_cast<unsigned char>(name[at]);
        // Bytes from 0x80 to 0xC1 cannot begin a character and get length 1. Those from 0xF8 up
        // get 3 here, but the step below still moves them by one byte.
        const size_t length = lead >= 0xF0 && lead < 0xF8 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 1;
        // Tested before the following bytes are read, so a sequence cut off at the end of the name
        // is not read past it. A Latin-1 0xE9 followed by a plain letter fails the next test and
        // counts alone.
        bool whole = at + length <= name.size();
        for (size_t k = 1; whole && k < length; ++k) whole = (static_cast<unsigned char>(name[at + k]) & 0xC0) == 0x80;
        at += whole && lead < 0xF8 ? length : 1;
    }
    return name.substr(0, at);
}

}  // namespace

std::string MakeOutputName(const std::string& inputName, int16_t outputType) {
    // Host paths may use slashes as well.
    size_t cut = inputName.find_last_of("\\:/");
    std::string part = cut == std::string::npos ? inputName : inputName.substr(cut + 1);
    std::string copy = FirstCharacters(part, 8);
    std::string extension = OutType(outputType).format->extensions[0];
    // The first letter alone decides the case of the extension: Sunset gets capitals, sunset does
    // not.
    const bool upper = !copy.empty() && copy[0] >= 'A' && copy[0] <= 'Z';
    if (upper)
        for (char& c : extension) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The eight characters are taken before the dot is looked for: Sunset.bmp is cut to Sunset.b
    // and then to Sunset. The extension must bring its own dot, as none is added.
    size_t dot = copy.rfind('.');
    if (dot != std::string::npos) copy.erase(dot);
    return copy + extension;
}

// Works from outColours and outGrey, so UpdateOutputSettings must have run for the present type.
OutColourForm SetColourForm(const Settings& s) {
    return OutColourFormFor(s.outputType, OutColours{s.outColours, s.outGrey != 0});
}

OutputRequest BuildOutputRequest(const Settings& s) {
    OutputRequest r{};
    r.inputName = s.inputName.c_str();
    r.outputName = s.outputName.c_str();
    r.inputTypeIndex = 1;
    r.inputFileType = s.input.fileType;
    r.outputTypeIndex = s.outputType;
    // The sense is reversed: diffusion 1 in the settings becomes noDiffusion 0 in the request.
    r.noDiffusion = s.diffusion == 1 ? 0 : 1;
    r.toScreen = 0;
    // The view is the whole output picture, starting at 0, 0.
    r.viewWidth = r.width = static_cast<int32_t>(s.outWidth);
    r.viewHeight = r.height = static_cast<int32_t>(s.outHeight);
    r.viewX = r.viewY = 0;
    r.colours = SetColourForm(s);
    r.compressionIndex = OutType(s.outputType).writer->compression;
    r.inputSelected = s.inputSelected;
    r.areaSet = s.areaSet;
    r.areaX = static_cast<int32_t>(s.areaX);
    r.areaY = static_cast<int32_t>(s.areaY);
    r.areaWidth = static_cast<int32_t>(s.areaWidth);
    r.areaHeight = static_cast<int32_t>(s.areaHeight);
    r.paletteMethod = s.paletteMethod;
    r.tiffPredictor = s.tiffPredictor;
    r.filter = s.filter;
    return r;
}

namespace {

void Describe(const char* path, char* message, InputInfo* info, size_t messageSize, uint32_t page,
              CmnFailure* failure) {
    IffIdentity id;
    IffIdentifyFile(path, IFF_TYPE_PROBE, message, messageSize, &id, page);
    // Handed out before the message is tested, so the caller gets the details of a failed read
    // too.
    if (failure) *failure = id.failure;
    // On failure info keeps what the caller put there.
    if (message[0]) return;
    const IffHeader& h = id.header;
    // The picture as it is shown: a quarter-turned one stores its columns
    // as lines.
    const bool turned = h.orientation == IFF_TURN_QUARTER || h.orientation == IFF_TURN_THREE_QUARTERS;
    info->width = turned ? h.height : h.width;
    info->height = turned ? h.width : h.height;
    info->aspectX = turned ? h.aspectY : h.aspectX;
    info->aspectY = turned ? h.aspectX : h.aspectY;
    if (h.hasCmap) info->colours = h.cmapSize;
    else {
        // Without a colour map the count comes from the bits: 8 bits give 256 greys, or 256 cubed
        // = 16777216 colours. 16 bits per component would give 2 to the 48th, which is capped to
        // fit the signed 32-bit field.
        const uint32_t levels = h.bits >= 31 ? 0x7FFFFFFFu : (1u << h.bits);
        const uint64_t all = h.grey ? levels : static_cast<uint64_t>(levels) * levels * levels;
        info->colours = static_cast<int32_t>(all > 0x7FFFFFFF ? 0x7FFFFFFF : all);
    }
    info->grey = h.grey == 1 ? 1 : 0;
    info->fileType = id.fileType;
    info->hasCmap = h.hasCmap ? 1 : 0;
    info->alpha = h.alpha;
    info->kind = id.kind;
    info->images = id.images;
    // Text the library raised during a read that went through still ends up in message, so message
    // can be non-empty although info is filled.
    std::snprintf(message, messageSize, "%s", CmnMessageBuffer());
}

}  // namespace

void VfyInput(const char* path, char* message, InputInfo* info, size_t messageSize) {
    // The screens show what the library raises after a file was chosen.
    CmnErrSetSink(CmnErrCapture);
    // Reads page 0 and asks for no failure details.
    VfyInputOnThread(path, message, info, messageSize, 0, nullptr);
}

void VfyInputOnThread(const char* path, char* message, InputInfo* info, size_t messageSize, uint32_t page,
                      CmnFailure* failure) {
    // The calling thread's former sink is put back at the end, so its own error handling
    // continues.
    const CmnReportHook outer = CmnErrSetThreadSink(CmnErrCapture);
    // Describe copies this buffer into message at the end; text from an earlier file would look
    // like trouble with this one.
    CmnMessageBuffer()[0] = 0;
    Describe(path, message, info, messageSize, page, failure);
    CmnErrSetThreadSink(outer);
}

void VfyFile(const char* path, char* message, uint32_t* width, uint32_t* height, int32_t* colours,
             uint16_t* aspectX, uint16_t* aspectY, int16_t* grey) {
    InputInfo info;
    VfyInput(path, message, &info);
    // On failure none of the results is written, so callers must test message before using them.
    if (message[0]) return;
    *width = info.width;
    *height = info.height;
    *colours = info.colours;
    *aspectX = info.aspectX;
    *aspectY = info.aspectY;
    *grey = info.grey;
}
