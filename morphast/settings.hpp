// The converter's settings and the rules that turn them into a conversion
// request. The interactive menus and the command line both go through here.
#pragma once

#include <cstdint>
#include <string>

#include "output.hpp"

constexpr int SET_COLOUR_CHOICES = 7;

struct ColourChoice {
    const char* label;
    int32_t colours;
    int16_t grey;
};
extern const ColourChoice SetColourChoices[SET_COLOUR_CHOICES];

static_assert(SET_COLOUR_CHOICES == IFF_CHOICE_COUNT, "the colour list is the one writers' masks count in");

// Whether output type (OutType) takes colour choice k.
bool SetChoiceAllowed(int16_t type, int16_t choice);

// The description of the selected input, as VfyFile leaves it.
struct InputInfo {
    uint32_t width = 0, height = 0;
    int32_t colours = 0;
    uint16_t aspectX = 1, aspectY = 1;
    int16_t grey = 0;
    // The file type the probe found, carried into the request so that the
    // conversion opens the file with its driver at once; 0: probe again.
    int16_t fileType = 0;
    int16_t hasCmap = 0;  // the colours come from a map (--identify --json: "indexed")
    IffAlpha alpha = IffAlpha::None;  // the alpha the input holds
    // What the format says beyond the header ("tiled LZW 16-bit RGB"), and
    // how many images the file holds.
    std::string kind;
    uint32_t images = 1;
};

struct Settings {
    std::string inputName;
    std::string outputName;
    int16_t outputType = 2;
    int16_t colourChoice = 0;
    int16_t diffusion = 1;      // 1 = Enabled
    int16_t inputSelected = 0;
    InputInfo input;
    // Crop.
    int16_t areaSet = 0;
    uint32_t areaX = 0, areaY = 0, areaWidth = 0, areaHeight = 0;
    // Resize.
    int16_t resizeOn = 0;
    uint16_t sliderPosition = 40;
    // An explicit factor or size (command line) replaces the slider.
    bool useFactor = false;
    float factor = 1.0f;
    bool useSize = false;
    uint32_t sizeWidth = 0, sizeHeight = 0;
    // Results of UpdateOutputSettings.
    uint32_t outWidth = 0, outHeight = 0;
    int32_t outColours = 0;
    int16_t outGrey = 0;
    // Command-line choices (OutputRequest); the interactive program keeps
    // the first of each.
    OutPalette paletteMethod = OutPalette::Classic;
    OutPredictor tiffPredictor = OutPredictor::None;
    OutFilter filter = OutFilter::Interactive;
};

// The resize factor of a slider position (12 to 69; 40 keeps the size).
float SetSliderFactor(uint16_t position);
// Recomputes the output size and colours; does nothing without an input.
void UpdateOutputSettings(Settings& s);
// The output name derived from the input name and the output type.
std::string MakeOutputName(const std::string& inputName, int16_t outputType);
// The request's colours for the current choice and type.
OutColourForm SetColourForm(const Settings& s);
// The request for converting the current input to the current output.
OutputRequest BuildOutputRequest(const Settings& s);

// Describes a candidate input, opening it once: message (messageSize
// bytes; the command line gives room for whole paths) empty on success,
// when info holds the description.
void VfyInput(const char* path, char* message, InputInfo* info, size_t messageSize = OUT_MESSAGE_SIZE);
// The same, its library messages caught on the calling thread alone: the
// process-wide error sink is left as it is (a batch describes its files on
// several threads at once).
// page: the image of a file that holds several, from 0. failure, when
// given, receives why the file cannot be described, with its context.
void VfyInputOnThread(const char* path, char* message, InputInfo* info, size_t messageSize = OUT_MESSAGE_SIZE,
                      uint32_t page = 0, CmnFailure* failure = nullptr);
// The same with one pointer for each field.
void VfyFile(const char* path, char* message, uint32_t* width, uint32_t* height, int32_t* colours,
             uint16_t* aspectX, uint16_t* aspectY, int16_t* grey);
