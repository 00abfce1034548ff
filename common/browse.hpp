// The file browser: a pop-up list of the files of a directory that match a
// set of masks, then its subdirectories, then the drives. Choosing a
// directory or a drive moves there and lists again; choosing a file ends
// the browse.
#pragma once

#include <cstdint>

// Size of a browse path buffer and of the full-name buffer, terminator
// included: a path holds at most 79 characters and is empty (the current
// directory of the current drive) or ends with a backslash.
constexpr int MNU_BROWSE_PATH = 80;

// Lists path + each mask (files), then the directories and the drives, in
// a menu at (row, column), highlighting the entry after lastIndex (-1 when
// nothing was chosen before). path (MNU_BROWSE_PATH bytes) is where the
// browse starts and where the user ended. Result: the chosen file's index,
// with path + file name in fullName (MNU_BROWSE_PATH bytes) and the index
// in *chosenIndex; -1 or -2 for Left or Right; -3 for Esc or when a
// directory or drive cannot be entered (path unchanged). The first call
// installs the critical-error handler MnuCritErr.
int16_t MnuBrowse(char* path, const char* const* masks, int16_t maskCount, int16_t row, int16_t column,
                  int16_t lastIndex, int16_t* chosenIndex, char* fullName);

// Removes the directory before the first "\.." of path: C:\A\B\..\ becomes
// C:\A\, A\..\ becomes empty, C:\..\ stays. 1 when something was removed.
int16_t MnuPathUp(char* path);

// The letters of the present drives ("ACDZ"), at most 26; the text lives
// in a static buffer that the next call overwrites.
const char* MnuDrives();

// Forgets that the critical-error handler was installed, so that the next
// browse installs it again (tests, after PlatReset removed every hook).
void MnuBrowseReset();
