// The interactive program's own list of output types: of the registry's
// output-type list, the kinds its type menu offers, with the letter the
// menu underlines, the prompt for the output file's name and the browser's
// masks of their files. The registry says what a format is; how this
// program's menus show it lives here.
#pragma once

#include <cstdint>
#include <vector>

#include "menu.hpp"

// The types the interactive program offers: the first entries of the
// output-type list (PNG and PNM, after them, are written from the command
// line only). Settings files store a type as its place in that list.
int16_t MenuTypeCount();
// The hotkey (0-based letter of the label) and the output-name prompt of an
// offered type; -1 and an empty text for any other.
int16_t MenuTypeHotkey(int16_t type);
const char* MenuTypePrompt(int16_t type);

// The file mask list of the Convert menu: the masks of each offered type in
// list order (two for SGI, none for the second TIFF kind), SNAPWELL.*,
// "All Image Masks" and "User Specified", ended by a null text. Settings
// files store a choice as its place in this list.
const std::vector<MnuItemRec>& MenuMaskList();
constexpr const char* MENU_ALL_MASKS = "All Image Masks";
// Where "User Specified" stands in the list.
int16_t MenuUserMaskChoice();
// What the browser lists for "All Image Masks": every mask above it, then
// those of the formats read but offered as no type (PNG, JPEG, PNM).
const std::vector<const char*>& MenuAllImageMasks();
