/*
 * Finds the menu texts of an output type by its writer's command-line name, and builds the
 * browser's mask lists from them. Type numbers are places in the registry's list, so the order of
 * the table here does not decide them, but its length limits how many types are offered. Both mask
 * lists are built on first use and then kept; the one for all images takes its first part from the
 * menu's list.
 */
#include "typemenu.hpp"

#include <cstring>

#include "convert.hpp"

namespace {

constexpr size_t kMasksOfAType = 2;

// By the writer's command-line name, which names one kind for good. Masks
// are upper case, as DOS lists names; a null text ends a type's masks.
struct MenuType {
    const char* cliName;
    int16_t hotkey;
    const char* prompt;
    MnuItemRec masks[kMasksOfAType];
};

// The mask numbers are places in the mask text: 2 in "*.GIF" is the G, 4 in "*.QVM" the M. A new
// entry raises the number of types offered, so its writer must stand among the registry's first
// ones.
constexpr MenuType kMenuTypes[] = {
    {"qvm", 0, "Enter QVM Output File Name : ", {{4, "*.QVM"}}},
    {"catia", 0, "Enter CATIA Output File Name : ", {{2, "*.CAT"}}},
    {"gif", 0, "Enter GIF Output File Name : ", {{2, "*.GIF"}}},
    {"pcx", 0, "Enter PCX Output File Name : ", {{2, "*.PCX"}}},
    {"sgi", 2, "Enter SGI Output File Name : ", {{4, "*.RGB"}, {2, "*.SGI"}}},
    {"starbase", 4, "Enter STARBASE Output File Name : ", {{4, "*.STB"}}},
    {"sun", 0, "Enter SUN Output File Name : ", {{4, "*.SUN"}}},
    {"targa", 0, "Enter TARGA Output File Name : ", {{2, "*.TGA"}}},
    {"tiff", 2, "Enter TIFF Output File Name : ", {{4, "*.TIF"}}},
    {"tiff-lzw", 7, "Enter TIFF Output File Name : ", {}},  // the same files as plain TIFF
    {"xwd", 0, "Enter XWD Output File Name : ", {{2, "*.XWD"}}},
};

// Formats the program reads but offers no type of, by file type code:
// "All Image Masks" lists their files too.
struct ReadOnlyMasks {
    int16_t fileType;
    // Places left unfilled are null and skipped when the list is built; PNM fills all five.
    const char* masks[5];
};
constexpr ReadOnlyMasks kReadOnlyMasks[] = {
    {IFF_TYPE_PNG, {"*.PNG"}},
    {IFF_TYPE_JPEG, {"*.JPG", "*.JPEG"}},
    {IFF_TYPE_PNM, {"*.PNM", "*.PGM", "*.PPM", "*.PBM", "*.PAM"}},
};

// Captures of the Snapwell loader, whatever their type.
constexpr MnuItemRec kSnapwellMask = {2, "SNAPWELL.*"};
constexpr int16_t kMenuTypeCount = static_cast<int16_t>(sizeof(kMenuTypes) / sizeof(kMenuTypes[0]));

const MenuType* Find(int16_t type) {
    // The range is checked before the registry is asked. Null also comes back for a writer whose
    // name the table lacks, so callers need their own fallback.
    if (type < 0 || type >= MenuTypeCount()) return nullptr;
    const char* name = OutType(type).writer->cliName;
    for (const MenuType& t : kMenuTypes)
        if (std::strcmp(t.cliName, name) == 0) return &t;
    return nullptr;
}

}  // namespace

// The smaller count wins, so a loop up to it stays within the registry's list even if that is the
// shorter one.
int16_t MenuTypeCount() { return OutTypeCount() < kMenuTypeCount ? OutTypeCount() : kMenuTypeCount; }

int16_t MenuTypeHotkey(int16_t type) {
    const MenuType* t = Find(type);
    return t ? t->hotkey : -1;
}

const char* MenuTypePrompt(int16_t type) {
    const MenuType* t = Find(type);
    return t ? t->prompt : "";
}

namespace {

// The order of the last four entries matters: BuildAllImageMasks stops at MENU_ALL_MASKS, and
// MenuUserMaskChoice counts back from the end.
std::vector<MnuItemRec> BuildMaskList() {
    std::vector<MnuItemRec> list;
    for (int16_t type = 0; type < MenuTypeCount(); ++type)
        if (const MenuType* t = Find(type))
            for (const MnuItemRec& mask : t->masks)
                if (mask.text) list.push_back(mask);
    list.push_back(kSnapwellMask);
    list.push_back({2, MENU_ALL_MASKS});
    list.push_back({0, "User Specified"});
    list.push_back({0, nullptr});
    return list;
}

std::vector<const char*> BuildAllImageMasks() {
    std::vector<const char*> masks;
    for (const MnuItemRec& item : MenuMaskList()) {
        // This entry stands before the closing null text, so the comparison does not meet a null.
        if (std::strcmp(item.text, MENU_ALL_MASKS) == 0) break;
        masks.push_back(item.text);
    }
    for (const ReadOnlyMasks& format : kReadOnlyMasks)
        for (const char* mask : format.masks)
            if (mask) masks.push_back(mask);
    return masks;
}

}  // namespace

const std::vector<MnuItemRec>& MenuMaskList() {
    static const std::vector<MnuItemRec> list = BuildMaskList();
    return list;
}

// The last entry is the null text and the one before it "User Specified". With all eleven types
// found there are 11 masks and 4 closing entries, so the result is 15 - 2 = 13.
int16_t MenuUserMaskChoice() { return static_cast<int16_t>(MenuMaskList().size() - 2); }

const std::vector<const char*>& MenuAllImageMasks() {
    static const std::vector<const char*> masks = BuildAllImageMasks();
    return masks;
}
