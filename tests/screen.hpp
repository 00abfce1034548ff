// Screen test helper: runs a piece of UI on the headless backend with a key
// script and a fake clock, then compares the text screen with a picture.
//
// A picture is 25 lines of text (UTF-8, code page 437 glyphs as Unicode;
// trailing blanks may be left out) and, optionally, 25 lines of attribute
// keys. Each key stands for an attribute through the legend; '.' (or a
// missing line or column) means "any attribute".
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace screen {

// Resets the platform and the toolkit, queues the key script, sets the
// fake clock and runs ui.
void Run(const char* keyScript, long clockSeconds, const std::function<void()>& ui);

// Attribute byte from foreground and background colours.
constexpr unsigned char Attr(int fg, int bg) { return static_cast<unsigned char>((bg << 4) | fg); }

// Empty when the screen matches; else every differing cell, described.
std::string Diff(const std::vector<std::string>& text, const std::vector<std::string>& attrs = {},
                 const std::map<char, unsigned char>& legend = {});

// Splits a raw string literal into lines (a leading newline is dropped).
std::vector<std::string> Lines(const char* picture);

// The current screen as 25 text lines, for writing new pictures.
std::string Dump();

}  // namespace screen
