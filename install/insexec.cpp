#include "insexec.hpp"

#include <cstdio>
#include <string>

#include "platdos.hpp"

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
        case InsCommand::Run: return false;
    }
    return false;
}

const std::vector<std::string>& InsCommandLog() { return commandLog; }
void InsClearLog() { commandLog.clear(); }
