// The format registry: what the library and the programs know of each
// format. Every driver declares one record beside its code; the driver
// library's list (drivers/ifdlist.cpp) collects them, and everything else
// (binding, probing order, the output-type list, the command line, the help
// text) reads them from here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "iff.hpp"

// The converter's colour choices, in the order of its colour list; a
// writer's mask has bit k set when it takes choice k.
enum IffColourChoice : uint8_t {
    IFF_CHOICE_DEFAULT = 0,
    IFF_CHOICE_GREY2 = 1,
    IFF_CHOICE_COLOUR16 = 2,
    IFF_CHOICE_GREY16 = 3,
    IFF_CHOICE_COLOUR256 = 4,
    IFF_CHOICE_GREY256 = 5,
    IFF_CHOICE_RGB = 6,
    IFF_CHOICE_COUNT = 7,
};

// A writer's mask; the default choice is always allowed.
constexpr uint8_t IffChoices(std::initializer_list<IffColourChoice> list) {
    uint8_t bits = 1u << IFF_CHOICE_DEFAULT;
    for (IffColourChoice c : list) bits = static_cast<uint8_t>(bits | (1u << c));
    return bits;
}

constexpr uint8_t IFF_CHOICES_MAPPED = IffChoices(
    {IFF_CHOICE_GREY2, IFF_CHOICE_COLOUR16, IFF_CHOICE_GREY16, IFF_CHOICE_COLOUR256, IFF_CHOICE_GREY256});
constexpr uint8_t IFF_CHOICES_ALL = IFF_CHOICES_MAPPED | IffChoices({IFF_CHOICE_RGB});

// Compression choices of a writer (OutCompressionCode turns them into the
// library's compression codes).
enum IffWriterCompression : int16_t {
    IFF_WRITE_PLAIN = 0,
    IFF_WRITE_RLE = 1,
    IFF_WRITE_LZW = 2,
};

// One entry of the output-type list: a format written in one way.
struct IffWriterKind {
    // Place in the output-type list. Settings files store it, so a kind
    // keeps its place for good; a new kind takes the next free one.
    int16_t listPosition;
    const char* label;     // "TIFF (LZW)": messages, and the interactive type list
    const char* cliName;   // "tiff-lzw": --type
    IffWriterCompression compression;
    uint8_t colourChoices;  // IffChoices(...)
    bool greyCapable;       // writes grey images as grey, not as a map of greys
    bool keepsAspect;       // records the pixel aspect; else pixels are made square by stretching
};

constexpr size_t IFF_MAX_EXTENSIONS = 4;

// What a format can say of a file beyond its header: its kind in words
// ("tiled LZW 16-bit RGB"; empty when there is nothing to add) and how many
// images it holds.
struct IffDescription {
    char kind[IFF_KIND_TEXT_SIZE] = {};
    uint32_t pages = 1;
};

struct IffFormat {
    int16_t fileType;            // the library's file type code (also the probing order)
    const char* name;            // "SUN RASTER", as --identify shows it
    const char* invalidMessage;  // "Invalid SUN RASTER File : %s" when a named file is not one; may be null
    // Lower case with the dot; the first is the one output names get.
    const char* extensions[IFF_MAX_EXTENSIONS];
    IfdOps ops;  // null write slots: read only
    // Whether the writer moves back in its file (it then needs a regular
    // file, not a pipe or a device).
    bool writerSeeks;
    std::span<const IffWriterKind> writers;  // empty: the format is only read
    // Optional: describes the file rec names (read mode); false when it
    // cannot. Null: the header says all there is.
    bool (*describe)(IffOpenRec* rec, IffDescription* out) = nullptr;
};

// The drivers' records, from the driver library (drivers/ifdlist.cpp), in
// any order.
std::span<const IffFormat* const> IfdFormatList();

// Every format by file type code, ascending: the order of probing.
std::span<const IffFormat* const> IffFormats();
// The record of a code, or null.
const IffFormat* IffFindFormat(int16_t fileType);
// The highest file type code any driver declares.
int16_t IffLastTypeCode();

// The output-type list: every writer of every format, by list position.
struct IffOutputKind {
    const IffFormat* format;
    const IffWriterKind* writer;
};
std::span<const IffOutputKind> IffOutputKinds();
// The output type whose format has this extension (any case, with the dot),
// its first writer; -1 when none.
int16_t IffOutputKindOfExtension(const char* extension);
