// The interactive program: start-up, the menu bar loop and the exit.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cmnerror.hpp"
#include "config.hpp"
#include "mainmenu.hpp"
#include "menu.hpp"
#include "output.hpp"
#include "platscr.hpp"
#include "typemenu.hpp"

namespace {

// A text field of the configuration record: zero-terminated within width.
std::string FieldText(const char* field, size_t width) {
    // The width bounds the scan, so a field filled to its last byte without a zero is not read
    // past its end.
    size_t n = 0;
    while (n < width && field[n]) ++n;
    return std::string(field, n);
}

void SetFieldText(char* field, size_t width, const std::string& text) {
    // Clearing the whole field first removes the rest of a longer old text, and copying at most
    // width - 1 bytes keeps the terminator. The width must be at least 1.
    std::memset(field, 0, width);
    std::memcpy(field, text.data(), std::min(text.size(), width - 1));
}

// A name or path that does not fit its field is left out: cut, it would
// name some other file or directory.
void SetNameField(char* field, size_t width, const std::string& name) {
    // A name of exactly width characters does not fit either, because the terminator needs a byte.
    SetFieldText(field, width, name.size() < width ? name : std::string());
}


void LoadSettings(const CfgRecord& cfg) {
    Settings& s = Morph.set;
    // Bytes from another version of the suite may hold anything; an index
    // out of its table would reach past the menus' tables.
    s.outputType = cfg.outputType < MenuTypeCount() ? cfg.outputType : 0;
    s.colourChoice = cfg.colourChoice < SET_COLOUR_CHOICES ? cfg.colourChoice : 0;
    // Type and choice can each be in range and still not go together; choice 0 is Default. The
    // type must be settled before this test.
    if (!SetChoiceAllowed(s.outputType, s.colourChoice)) s.colourChoice = 0;
    s.diffusion = cfg.diffusion == 1 ? 1 : 0;
    Morph.maskChoice = cfg.maskChoice <= 13 ? cfg.maskChoice : 11;
    Morph.preserved = cfg.morphastReserved;
    Morph.fileMask = FieldText(cfg.fileMask, sizeof(cfg.fileMask));
    if (Morph.fileMask.empty()) Morph.fileMask = "All Image Masks";
    // Only a run started by the launcher takes over the file names; otherwise
    // DescribeRememberedInput finds no name to look at.
    if (Morph.launched) {
        s.inputName = FieldText(cfg.lastImageName, sizeof(cfg.lastImageName));
        Morph.browsePath = FieldText(cfg.browsePath, sizeof(cfg.browsePath));
    }
}

// Overwrites only the fields named here, so the rest of the record read at start goes back to the
// file as it was.
void StoreSettings(CfgRecord& cfg) {
    const Settings& s = Morph.set;
    cfg.outputType = static_cast<uint8_t>(s.outputType);
    cfg.diffusion = static_cast<uint8_t>(s.diffusion);
    cfg.colourChoice = static_cast<uint8_t>(s.colourChoice);
    cfg.maskChoice = static_cast<uint8_t>(Morph.maskChoice);
    cfg.morphastReserved = static_cast<uint8_t>(Morph.preserved);
    // A last output takes the input's place in lastImageName, the field a launched run reads its
    // input from, and the browse path is emptied.
    if (!Morph.lastOutput.empty()) {
        SetFieldText(cfg.browsePath, sizeof(cfg.browsePath), "");
        SetNameField(cfg.lastImageName, sizeof(cfg.lastImageName), Morph.lastOutput);
    } else {
        SetNameField(cfg.browsePath, sizeof(cfg.browsePath), Morph.browsePath);
        SetNameField(cfg.lastImageName, sizeof(cfg.lastImageName), s.inputName);
    }
    SetFieldText(cfg.fileMask, sizeof(cfg.fileMask), Morph.fileMask);
    // MorphastMain compares this name at the next start; under another name the settings are not
    // loaded.
    SetFieldText(cfg.programName, sizeof(cfg.programName), "MORPHAST");
    SetFieldText(cfg.programName2, sizeof(cfg.programName2), "MORPHAST");
}

void DescribeRememberedInput() {
    Settings& s = Morph.set;
    if (s.inputName.empty()) return;
    char message[OUT_MESSAGE_SIZE] = {};
    InputInfo info;
    VfyInput(s.inputName.c_str(), message, &info);
    // A remembered file that can no longer be read is forgotten without showing the message.
    if (message[0]) {
        s.inputName.clear();
        Morph.browsePath.clear();
    } else {
        s.input = info;
        // Must be set before UpdateOutputSettings, which returns at once when no input is
        // selected.
        s.inputSelected = 1;
        MakeOutputName();
    }
    UpdateOutputSettings();
    ShowResolution();
}

MorphStarter starter = nullptr;

void StartVantor() {
    if (!starter) return;
    const char* const args[] = {"vantor", "morphast", nullptr};
    // A starter that succeeds does not return, so the lines below run only after a failure.
    // programDir keeps its trailing separator, so the file name is simply appended.
    if (starter("vantor.exe", args, true)) return;
    const std::string direct = Morph.programDir + "vantor.exe";
    starter(direct.c_str(), args, false);
}

}  // namespace

void MorphSetStarter(MorphStarter start) { starter = start; }

int MorphastMain(int argc, const char* const* argv) {
    MorphReset();
    bool quit = false;
    int16_t item = 1;
    // A DEBUG value that is not a number gives level 0.
    if (const char* debug = std::getenv("DEBUG")) CmnDebugLevel = static_cast<int16_t>(std::atoi(debug));
    const char* program = argc > 0 && argv[0] ? argv[0] : "";
    if (argc >= 2 && argv[1] && std::strcmp(argv[1], "vantor") == 0) {
        Morph.launched = 1;
        // Whole, however long: a cut directory would start some other
        // program, or none, at exit.
        std::string dir = program;
        size_t cut = std::string::npos;
        // Searches backwards for the last separator: in C:\bin\morphast.exe it is at 6, and the
        // first 7 characters, C:\bin\, are kept. An empty path ends the loop at once.
        for (size_t i = dir.size(); i-- > 1;) {
            if (dir[i] == '\\' || dir[i] == '/') {
                cut = i;
                break;
            }
        }
        Morph.programDir = cut == std::string::npos ? dir : dir.substr(0, cut + 1);
    }
    Morph.set.areaSet = 0;
    MorphInstallColours();
    MorphDrawMainScreen();

    char cfgPath[MNU_CFG_PATH] = {}, ctxPath[MNU_CFG_PATH] = {}, ddtPath[MNU_CFG_PATH] = {};
    MnuCfgLocate(cfgPath, ctxPath, ddtPath, program);
    Morph.configPath = cfgPath;
    CfgRecord cfg{};
    char message[MNU_CFG_PATH] = {};
    // Without a place for the record (a program path too long for it)
    // there is nothing to read or save.
    const bool failed = !cfgPath[0] || MnuCfgRead(&cfg, cfgPath, message) != 0;

    // A failed read counts as foreign without looking at the record. The settings then keep their
    // MorphReset values and the program opens on Setup, item 4.
    const bool foreign = failed || FieldText(cfg.programName, sizeof(cfg.programName)) != "MORPHAST";
    if (foreign) {
        item = 4;
        Morph.foreign = 1;
    } else {
        LoadSettings(cfg);
    }
    if (message[0]) {
        int16_t w = 0;
        MnuError(message, 1, &w);
    }
    DescribeRememberedInput();
    // Without a remembered name DescribeRememberedInput returns before drawing the box, so it is
    // drawn here with Undefined in both lines.
    if (Morph.set.inputName.empty()) ShowResolution();

    while (!quit) {
        int16_t r = 0;
        switch (item) {
            case 1: r = ConvertMenu(); break;
            case 2: r = CropMenu(); break;
            case 3: r = ResizeMenu(); break;
            case 4: r = SetupMenu(); break;
            default: r = QuitMenu(); break;
        }
        // Left from Convert wraps to Quit, and right from Quit to Convert. Any result other than a
        // move or a confirmed quit opens the same item again.
        if (r == -1) item = item == 1 ? 5 : static_cast<int16_t>(item - 1);
        else if (r == -2) item = item == 5 ? 1 : static_cast<int16_t>(item + 1);
        else if (item == 5 && r == 1) quit = true;
    }

    StoreSettings(cfg);
    // Text left from reading the record would otherwise be shown as an error of the write.
    message[0] = 0;
    if (cfgPath[0]) MnuCfgWrite(&cfg, cfgPath, message);
    if (message[0]) {
        int16_t w = 0;
        MnuError(message, 1, &w);
    }
    PlatClearScreen();
    PlatSetVideoMode(PLAT_TEXTC80);
    // Has to come last: a successful start does not return, so the record must be written and the
    // screen reset by then.
    if (Morph.launched) StartVantor();
    return 0;
}
