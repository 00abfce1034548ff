#include "browse.hpp"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "criterr.hpp"
#include "menu.hpp"
#include "platdos.hpp"

namespace {

constexpr int kEntries = 100;  // room reserved at first; a longer list scrolls
// The menu counts its items in 16 bits, and below -3 are its own answers:
// files stop short of this so that the directories and drives all show.
constexpr int kListLimit = 32000;
constexpr size_t kDirColumn = 9;  // "<DIR>" starts in the tenth column for names of up to 8

// The two differ when a name is shortened or padded for display; paths are built from name, never
// from text.
struct Entry {
    std::string text;  // as shown
    std::string name;  // the file or directory name itself
};

// Indexes below files are files, the next dirs entries are directories, and the rest are drives.
// The lists must therefore be filled in that order.
struct EntryList {
    std::vector<Entry> entry;
    std::vector<MnuItemRec> items;
    int files = 0;
    int dirs = 0;

    int Count() const { return static_cast<int>(entry.size()); }
    void Add(std::string text, std::string name) { entry.push_back({std::move(text), std::move(name)}); }
    void Clear() {
        entry.clear();
        items.clear();
        files = dirs = 0;
    }
    // The menu over the entries, ended by the null record.
    const MnuItemRec* Menu() {
        // The records point into the entries' own strings, so the menu is valid only until entries
        // are added or cleared.
        items.clear();
        for (const Entry& e : entry) items.push_back({-1, e.text.c_str()});
        items.push_back({-1, nullptr});
        return items.data();
    }
};

bool handlerInstalled = false;
char driveLetters[27];

bool IsDirectory(const std::string& path) {
    unsigned attrib = 0;
    return PlatGetFileAttr(path.c_str(), &attrib) == 0 && (attrib & PLAT_A_SUBDIR);
}

void ListFiles(EntryList& list, const std::string& path, const char* const* masks, int16_t maskCount, int limit) {
    // With the long mask lists the capture program's files also match the
    // general masks; they belong under their own mask only.
    const bool capture = maskCount >= 7;
    for (int m = 0; m < maskCount && list.Count() < limit; ++m) {
        if (!masks[m]) continue;
        const bool captureMask = strcasecmp(masks[m], "SNAPWELL.*") == 0;
        PlatFind find;
        for (unsigned e = PlatFindFirst((path + masks[m]).c_str(), PLAT_A_NORMAL, &find);
             e == 0 && list.Count() < limit; e = PlatFindNext(&find)) {
            if (capture && !captureMask && strncasecmp(find.name, "SNAPWELL.", 9) == 0) continue;
            list.Add(MnuFitName(MnuShownText(find.name), MNU_BROWSE_FILE_WIDTH), find.name);
        }
    }
    list.files = list.Count();
}

std::string DirectoryText(const std::string& name) {
    const std::string shown = MnuFitName(MnuShownText(name), MNU_BROWSE_DIR_WIDTH);
    // Short names are padded to the common column: a name of 3 gets 6 spaces and one of 8 gets 1.
    // Longer names get a single space, so their "<DIR>" moves right.
    const size_t pad = shown.size() >= 1 && shown.size() <= 8 ? kDirColumn - shown.size() : 1;
    return shown + std::string(pad, ' ') + "<DIR>";
}

void ListDirectories(EntryList& list, const std::string& path) {
    PlatFind find;
    // The first entry found is judged by its attributes whatever its name, so a leading "." can be
    // listed. A later "." is skipped, and a later ".." is taken without asking.
    bool first = true;
    for (unsigned e = PlatFindFirst((path + "*.*").c_str(), PLAT_A_SUBDIR, &find);
         e == 0 && list.Count() < kListLimit; e = PlatFindNext(&find), first = false) {
        const std::string name = find.name;
        bool take;
        if (first) take = IsDirectory(path + name);
        else if (name == "..") take = true;
        else if (name == ".") take = false;
        else take = IsDirectory(path + name);
        if (take) list.Add(DirectoryText(name), name);
    }
    // Whatever was added after the files is a directory, as long as the drives are not listed yet.
    list.dirs = list.Count() - list.files;
}

void ListDrives(EntryList& list) {
    for (const char* d = MnuDrives(); *d && list.Count() < kListLimit; ++d) {
        char text[16];
        // Enter takes the drive letter from the first character of this text.
        std::snprintf(text, sizeof(text), "%c: <DRIVE>", *d);
        list.Add(text, text);
    }
}

// The current directory of the current drive, however long.
bool CurrentDirectory(std::string* dir) {
    std::vector<char> buf(256);
    // The buffer grows fourfold from 256 bytes up to 1 MB, seven tries in all. Any failure leads
    // to another try, so false comes only after the largest.
    for (; buf.size() <= (1u << 20); buf.resize(buf.size() * 4)) {
        if (PlatGetCwd(buf.data(), buf.size())) {
            *dir = buf.data();
            return true;
        }
    }
    return false;
}

// Why a directory could not be listed, in the host's words; empty after a
// drive error the user was already asked about (and declined to retry).
std::string Reason(unsigned dosError) {
    switch (dosError) {
    case PLAT_EACCESS: return std::strerror(EACCES);
    case PLAT_EFILENOTFOUND:
    case PLAT_EPATHNOTFOUND:
    case PLAT_EINVALIDDRIVE: return std::strerror(ENOENT);
    case PLAT_ENOTREADY:
    case PLAT_EWRITEPROTECT: return {};
    default: return "error " + std::to_string(dosError);
    }
}

// The first listing of a directory: 0, or the error that stops it.
unsigned TryList(const std::string& dir) {
    const std::string all = dir + "*.*";
    PlatFind find;
    unsigned e = PlatFindFirst(all.c_str(), PLAT_A_NORMAL, &find);
    if (e == PLAT_ENOMOREFILES) e = PlatFindFirst(all.c_str(), PLAT_A_SUBDIR, &find);
    return e == PLAT_ENOMOREFILES ? 0 : e;
}

struct Entered {
    bool ok = false;
    std::string message;  // for the message box when not ok; may be empty
};

// Where choosing a drive or directory entry leads; when it cannot be
// entered, why.
Entered Enter(const EntryList& list, int index, std::string& path) {
    const Entry& entry = list.entry[static_cast<size_t>(index)];
    if (index >= list.files + list.dirs) {
        const char letter = entry.text[0];
        const std::string root = {letter, ':', '\\'};
        bool remote = false;
        if (PlatIoctlRemote(static_cast<unsigned>(letter - 'A' + 1), &remote) != 0) {
            const std::string host = PlatDriveRoot(letter);
            return {false, std::string("Drive ") + letter + ": is mapped to a missing directory " +
                               MnuFitPath(MnuShownText(host), MNU_WIDEST_MESSAGE - 50)};
        }
        const unsigned e = TryList(root);
        if (e != 0) {
            const std::string why = Reason(e);
            return {false, why.empty() ? why : std::string("Cannot read drive ") + letter + ": " + why};
        }
        path = root;
        return {true, {}};
    }
    if (entry.name == ".") {
        std::string cwd;
        if (!CurrentDirectory(&cwd)) return {false, "Cannot read the current directory"};
        if (cwd.empty() || cwd.back() != '\\') cwd += '\\';
        path = cwd;
        return {true, {}};
    }
    std::string next = path + entry.name + "\\";
    MnuPathUp(next);
    const unsigned e = TryList(next);
    if (e != 0) {
        const std::string why = Reason(e);
        const std::string label = "Cannot read directory ";
        const size_t room = MNU_WIDEST_MESSAGE - 4 - label.size() - why.size() - 2;
        return {false, why.empty() ? why : label + MnuFitName(MnuShownText(entry.name), room) + ": " + why};
    }
    path = next;
    return {true, {}};
}

}  // namespace

const char* MnuDrives() {
    int n = 0;
    for (unsigned drive = 1; drive <= 26; ++drive) {
        bool remote = false;
        // A drive mapped to a missing directory is listed too: choosing it
        // says what is wrong, where leaving it out would hide the mapping.
        const char letter = static_cast<char>('A' + drive - 1);
        if (PlatIoctlRemote(drive, &remote) == 0 || !PlatDriveRoot(letter).empty()) driveLetters[n++] = letter;
    }
    driveLetters[n] = 0;
    return driveLetters;
}

int16_t MnuPathUp(char* path) {
    char* up = path;
    while ((up = std::strchr(up, '\\')) != nullptr && !(up[1] == '.' && up[2] == '.')) ++up;
    if (!up) return 0;
    for (char* p = up; p > path;) {
        --p;
        if (*p == '.' || *p == ':') return 0;
        if (*p == '\\') {
            std::memmove(p, up + 3, std::strlen(up + 3) + 1);
            return 1;
        }
    }
    // No earlier backslash: the path was a single relative name, as in A\..\, and nothing remains.
    path[0] = 0;
    return 1;
}

int16_t MnuPathUp(std::string& path) {
    // The edit works in place on a terminated copy, which is large enough because the text only
    // gets shorter.
    std::vector<char> text(path.begin(), path.end());
    text.push_back(0);
    const int16_t removed = MnuPathUp(text.data());
    path = text.data();
    return removed;
}

void MnuBrowseReset() { handlerInstalled = false; }

namespace {

// "Current Path :  " and the path, cut from the left to fit the widest box.
std::string PathMessage(const std::string& path) {
    const std::string label = "Current Path :  ";
    // The 2 kept free here is added again as the box width in MnuBrowse.
    const size_t room = static_cast<size_t>(MNU_WIDEST_MESSAGE - 2) - label.size();
    return label + MnuFitPath(MnuShownText(path), room);
}

}  // namespace

int16_t MnuBrowse(std::string& path, const char* const* masks, int16_t maskCount, int16_t row, int16_t column,
                  int16_t lastIndex, int16_t* chosenIndex, std::string* fullName) {
    if (!handlerInstalled) {
        PlatSetCritHook(MnuCritErr);
        handlerInstalled = true;
    }
    EntryList list;
    try {
        list.entry.reserve(kEntries);
        list.items.reserve(kEntries + 1);
    } catch (const std::bad_alloc&) {
        int16_t width = 0;
        MnuError("Not enough memory to list the files", 1, &width);
        return -3;
    }
    if (!masks) maskCount = 0;

    int16_t result;
    for (;;) {
        const std::string message = PathMessage(path);
        const int16_t width = static_cast<int16_t>(message.size() + 2);
        MnuMsgShow(width, message.c_str(), 1, 1);

        // Every entry is listed (the menu scrolls); the directories and
        // drives are read first so that a huge directory's files leave room
        // for them.
        list.Clear();
        EntryList tail;
        ListDirectories(tail, path);
        ListDrives(tail);
        ListFiles(list, path, masks, maskCount, kListLimit - tail.Count());
        list.dirs = tail.dirs;
        for (Entry& e : tail.entry) list.entry.push_back(std::move(e));
        const MnuItemRec* menu = list.Menu();

        if (list.Count() == 0) {  // nothing to offer, not even a drive
            MnuMsgRemove(width, 1, 0);
            return -3;
        }
        int highlight = lastIndex + 1;
        if (highlight > list.Count() - 1) highlight = list.Count() - 1;
        if (list.files > 0 && highlight > list.files - 1) highlight = list.files - 1;
        if (highlight < 0) highlight = 0;

        result = MnuPopup(row, column, menu, static_cast<int16_t>(highlight), 0, 1);
        MnuPopup(row, column, menu, -1, 0, 0);

        if (result < list.files) {
            MnuMsgRemove(width, 1, 0);
            break;
        }
        const Entered entered = Enter(list, result, path);
        MnuMsgRemove(width, 1, 0);
        if (entered.ok) continue;
        // A drive error the user declined to retry ends the browse; any
        // other refusal is said, and the same list is offered again.
        if (entered.message.empty()) return -3;
        int16_t boxWidth = 0;
        MnuError(entered.message.c_str(), 1, &boxWidth);
        lastIndex = static_cast<int16_t>(result - 1);
    }
    if (result >= 0) {
        if (fullName) *fullName = path + list.entry[static_cast<size_t>(result)].name;
        if (chosenIndex) *chosenIndex = result;
    }
    return result;
}
