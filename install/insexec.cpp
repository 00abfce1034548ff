#include "insexec.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platdos.hpp"

extern char** environ;

namespace {

std::vector<std::string> commandLog;

// Splits "A:\DDT\*.PS" into "A:\DDT\" and "*.PS".
void SplitDir(const std::string& path, std::string& dir, std::string& name) {
    size_t cut = path.find_last_of("\\/:");
    dir = cut == std::string::npos ? "" : path.substr(0, cut + 1);
    name = cut == std::string::npos ? path : path.substr(cut + 1);
}

bool IsDirectory(const std::string& path) {
    unsigned attrib = 0;
    return PlatGetFileAttr(path.c_str(), &attrib) == 0 && (attrib & PLAT_A_SUBDIR);
}

bool CopyFile(const std::string& from, const std::string& to) {
    FILE* in = PlatFopen(from.c_str(), "rb");
    if (!in) return false;
    FILE* out = PlatFopen(to.c_str(), "wb");
    if (!out) {
        std::fclose(in);
        return false;
    }
    // The host keeps programs runnable by their mode bits; a copy keeps them.
    struct stat st;
    if (fstat(fileno(in), &st) == 0) fchmod(fileno(out), st.st_mode & 0777);
    bool ok = true;
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0)
        if (std::fwrite(buf, 1, n, out) != n) {
            ok = false;
            break;
        }
    ok = !std::ferror(in) && ok;
    std::fclose(in);
    ok = (std::fclose(out) == 0) && ok;
    if (!ok) PlatRemove(to.c_str());  // no half copy left behind
    return ok;
}

// The names a pattern matches, as DOS lists them (files only).
std::vector<std::string> Matches(const std::string& pattern, std::string& dir) {
    std::string name;
    SplitDir(pattern, dir, name);
    std::vector<std::string> names;
    PlatFind find;
    for (unsigned e = PlatFindFirst(pattern.c_str(), PLAT_A_NORMAL, &find); e == 0; e = PlatFindNext(&find))
        if (!(find.attrib & PLAT_A_SUBDIR)) names.push_back(find.name);
    return names;
}

bool DoCopy(const std::string& source, const std::string& target) {
    std::string dir;
    std::vector<std::string> names = Matches(source, dir);
    if (names.empty()) return false;
    const bool intoDir = IsDirectory(target);
    if (!intoDir && names.size() > 1) return false;
    std::string prefix = target;
    if (intoDir && !prefix.empty() && prefix.back() != '\\' && prefix.back() != ':') prefix += '\\';
    bool ok = true;
    for (const std::string& n : names) ok = CopyFile(dir + n, intoDir ? prefix + n : target) && ok;
    return ok;
}

bool DoDel(const std::string& pattern) {
    std::string dir;
    std::vector<std::string> names = Matches(pattern, dir);
    bool ok = !names.empty();
    for (const std::string& n : names) ok = PlatRemove((dir + n).c_str()) == 0 && ok;
    return ok;
}

// The host has no .EXE files: "HUEPAK.EXE" stands for a host program of
// that name or of its bare base name.
std::string HostProgram(const std::string& dosName) {
    std::string host = PlatHostPath(dosName.c_str(), false);
    struct stat st;
    auto runnable = [&](const std::string& p) { return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0; };
    if (runnable(host)) return host;
    size_t dot = dosName.find_last_of('.');
    size_t cut = dosName.find_last_of("\\:/");
    if (dot != std::string::npos && (cut == std::string::npos || dot > cut)) {
        std::string bare = PlatHostPath(dosName.substr(0, dot).c_str(), false);
        if (runnable(bare)) return bare;
    }
    return "";
}

// Runs a program from an argument vector, never through a shell, in the
// directory that holds it (a self-extracting archive unpacks beside
// itself), with its output sent to NUL.
bool DoRun(const std::string& program, const std::string& argument) {
    const std::string host = HostProgram(program);
    if (host.empty()) return false;
    const std::string dir = host.substr(0, host.find_last_of('/') + 1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    std::string arg0 = program, arg1 = argument;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    pid_t pid = 0;
    const int e = posix_spawn(&pid, host.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (e != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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
    switch (command.verb) {
        case InsCommand::Copy: return command.args.size() == 2 && DoCopy(command.args[0], command.args[1]);
        case InsCommand::Del: return command.args.size() == 1 && DoDel(command.args[0]);
        case InsCommand::Run: return command.args.size() == 2 && DoRun(command.args[0], command.args[1]);
    }
    return false;
}

const std::vector<std::string>& InsCommandLog() { return commandLog; }
void InsClearLog() { commandLog.clear(); }
