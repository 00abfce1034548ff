// The installer's file commands: copy, delete and running the
// colour-correction archive. Each command is a verb with its arguments
// kept apart, never a line parsed again, so a directory the user typed
// (blanks, '>' and all) stays one argument and cannot change what the
// command does.
#pragma once

#include <string>
#include <vector>

struct InsCommand {
    enum Verb { Copy, Del, Run } verb = Copy;
    std::vector<std::string> args;  // Copy: source (may hold * and ?), target; Del: pattern; Run: program, argument
    // The DOS command line it stands for, output to NUL ("copy A:\x C:\Y > NUL").
    std::string Line() const;
};

// Runs a command; true when it did all it says (every matching file copied
// or deleted, the program run and ended with code 0). Callers that follow
// the distribution's copy list ignore the result, as a missing optional
// file must not stop an installation.
bool InsRun(const InsCommand& command);

// Every command run since the last InsClearLog, in order (tests, and the
// trace with DEBUG set).
const std::vector<std::string>& InsCommandLog();
void InsClearLog();
