// Program chaining and the command interpreter: our stand-in for the DOS
// program loader (exec with a PATH search, .COM/.EXE/.BAT) and for
// COMMAND.COM running batch files and command lines.
//
// Program names. A name is a DOS (or host) path with or without an
// extension: "MORPHAST", "morphast.exe", "C:\QMVANT\VANTOR.EXE",
// "Z:\work\build\bin\vantor". The host has no .COM or .EXE files, so a
// .COM or .EXE name stands for a host executable of that name or of the
// bare base name, matched without regard to letter case: "MORPHAST.EXE"
// finds MORPHAST.EXE, morphast.exe, or the host program morphast.
//
//   no extension  tries, in each directory, X.COM, X.EXE, the bare X, X.BAT
//   .COM / .EXE   X.COM (X.EXE), then the bare X
//   .BAT          X.BAT only; batch files are text run by our interpreter
//   other         the file as named
//
// A host file counts only when it is a regular file with execute
// permission (batch files: readable). Search: a name with a directory part
// (a '\', '/' or drive letter; ".\X" for the current directory) is looked
// up only there. A bare name is looked up in the suite's own program
// directory (PlatProgramDir) first, then in each directory of PATH; never
// in the current directory, so a file dropped where the user happens to
// stand cannot run in place of a suite program. PATH entries are DOS paths
// separated by ';' ("C:\QMVANT;Z:\usr\bin"), or, when the value holds
// neither ';' nor '\', a host PATH separated by ':'; entries that depend on
// the current directory (empty, ".", "bin", "C:BIN") are skipped. Every
// directory and file name goes through PlatHostPath (dospath.hpp).
//
// Programs always run from an argument vector with execv or posix_spawn,
// never through a host shell: what an argument holds cannot change which
// program runs or what it is given.
//
// Error numbers are those the DOS C libraries' exec and spawn calls leave
// in errno.
#pragma once

#include <string>
#include <vector>

enum : int {
    PLAT_EXEC_OK = 0,
    PLAT_EXEC_ENOENT = 2,   // no such program (or directory)
    PLAT_EXEC_E2BIG = 7,    // argument list too long
    PLAT_EXEC_ENOEXEC = 8,  // not a program the host can run
    PLAT_EXEC_ENOMEM = 12,  // insufficient memory
    PLAT_EXEC_EACCES = 13,  // found but may not be run
    PLAT_EXEC_EINVAL = 22,  // empty program name or argument list
};

// Finds the host file a program name stands for, as above. Empty when
// there is none.
std::string PlatFindProgram(const char* name);

// The directory searched first for a bare program name: by default the
// host directory of the running program's own file (the suite's programs
// are installed side by side). PlatSetProgramDir moves it (tests; a DOS or
// host directory); null or empty goes back to the default.
std::string PlatProgramDir();
void PlatSetProgramDir(const char* dir);

// True when a host path names a batch file (extension .BAT, any case).
bool PlatIsBatchFile(const std::string& hostPath);

// The full DOS path of the running program ("Z:\work\build\bin\vantor"),
// what DOS gives a program as argument zero: its directory part ends at the
// last backslash. From the host's record of the running executable; when
// that is not available, from argv0 (a path, else searched on the host
// PATH). argv0 in DOS form (a drive letter or a backslash) is returned as
// it is.
std::string PlatProgramPath(const char* argv0);

// The DOS path of a host path (the drive whose directory holds it, the
// longest match; Z: is the host root); a relative path is taken from the
// working directory. Empty when no drive holds it.
std::string PlatDosPathOf(const std::string& hostAbs);

// Replaces the running program with another, like exec: args[0] is
// argument zero (the child sees the full path of the program found there,
// as under DOS), args[1]... the arguments. The screen is handed back first
// (PlatShutdown), so the child finds the terminal as it was before this
// program started. A batch file runs through the interpreter (below) and
// the process then ends with the batch's status; a program called on the
// batch's last line replaces the process in turn.
//
// Returns only when the program could not be started, with a PLAT_EXEC_*
// number; the screen backend that was running is running again then, with
// the screen as it was.
int PlatExecReplace(const char* program, const std::vector<std::string>& args);

// ---- The command interpreter --------------------------------------------
//
// One command per line: CR LF, a lone LF and a lone CR each end a line,
// and a command line handed over ends at its first line break. A leading
// '@' hides the line from the echo;
// "> file" and ">> file" send the command's standard output to a file
// (NUL discards it, CON is the console); words may be put in double quotes
// to hold blanks or '>' ("copy "C:\MY DIR\A.PCX" D:\"). There are no
// pipes and no input redirection: an unquoted '|' or '<' is refused
// ("Syntax error"). Built-in commands
// (letter case does not matter):
//
//   COPY src [dst] [/B] [/V] [/Y]   binary copy; src may hold * and ? in
//                                   its name; dst a directory or a file
//                                   name (default: the current directory);
//                                   host FIFOs, sockets and device nodes
//                                   are refused, never opened; a file
//                                   is replaced only by a whole copy
//                                   (a link keeps pointing at it, a
//                                   read-only one is refused)
//   DEL (ERASE) path                deletes files; * and ? in the name. A
//                                   whole directory (a directory, or a
//                                   name of wildcards alone such as *.*)
//                                   first asks "Are you sure (Y/N)?"; the
//                                   answer comes from the keyboard, else
//                                   from a line of standard input, and
//                                   without one nothing is deleted
//   MD (MKDIR) dir, RD (RMDIR) dir  makes or removes a directory
//   CD (CHDIR) [dir]                changes or shows the current directory
//   ECHO [ON|OFF|text]              text to standard output; ON/OFF: echo
//                                   of batch lines
//   REM ...                         a remark
//   CALL batch [args]               runs a batch file and comes back
//   anything else                   a program (or batch file) call with its
//                                   words as arguments
//
// Devices: CON, NUL, PRN, AUX, COM1 to COM4 and LPT1 to LPT3 are devices in
// any directory and with any extension, as under DOS, never files: CON is
// the console (COPY X CON shows X; COPY CON X reads standard input up to a
// Ctrl-Z), NUL is empty and discards; the host has no printer or serial
// port behind the others, so writing or reading them fails ("Write fault
// error writing device PRN") and no file of that name is made. DEL and MD
// refuse device names. Host-style paths ("/tmp/con") are plain files.
//
// In a batch file %0 to %9 are its name and arguments (%% is a '%'); a
// substituted argument stays inside the word it was written in and is not
// read again for blanks, quotes or '>'. A batch file called from a batch
// file without CALL takes over, as under DOS. Messages (such as "File not
// found" or "1 file(s) copied") go to the command's standard output, so
// "> NUL" silences them.
//
// Standard output of built-ins that is not redirected goes to the process's
// standard output, or, while the terminal backend owns the screen, to the
// text screen at the cursor. Programs called while a screen backend runs
// share the terminal: callers redirect their output.
//
// Status: a program's exit code (128 + signal when it was killed); 0 for a
// built-in that succeeded, 1 when it failed or when a program could not be
// started ("Bad command or file name").

// Runs one command line.
int PlatRunCommand(const char* commandLine);

// Runs one command given as words, without reading the words for blanks,
// quotes or '>': args[0] is the command or program, stdoutTo (null or
// empty: not redirected) where its standard output goes, e.g. "NUL".
int PlatRunArgs(const std::vector<std::string>& args, const char* stdoutTo = nullptr);

// Runs a batch file (a DOS or host path, found like a program when it has
// no directory part) with its arguments: args[0] is %0.
int PlatRunBatch(const char* batchFile, const std::vector<std::string>& args);

// Quotes a word for a command line when it needs it (blanks, '>', '<',
// '|', '@' at the start, or empty), so PlatRunCommand reads it back as
// that one word. A word holding '"' cannot be quoted: empty result.
std::string PlatQuoteWord(const std::string& word);
