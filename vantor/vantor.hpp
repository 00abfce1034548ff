// Vantor, the suite's launcher: a full-screen menu that replaces itself
// with the program the user picks; the program starts the launcher again
// when it ends, passing back its own name so that its item stays
// highlighted.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The program-replacing load: returns only when the program could not be
// started, with the error number (PlatExecReplace; tests pass a recorder).
using VanLoadCall = std::function<int(const char* program, const std::vector<std::string>& args)>;

// Item indexes of the launcher menu.
enum : int16_t { VAN_QUILLMAR = 0, VAN_SNAPWELL = 1, VAN_MORPHAST = 2, VAN_GLIMMORA = 3, VAN_DEPARTON = 4 };

// Runs the launcher: argv[0] is the launcher's own DOS path, argv[1] the
// optional token a returning program passed. Returns the exit status (0)
// once the user leaves; a successful load does not return.
int VanMain(int argc, const char* const* argv, const VanLoadCall& load);

// The launcher directory: argument zero up to and including its last
// backslash; empty when it has none.
std::string VanLauncherDir(const char* argv0);
// The item a token highlights.
int16_t VanHighlight(const char* token);
// The message shown when both loads of a program failed with error.
std::string VanLoadMessage(int error, const char* displayName);
