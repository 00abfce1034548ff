// The file browser: a pop-up list of the files of a directory that match a
// set of masks, then its subdirectories, then the drives. Choosing a
// directory or a drive moves there and lists again; choosing a file ends
// the browse.
#pragma once

#include <cstdint>
#include <string>

// Lists path + each mask (files), then the directories and the drives, in
// a menu at (row, column), highlighting the entry after lastIndex (-1 when
// nothing was chosen before). path is where the browse starts (empty: the
// current directory of the current drive; else it ends with a backslash)
// and where the user ended; paths of any length the host takes can be
// browsed. Every entry is listed: a name wider than its column is shown
// shortened with MNU_CUT_MARK, and choosing it picks the real name. Result:
// the chosen file's index, with path + file name in fullName and the index
// in *chosenIndex; -1 or -2 for Left or Right; -3 for Esc or when a
// directory or drive cannot be entered (path unchanged). The first call
// installs the critical-error handler MnuCritErr.
int16_t MnuBrowse(std::string& path, const char* const* masks, int16_t maskCount, int16_t row, int16_t column,
                  int16_t lastIndex, int16_t* chosenIndex, std::string* fullName);

// The widths of the list's columns: a file name, and a directory name
// before its "<DIR>".
constexpr size_t MNU_BROWSE_FILE_WIDTH = 18;
constexpr size_t MNU_BROWSE_DIR_WIDTH = 12;

// Removes the directory before the first "\.." of path: C:\A\B\..\ becomes
// C:\A\, A\..\ becomes empty, C:\..\ stays. 1 when something was removed.
int16_t MnuPathUp(char* path);
int16_t MnuPathUp(std::string& path);

// The letters of the present drives ("ACDZ"), at most 26; the text lives
// in a static buffer that the next call overwrites.
const char* MnuDrives();

// Forgets that the critical-error handler was installed, so that the next
// browse installs it again (tests, after PlatReset removed every hook).
void MnuBrowseReset();
