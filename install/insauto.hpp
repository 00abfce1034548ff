// Editing C:\AUTOEXEC.BAT so that the suite works after the next start of
// the PC: the installation directory on the PATH, the resident capture
// program, printer timeouts off and QMSETUP. The edit only ever adds or
// replaces whole lines; every line of the file it read is written back.
#pragma once

#include <string>
#include <vector>

// The changes the user chose and the directories they need.
struct InsAutoexecChoice {
    bool path = false;
    bool capture = false;
    bool timeouts = false;
    bool qmsetup = false;
    std::string installDir;  // upper case, no trailing backslash
    std::string tempDir;     // the QMSETUP value
};

// One line of the file as DOS text mode reads it: the text without its
// line break, and whether a line break ended it (only the last line of a
// file can lack one).
struct InsLine {
    std::string text;
    bool lineFeed = true;
};

// What the edit reports: the changes that were not made (or made
// differently), and whether C:\AUTOEXEC.BAT was there at all.
struct InsReport {
    std::vector<std::string> problems;
    bool autoexecFound = true;
    bool updated = false;  // the new contents are in place
};

// DOS text mode: CR LF and a lone LF end a line, Ctrl+Z ends the text.
std::vector<InsLine> InsSplitLines(const std::string& bytes);
// The lines written back in text mode (each line break as CR LF).
std::string InsJoinLines(const std::vector<InsLine>& lines);

// Where the value of a PATH line starts, or -1 when the line is none:
// "PATH" then blanks or '=' signs, or "SET PATH=" with one blank (letters
// in either case).
int InsPathValueStart(const std::string& line);

// Applies the chosen changes to the lines, adding the problems to report.
void InsEditLines(std::vector<InsLine>& lines, const InsAutoexecChoice& choice, std::vector<std::string>& problems);

// The backup the update will make: C:\AUTOEXEC.PRV when C:\AUTOEXEC.OLD is
// there already, else C:\AUTOEXEC.OLD.
std::string InsBackupName();

// Backs C:\AUTOEXEC.BAT up to backupName and rewrites it with the chosen
// changes. The new contents replace the file only once they are written
// in full, so a failure leaves it as it was.
void InsUpdateAutoexec(const InsAutoexecChoice& choice, const std::string& backupName, InsReport& report);
