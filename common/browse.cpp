/*
 * Lets the user walk through directories and drives in a pop-up menu until a file is chosen or the
 * menu is left. Each round of MnuBrowse rebuilds one list in a fixed order, files, directories,
 * drives, and the index that the menu returns is interpreted by that order alone. Choosing a
 * directory or drive goes through Enter, which changes the path only after a search there has
 * succeeded. The installed flag for the critical-error handler and the drive letter buffer are
 * shared by all calls.
 */
#include "browse.hpp"

#include <strings.h>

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

constexpr int kEntries = 100;
constexpr int kFileLimit = 95;  // files stop here, so directories and drives keep some room
// A full set of 95 files leaves three places, which directories take before drives. The limit also
// keeps the list within the kEntries reserved by MnuBrowse.
constexpr int kListLimit = 98;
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

void ListFiles(EntryList& list, const std::string& path, const char* const* masks, int16_t maskCount) {
    // With the long mask lists the capture program's files also match the
    // general masks; they belong under their own mask only.
    const bool capture = maskCount >= 7;
    for (int m = 0; m < maskCount && list.Count() < kFileLimit; ++m) {
        if (!masks[m]) continue;
        // Under its own mask the capture program's file is kept; the name test below drops it
        // under the others.
        const bool captureMask = strcasecmp(masks[m], "SNAPWELL.*") == 0;
        PlatFind find;
        for (unsigned e = PlatFindFirst((path + masks[m]).c_str(), PLAT_A_NORMAL, &find);
             e == 0 && list.Count() < kFileLimit; e = PlatFindNext(&find)) {
            if (capture && !captureMask && strncasecmp(find.name, "SNAPWELL.", 9) == 0) continue;
            list.Add(MnuFitName(MnuShownText(find.name), MNU_BROWSE_FILE_WIDTH), find.name);
        }
    }
    // Right only because files are added first, to a cleared list.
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

// Where choosing a drive or directory entry leads; false when it cannot
// be entered.
bool Enter(const EntryList& list, int index, std::string& path) {
    const Entry& entry = list.entry[static_cast<size_t>(index)];
    if (index >= list.files + list.dirs) {
        const std::string root = {entry.text[0], ':', '\\'};
        PlatFind find;
        const unsigned e = PlatFindFirst((root + "*.*").c_str(), PLAT_A_NORMAL, &find);
        // A root without files is still a usable drive, so "no more files" is accepted; other
        // errors mean it cannot be read.
        if (e != 0 && e != PLAT_ENOMOREFILES) return false;
        path = root;
        return true;
    }
    if (entry.name == ".") {
        std::string cwd;
        if (!CurrentDirectory(&cwd)) return false;
        // Paths end with a backslash here, because masks and names are appended directly.
        if (cwd.empty() || cwd.back() != '\\') cwd += '\\';
        path = cwd;
        return true;
    }
    std::string next = path + entry.name + "\\";
    MnuPathUp(next);
    const std::string all = next + "*.*";
    PlatFind find;
    unsigned e = PlatFindFirst(all.c_str(), PLAT_A_NORMAL, &find);
    // A directory may hold nothing but subdirectories, so a search without files is repeated for
    // those before giving up.
    if (e == PLAT_ENOMOREFILES) e = PlatFindFirst(all.c_str(), PLAT_A_SUBDIR, &find);
    if (e != 0) return false;
    path = next;
    return true;
}

}  // namespace

const char* MnuDrives() {
    int n = 0;
    for (unsigned drive = 1; drive <= 26; ++drive) {
        bool remote = false;
        // A drive counts as present when the query succeeds; the remote answer itself is not used.
        // Drive 1 is A.
        if (PlatIoctlRemote(drive, &remote) == 0) driveLetters[n++] = static_cast<char>('A' + drive - 1);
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
        // Reserving for the full list up front makes running out of memory show here, before
        // anything is on the screen.
        list.entry.reserve(kEntries);
        list.items.reserve(kEntries + 1);
    } catch (const std::bad_alloc&) {
        int16_t width = 0;
        MnuError("Not enough memory to list the files", 1, &width);
        return -3;
    }
    // Without masks no files are listed, only directories and drives.
    if (!masks) maskCount = 0;

    int16_t result;
    for (;;) {
        const std::string message = PathMessage(path);
        // The same width must be used to remove the message, so it is kept for the round even
        // though Enter may change path.
        const int16_t width = static_cast<int16_t>(message.size() + 2);
        MnuMsgShow(width, message.c_str(), 1, 1);

        list.Clear();
        ListFiles(list, path, masks, maskCount);
        ListDirectories(list, path);
        ListDrives(list);
        const MnuItemRec* menu = list.Menu();

        if (list.Count() == 0) {  // nothing to offer, not even a drive
            MnuMsgRemove(width, 1, 0);
            return -3;
        }
        // Starts on the entry after the last choice but stays among the files if there are some:
        // with lastIndex 4 and 3 files, 5 is cut to 2.
        int highlight = lastIndex + 1;
        if (highlight > list.Count() - 1) highlight = list.Count() - 1;
        if (list.files > 0 && highlight > list.files - 1) highlight = list.files - 1;
        if (highlight < 0) highlight = 0;

        result = MnuPopup(row, column, menu, static_cast<int16_t>(highlight), 0, 1);
        MnuPopup(row, column, menu, -1, 0, 0);

        // True for a chosen file and also for the negative key results, so both end the loop.
        if (result < list.files) {
            MnuMsgRemove(width, 1, 0);
            break;
        }
        const bool entered = Enter(list, result, path);
        MnuMsgRemove(width, 1, 0);
        if (!entered) return -3;
    }
    if (result >= 0) {
        // Uses the real name, since the shown text may have been cut. After a negative result
        // neither output is written.
        if (fullName) *fullName = path + list.entry[static_cast<size_t>(result)].name;
        if (chosenIndex) *chosenIndex = result;
    }
    return result;
}
