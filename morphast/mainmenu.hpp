// The interactive converter: its run state, the main screen, the menu bar
// and the pull-down handlers behind it.
#pragma once

#include <cstdint>
#include <string>

#include "settings.hpp"

// Six text colours and nine background colours, in the numbers of the
// 16-colour text palette.
struct MorphColourScheme {
    int16_t text[6] = {14, 14, 14, 15, 15, 14};
    int32_t back[9] = {4, 4, 1, 4, 1, 0, 4, 2, 1};
};

// The version the interactive converter's status line shows (its screens
// keep the suite's numbering); the command line's --version names it too.
constexpr const char* MORPH_SCREEN_VERSION = "Version 2.7.0";

constexpr size_t MORPH_MASK_SIZE = 24;

// One instance for the whole run.
struct MorphRun {
    Settings set;  // input, output name, type, colours, diffusion, crop, resize
    int16_t launched = 0;
    std::string programDir;
    std::string configPath;
    int16_t foreign = 0;
    std::string browsePath;
    std::string lastOutput;
    std::string fileMask = "All Image Masks";
    int16_t maskChoice = 11;
    int16_t preserved = 1;
    int16_t outputNamedByUser = 0;
    int16_t msgShown = 0;
    int16_t msgWidth = 0;
    MorphColourScheme colours;
};
extern MorphRun Morph;

// Start values of the run state (the tests start each session with it).
void MorphReset();
// Hands the scheme to the toolkit's colour settings.
void MorphInstallColours();
// Text mode 3: title, menu bar, empty work area, status line.
void MorphDrawMainScreen();
// Highlights (or not) a menu bar item, 1 Convert to 5 Quit.
void MorphBarItem(int16_t item, int16_t selected);
// Writes text (empty: nothing) into the middle of the status row, the
// bottom row of the main screen.
void MorphStatusNote(const char* text);

// Menu bar handlers: -1 moved left, -2 moved right; QuitMenu gives 1 when
// the user confirms.
int16_t ConvertMenu();
int16_t SetupMenu();
int16_t CropMenu();
int16_t ResizeMenu();
int16_t QuitMenu();

// The settings rules on the run state.
void UpdateOutputSettings();
void MakeOutputName();
void ShowResolution();
// Rows 20 to 23, where the resolution box and the messages go.
void MorphEraseBottom();

// The whole interactive program: start-up, menu bar loop, exit. argv[0] is
// the program's path; "vantor" as argv[1] means the launcher started us.
int MorphastMain(int argc, const char* const* argv);
// How the program starts another one in its place at exit: program (found
// along PATH when searchPath), its argument vector (null-terminated). It
// returns only when the start did not happen (false).
using MorphStarter = bool (*)(const char* program, const char* const* args, bool searchPath);
void MorphSetStarter(MorphStarter start);
