#include "insexec.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platexec.hpp"
#include "platsys.hpp"

extern char** environ;

namespace {

std::vector<std::string> commandLog;

// Runs a program from an argument vector, never through a shell, in the
// directory that holds it (a self-extracting archive unpacks beside
// itself), with its output sent to NUL.
bool DoRun(const std::string& program, const std::string& argument) {
    const std::string host = PlatFindProgram(program.c_str());
    if (host.empty()) return false;
    const std::string dir = host.substr(0, host.find_last_of('/') + 1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    std::string arg0 = program, arg1 = argument;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    pid_t pid = 0;
    // What the program writes to the terminal (its messages) goes to the
    // terminal's own screen, and the panels come back whole after it.
    PlatLendTerminal();
    const int e = posix_spawn(&pid, host.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    bool waited = e == 0;
    while (waited && waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) waited = false;
    PlatReclaimTerminal();
    return waited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::string InsCommand::Line() const {
    std::string line = verb == Copy ? "copy" : verb == Del ? "del" : "";
    for (const std::string& a : args) {
        if (!line.empty()) line += ' ';
        line += a;
    }
    return line + " > NUL";
}

bool InsRun(const InsCommand& command) {
    commandLog.push_back(command.Line());
    // The words go to the command interpreter as they are: nothing in them
    // is read again, so a typed directory cannot change what runs.
    switch (command.verb) {
        case InsCommand::Copy:
            return command.args.size() == 2 && PlatRunArgs({"COPY", command.args[0], command.args[1]}, "NUL") == 0;
        case InsCommand::Del: return command.args.size() == 1 && PlatRunArgs({"DEL", command.args[0]}, "NUL") == 0;
        case InsCommand::Run:
            return command.args.size() == 2 && DoRun(command.args[0], command.args[1]);
    }
    return false;
}

const std::vector<std::string>& InsCommandLog() { return commandLog; }
void InsClearLog() { commandLog.clear(); }
