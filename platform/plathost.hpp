// The process on its host: the standard descriptors it starts with, and
// names made safe to print on a terminal.
#pragma once

#include <string>

// Makes sure descriptors 0, 1 and 2 are open, onto /dev/null where one was
// closed (the shell's <&-, >&-, 2>&-), so that no file the program opens
// later takes such a number and receives its messages or its pictures.
// Called first thing in main, before any thread.
void PlatKeepStandardDescriptorsOpen();
// Whether descriptor fd (0, 1 or 2) was closed when the program started.
bool PlatStandardDescriptorWasClosed(int fd);

// A host name as messages and progress lines show it: unchanged when it
// holds no control character and is valid UTF-8; otherwise quoted for the
// shell, as GNU coreutils does, with each such byte as an escape inside
// $'...' ('a'$'\033''[2Jb'), so that a name cannot drive the terminal.
std::string PlatQuotedName(const std::string& name);
// A message as it is printed: every byte that would not print (a control
// character, a stray byte of invalid UTF-8) as a C escape (\033, \n).
std::string PlatPrintableText(const std::string& text);
