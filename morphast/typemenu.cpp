#include "typemenu.hpp"

#include <cstring>

#include "convert.hpp"

namespace {

// By the writer's command-line name, which names one kind for good.
struct MenuType {
    const char* cliName;
    int16_t hotkey;
    const char* prompt;
};

constexpr MenuType kMenuTypes[] = {
    {"qvm", 0, "Enter QVM Output File Name : "},
    {"catia", 0, "Enter CATIA Output File Name : "},
    {"gif", 0, "Enter GIF Output File Name : "},
    {"pcx", 0, "Enter PCX Output File Name : "},
    {"sgi", 2, "Enter SGI Output File Name : "},
    {"starbase", 4, "Enter STARBASE Output File Name : "},
    {"sun", 0, "Enter SUN Output File Name : "},
    {"targa", 0, "Enter TARGA Output File Name : "},
    {"tiff", 2, "Enter TIFF Output File Name : "},
    {"tiff-lzw", 7, "Enter TIFF Output File Name : "},
    {"xwd", 0, "Enter XWD Output File Name : "},
};
constexpr int16_t kMenuTypeCount = static_cast<int16_t>(sizeof(kMenuTypes) / sizeof(kMenuTypes[0]));

const MenuType* Find(int16_t type) {
    if (type < 0 || type >= MenuTypeCount()) return nullptr;
    const char* name = OutType(type).writer->cliName;
    for (const MenuType& t : kMenuTypes)
        if (std::strcmp(t.cliName, name) == 0) return &t;
    return nullptr;
}

}  // namespace

int16_t MenuTypeCount() { return OutTypeCount() < kMenuTypeCount ? OutTypeCount() : kMenuTypeCount; }

int16_t MenuTypeHotkey(int16_t type) {
    const MenuType* t = Find(type);
    return t ? t->hotkey : -1;
}

const char* MenuTypePrompt(int16_t type) {
    const MenuType* t = Find(type);
    return t ? t->prompt : "";
}
