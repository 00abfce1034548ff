// The Setup pull-down: output file type, output colours, diffusion.
#include <cstdio>
#include <string>
#include <vector>

#include "mainmenu.hpp"
#include "menu.hpp"
#include "output.hpp"
#include "typemenu.hpp"

namespace {

// Each label has 22 characters, so a label and its value together fill the 45 characters of an
// item.
constexpr int kSetupField = 23;
const char* const kSetupLabels[3] = {"Output File Type    : ", "Output Colors       : ", "Intensity Diffusion : "};
// Places of the underlined letters, counted from 0: place 9 is the l of "Colors", which keeps the
// second item apart from the O of the first.
const int16_t kSetupHotkeys[3] = {0, 9, 0};
// Items of 45 characters need a box of 49 columns: from column 39 it would
// run off the 80-column screen and wrap onto the next rows, so the box
// keeps to the screen's right edge.
constexpr int16_t kSetupColumn = 80 - 49 + 1;

// The precision cuts a long value and the width pads a short one, so an item keeps its length
// whatever is chosen. Its 45 characters and the null fit the 64 bytes SetupMenu gives.
void Field(char* out, size_t size, const char* label, const char* value) {
    std::snprintf(out, size, "%s%-*.*s", label, kSetupField, kSetupField, value);
}

}  // namespace

// Runs until a result is negative and returns that result. Choices go straight into Morph.set as
// they are made, so leaving the menu does not undo them.
int16_t SetupMenu() {
    Settings& s = Morph.set;
    MorphBarItem(4, 1);
    // The items point into these buffers, and the popup call after the loop still uses them, so
    // both are declared outside it.
    char texts[3][64];
    MnuItemRec items[4];
    int16_t current = 0, result = 0;
    do {
        const char* diffusion = s.diffusion == 1 ? "Enabled        " : "Disabled       ";
        Field(texts[0], sizeof(texts[0]), kSetupLabels[0], OutType(s.outputType).writer->label);
        Field(texts[1], sizeof(texts[1]), kSetupLabels[1], SetColourChoices[s.colourChoice].label);
        Field(texts[2], sizeof(texts[2]), kSetupLabels[2], diffusion);
        for (int i = 0; i < 3; ++i) items[i] = {kSetupHotkeys[i], texts[i]};
        items[3] = {0, nullptr};
        result = MnuPopup(3, kSetupColumn, items, current, Morph.foreign ? 1 : 0, 0);
        if (result == 0) {
            std::vector<MnuItemRec> types;
            for (int16_t i = 0; i < MenuTypeCount(); ++i)
                types.push_back({MenuTypeHotkey(i), OutType(i).writer->label});
            types.push_back({0, nullptr});
            MorphEraseBottom();
            const int16_t r = MnuPopup(8, 39, types.data(), s.outputType, 0, 1);
            Morph.foreign = 0;
            if (r >= 0 && r != s.outputType) {
                s.outputType = r;
                // The new type may not take the current colour choice; choice 0 then replaces it
                // before the sizes and colours are recomputed below.
                if (!SetChoiceAllowed(s.outputType, s.colourChoice)) s.colourChoice = 0;
                if (s.inputSelected && !Morph.outputNamedByUser) MakeOutputName();
            }
            MnuPopup(8, 39, types.data(), -1, 0, 0);
            // -1 and -2 from the inner list replace the item number and so end the outer loop too.
            // After any other answer result stays 0 and Setup opens again on this item.
            if (r == -1 || r == -2) result = r;
        } else if (result == 1) {
            MnuItemRec list[SET_COLOUR_CHOICES + 1];
            // The list leaves out choices the type does not take, so a position in it is not a
            // colour choice. With only choices 0, 2 and 5 allowed, position 2 stands for choice 5.
            int16_t choices[SET_COLOUR_CHOICES];
            int16_t n = 0, at = 0;
            for (int16_t c = 0; c < SET_COLOUR_CHOICES; ++c) {
                if (!SetChoiceAllowed(s.outputType, c)) continue;
                if (c == s.colourChoice) at = n;
                choices[n] = c;
                list[n++] = {0, SetColourChoices[c].label};
            }
            list[n] = {0, nullptr};
            const int16_t r = MnuPopup(8, 39, list, at, 0, 1);
            if (r >= 0 && r < n) s.colourChoice = choices[r];
            MnuPopup(8, 39, list, -1, 0, 0);
            if (r == -1 || r == -2) result = r;
        } else if (result == 2) {
            s.diffusion = s.diffusion == 1 ? 0 : 1;
        }
        UpdateOutputSettings();
        ShowResolution();
        if (result >= 0) {
            MnuPopup(3, kSetupColumn, items, -1, 0, 0);
            current = result;
        }
    } while (result >= 0);
    MnuPopup(3, kSetupColumn, items, -1, 0, 0);
    MorphBarItem(4, 0);
    return result;
}
