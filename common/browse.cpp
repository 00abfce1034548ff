#include "browse.hpp"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "criterr.hpp"
#include "menu.hpp"
#include "platdos.hpp"

namespace {

constexpr int kEntries = 100;
constexpr int kEntryChars = 18;  // the widest entry text, "ABCDEFGH.EXT <DIR>"
constexpr int kFileLimit = 95;   // files stop here, so directories and drives keep some room
constexpr int kListLimit = 98;
constexpr size_t kPathChars = MNU_BROWSE_PATH - 1;

struct Entry {
    char text[kEntryChars + 1];  // as shown
    char name[kEntryChars + 1];  // the file or directory name itself
};

struct EntryList {
    Entry entry[kEntries];
    MnuItemRec items[kEntries];
    int count = 0;
    int files = 0;
    int dirs = 0;

    void Add(const char* text, const char* name) {
        Entry& e = entry[count];
        std::snprintf(e.text, sizeof(e.text), "%s", text);
        std::snprintf(e.name, sizeof(e.name), "%s", name);
        items[count] = {-1, e.text};
        ++count;
    }
};

bool handlerInstalled = false;
char driveLetters[27];

bool IsDirectory(const std::string& path) {
    unsigned attrib = 0;
    return PlatGetFileAttr(path.c_str(), &attrib) == 0 && (attrib & PLAT_A_SUBDIR);
}

void ListFiles(EntryList& list, const char* path, const char* const* masks, int16_t maskCount) {
    // With the long mask lists the capture program's files also match the
    // general masks; they belong under their own mask only.
    const bool capture = maskCount >= 7;
    const size_t pathLen = std::strlen(path);
    for (int m = 0; m < maskCount && list.count < kFileLimit; ++m) {
        if (!masks[m]) continue;
        const bool captureMask = strcasecmp(masks[m], "SNAPWELL.*") == 0;
        PlatFind find;
        for (unsigned e = PlatFindFirst((std::string(path) + masks[m]).c_str(), PLAT_A_NORMAL, &find);
             e == 0 && list.count < kFileLimit; e = PlatFindNext(&find)) {
            if (capture && !captureMask && strncasecmp(find.name, "SNAPWELL.", 9) == 0) continue;
            // A name that cannot be shown or named whole is left out rather
            // than cut into the name of some other file.
            const size_t len = std::strlen(find.name);
            if (len > static_cast<size_t>(kEntryChars) || pathLen + len > kPathChars) continue;
            list.Add(find.name, find.name);
        }
    }
    list.files = list.count;
}

void ListDirectories(EntryList& list, const char* path) {
    PlatFind find;
    bool first = true;
    for (unsigned e = PlatFindFirst((std::string(path) + "*.*").c_str(), PLAT_A_SUBDIR, &find);
         e == 0 && list.count < kListLimit; e = PlatFindNext(&find), first = false) {
        const char* name = find.name;
        bool take;
        if (first) take = IsDirectory(std::string(path) + name);
        else if (std::strcmp(name, "..") == 0) take = true;
        else if (std::strcmp(name, ".") == 0) take = false;
        else take = IsDirectory(std::string(path) + name);
        if (!take) continue;
        const size_t len = std::strlen(name);
        // "<DIR>" lines up in the tenth column for names of up to 8.
        const int pad = (len >= 1 && len <= 8) ? static_cast<int>(9 - len) : 1;
        if (len + pad + 5 > static_cast<size_t>(kEntryChars)) continue;
        const std::string text = std::string(name) + std::string(static_cast<size_t>(pad), ' ') + "<DIR>";
        list.Add(text.c_str(), name);
    }
    list.dirs = list.count - list.files;
}

void ListDrives(EntryList& list) {
    for (const char* d = MnuDrives(); *d && list.count < kListLimit; ++d) {
        char text[kEntryChars + 1];
        std::snprintf(text, sizeof(text), "%c: <DRIVE>", *d);
        list.Add(text, text);
    }
}

// Where choosing a drive or directory entry leads; false when it cannot
// be entered.
bool Enter(const EntryList& list, int index, char* path) {
    const Entry& entry = list.entry[index];
    if (index >= list.files + list.dirs) {
        char root[4] = {entry.text[0], ':', '\\', 0};
        PlatFind find;
        const unsigned e = PlatFindFirst((std::string(root) + "*.*").c_str(), PLAT_A_NORMAL, &find);
        if (e != 0 && e != PLAT_ENOMOREFILES) return false;
        std::snprintf(path, MNU_BROWSE_PATH, "%s", root);
        return true;
    }
    if (std::strcmp(entry.name, ".") == 0) {
        char cwd[61];
        if (!PlatGetCwd(cwd, sizeof(cwd))) return false;
        const size_t len = std::strlen(cwd);
        std::snprintf(path, MNU_BROWSE_PATH, "%s%s", cwd, (len > 0 && cwd[len - 1] == '\\') ? "" : "\\");
        return true;
    }
    char next[MNU_BROWSE_PATH + kEntryChars + 2];
    std::snprintf(next, sizeof(next), "%s%s\\", path, entry.name);
    MnuPathUp(next);
    if (std::strlen(next) > kPathChars) return false;
    const std::string all = std::string(next) + "*.*";
    PlatFind find;
    unsigned e = PlatFindFirst(all.c_str(), PLAT_A_NORMAL, &find);
    if (e == PLAT_ENOMOREFILES) e = PlatFindFirst(all.c_str(), PLAT_A_SUBDIR, &find);
    if (e != 0) return false;
    std::memcpy(path, next, std::strlen(next) + 1);  // fits: checked above
    return true;
}

}  // namespace

const char* MnuDrives() {
    int n = 0;
    for (unsigned drive = 1; drive <= 26; ++drive) {
        bool remote = false;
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
    path[0] = 0;
    return 1;
}

void MnuBrowseReset() { handlerInstalled = false; }

int16_t MnuBrowse(char* path, const char* const* masks, int16_t maskCount, int16_t row, int16_t column,
                  int16_t lastIndex, int16_t* chosenIndex, char* fullName) {
    if (!handlerInstalled) {
        PlatSetCritHook(MnuCritErr);
        handlerInstalled = true;
    }
    std::unique_ptr<EntryList> list(new (std::nothrow) EntryList);
    if (!list) {
        int16_t width = 0;
        MnuError("Not enough memory to list the files", 1, &width);
        return -3;
    }
    // A path that does not fit its buffer is no place to start from.
    if (strnlen(path, MNU_BROWSE_PATH) > kPathChars) path[0] = 0;
    if (!masks) maskCount = 0;

    int16_t result;
    for (;;) {
        char message[16 + MNU_BROWSE_PATH];
        std::snprintf(message, sizeof(message), "Current Path :  %s", path);
        const int16_t width = static_cast<int16_t>(std::strlen(message) + 2);
        MnuMsgShow(width, message, 1, 1);

        list->count = list->files = list->dirs = 0;
        ListFiles(*list, path, masks, maskCount);
        ListDirectories(*list, path);
        ListDrives(*list);
        list->items[list->count] = {-1, nullptr};

        if (list->count == 0) {  // nothing to offer, not even a drive
            MnuMsgRemove(width, 1, 0);
            return -3;
        }
        int highlight = lastIndex + 1;
        if (highlight > list->count - 1) highlight = list->count - 1;
        if (list->files > 0 && highlight > list->files - 1) highlight = list->files - 1;
        if (highlight < 0) highlight = 0;

        result = MnuPopup(row, column, list->items, static_cast<int16_t>(highlight), 0, 1);
        MnuPopup(row, column, list->items, -1, 0, 0);

        if (result < list->files) {
            MnuMsgRemove(width, 1, 0);
            break;
        }
        const bool entered = Enter(*list, result, path);
        MnuMsgRemove(width, 1, 0);
        if (!entered) return -3;
    }
    if (result >= 0) {
        if (fullName) std::snprintf(fullName, MNU_BROWSE_PATH, "%s%s", path, list->entry[result].text);
        if (chosenIndex) *chosenIndex = result;
    }
    return result;
}
