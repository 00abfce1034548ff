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
// fromCtrlZ (when given) receives the bytes from the Ctrl+Z to the end,
// which are no text to DOS but are kept.
std::vector<InsLine> InsSplitLines(const std::string& bytes, std::string* fromCtrlZ = nullptr);
// The lines written back in text mode (each line break as CR LF), then the
// bytes from the Ctrl+Z on as they were read.
std::string InsJoinLines(const std::vector<InsLine>& lines, const std::string& fromCtrlZ = {});

// A path DOS could create: "X:\" and names without blanks, wildcards,
// control characters or any of ; , = + < > | " [ ] (so a directory can go
// into a PATH or SET line as one entry), and no part a device name.
bool InsDosPathOk(const std::string& path);
// A name DOS keeps for a device (NUL, CON, PRN, AUX, CLOCK$, COM1-COM9,
// LPT1-LPT9), with or without an extension, in any case.
bool InsDosDeviceName(const std::string& component);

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
// changes. The new contents go to a scratch file the update creates itself
// (never through an existing name; unnamed where the file system allows
// it, so that not even a kill leaves it behind) beside the file, with the file's mode
// and owner, and replace it only once they are written in full, so a
// failure leaves it as it was. A link is followed: the file it names is
// edited and the link kept. A read-only file (also for root), a FIFO or a
// device is reported and left alone. Bytes after a Ctrl+Z are kept.
void InsUpdateAutoexec(const InsAutoexecChoice& choice, const std::string& backupName, InsReport& report);
