// The installer's run: copying the suite from its distribution diskettes
// into an installation directory, unpacking the colour-correction files
// and the questions that lead to the AUTOEXEC.BAT update, one framed panel
// per step in the 640-wide 16-colour graphics mode.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platdos.hpp"

struct InsState {
    std::string sourceDir;  // the distribution, ending with a backslash
    std::string installDir = "C:\\QMVANT";
    std::string defaultDir;
    std::string ddtDir;
    std::string tempDir;
    std::string errorText = "?";  // the last directory-check failure; set so the first check runs
    bool dirOk = true;
    bool configure = false, path = false, capture = false, timeouts = false, qmsetup = false;
    bool goAhead = false;  // the AUTOEXEC.BAT update confirmed
    int diskette = 1;
    bool autoexecFound = true;
    bool autoexecUpdated = false;
    std::vector<std::string> problems;  // copy failures, then what the AUTOEXEC.BAT update reports
    size_t problemsReported = 0;        // how many of them the report screen has shown
    int copyFailures = 0;               // copy steps (and the extraction) that failed
    bool archiveMissing = false;        // the colour-correction archive did not arrive
    int lastCheck = 0;  // 0 passed, 1 cannot create, 2 write protected, 3 not enough space, -1 a malformed path
    std::string backupName;    // chosen on the confirmation screen
    std::vector<int> screens;  // every screen shown, in order
    // Called after the key that follows a diskette request (2 or 3), so a
    // test can put the next diskette in; empty in the program.
    std::function<void(int)> disketteInserted;
};

// Checks a directory the user gave (the installation directory, or the
// temporary files directory when install is false), making it when it is
// missing. A name DOS could not create (InsDosPathOk) fails as a directory
// that cannot be created. Returns the check code (0 when it passed) and leaves the
// failure in errorText.
int InsCheckDir(InsState& s, const std::string& path, bool install);
// Enough room on the drive for the suite.
bool InsEnoughSpace(const PlatDiskFree& info);

// Draws screen n (0-19; 19 ends a run in which files did not arrive) and, for the screens that end with an answer or a
// key, waits for it; Y/N screens set their answer in s.
void InsScreen(InsState& s, int n);
// The Y/N prompt on a text row, centred; returns the answer.
bool InsAskYesNo(int row, const char* prompt, bool defaultYes);
// The directory prompt at the bottom; the buffer changes only for a
// confirmed text, otherwise the QMSETUP answer becomes no.
void InsAskDir(InsState& s, const char* label, std::string& buffer, bool install);

// The whole run after the name check, from the welcome screen to the last
// screen, in the current video mode.
void InsInstall(InsState& s);

// INSTALL's exit status: 0 when every copy step succeeded, 1 when one
// failed (or the program cannot run: a wrong name, no graphics mode), 2
// without a terminal.
inline constexpr int INS_EXIT_OK = 0;
inline constexpr int INS_EXIT_COPY_FAILED = 1;
inline constexpr int INS_EXIT_NO_TERMINAL = 2;

// The program: the name check, the graphics mode, the run. argv0 is the
// name the program was started under, programPath its full DOS path.
int InsMain(const char* argv0, const std::string& programPath);
