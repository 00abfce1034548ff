// The interactive program's own list of output types: of the registry's
// output-type list, the kinds its type menu offers, with the letter the
// menu underlines and the prompt for the output file's name. The registry
// says what a format is; how this program's menus show it lives here.
#pragma once

#include <cstdint>

// The types the interactive program offers: the first entries of the
// output-type list (PNG and PNM, after them, are written from the command
// line only). Settings files store a type as its place in that list.
int16_t MenuTypeCount();
// The hotkey (0-based letter of the label) and the output-name prompt of an
// offered type; -1 and an empty text for any other.
int16_t MenuTypeHotkey(int16_t type);
const char* MenuTypePrompt(int16_t type);
