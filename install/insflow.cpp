/*
 * Leads the user through the installation on full-screen panels: settle and test a directory, copy
 * and unpack the files, ask about AUTOEXEC.BAT and hand the choices to its editor. One InsState
 * passes through the whole run; screens write answers into it and later steps read them there. A
 * directory check leaves its code and message in that state, which decides whether the question is
 * put again. Once copying has begun a failure no longer stops the run: problem lines and a failure
 * count collect, and they pick the final screen and the exit code.
 */
#include "insflow.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "insauto.hpp"
#include "insexec.hpp"
#include "dospath.hpp"
#include "menu.hpp"
#include "platgfx.hpp"
#include "platdos.hpp"
#include "platkbd.hpp"
#include "platout.hpp"
#include "platscr.hpp"
#include "platsys.hpp"

namespace {

const char kSuite[] = "Quillmar/Vantor 2.7 Installation";
const char kMaker[] = "Quillmar Imaging 1993";
const char kDefaultDir[] = "C:\\QMVANT";

// Panel colours of the 16-colour palette.
constexpr int16_t kBackdrop = 1;   // blue
constexpr int16_t kPanel = 7;      // light grey
constexpr int16_t kFrame = 15;     // white
constexpr int16_t kShadow = 0;     // black
constexpr int16_t kPanelText = 1;  // blue on the grey panel
constexpr int16_t kTitleText = 14; // yellow on the backdrop
constexpr int16_t kLowText = 15;   // status and prompt lines

// One line of a panel: its text row, counted from 1, and its words. The column is worked out from
// the length when the line is drawn.
struct Text {
    int row;
    std::string text;
};

int FontHeight() {
    int fh = PlatGetVideoConfig().fontheight;
    return fh > 0 ? fh : 16;
}

// Column, counted from 1, that centres a text on an 80-column row. The 32 characters of the suite
// title give (80 - 32) / 2 + 1 = 25; an odd spare column falls on the right.
int CentredCol(const std::string& text) {
    int len = static_cast<int>(text.size());
    return len >= 80 ? 1 : (80 - len) / 2 + 1;
}

void WriteAt(int row, int col, const std::string& text, int16_t fg, int32_t bg) {
    PlatSetTextColor(fg);
    PlatSetBkColor(bg);
    PlatSetTextPosition(static_cast<int16_t>(row), static_cast<int16_t>(col));
    PlatOutText(text.c_str());
}

// Paints one text row in the backdrop colour (status and prompt rows).
void ClearRow(int row) {
    // Rows count from 1 and pixels from 0: with a 16-pixel font, row 23 covers y 352 to 367.
    const int fh = FontHeight();
    PlatSetColor(kBackdrop);
    PlatRectangle(PLAT_GFILLINTERIOR, 0, static_cast<int16_t>((row - 1) * fh), 639, static_cast<int16_t>(row * fh - 1));
}

// The widest panel spans 78 columns; its frame and margins leave this many
// for text.
constexpr size_t kPanelTextWidth = 72;

// A clear screen, the title line and a framed, shadowed panel sized to the
// texts, which are centred on their rows. A text too wide for the widest
// panel (a report line naming a long directory) is cut in the middle.
void DrawPanel(std::vector<Text> texts, bool title) {
    for (Text& t : texts) t.text = MnuFitMiddle(t.text, kPanelTextWidth);
    PlatSetBkColor(kBackdrop);
    PlatClearScreen();
    if (title) WriteAt(3, 6, std::string(kSuite) + "    " + kMaker, kTitleText, kBackdrop);
    if (texts.empty()) return;
    int top = texts.front().row, bottom = top;
    size_t widest = 0;
    for (const Text& t : texts) {
        top = std::min(top, t.row);
        bottom = std::max(bottom, t.row);
        widest = std::max(widest, t.text.size());
    }
    const int fh = FontHeight();
    // Three columns stay free on each side of the widest text. At the limit of 72 characters that
    // makes 78 columns, so x runs from 8 to 631 and the shadow, 8 pixels further right, ends at
    // 639, the last pixel of a 640-pixel row.
    const int cols = static_cast<int>(widest) + 6;
    const int left = (80 - cols) / 2;
    const int x1 = left * 8, x2 = (left + cols) * 8 - 1;
    // The panel reaches half a row beyond its first and last text: rows 11 to 15 with a 16-pixel
    // font give y 152 to 247.
    const int y1 = (top - 2) * fh + fh / 2;
    // The 350-line mode has no room below row 24: the frame hugs the edge.
    const int y2 = std::min(bottom * fh + fh / 2 - 1, PlatGetVideoConfig().ypixels - 5);
    auto rect = [](int16_t control, int a, int b, int c, int d) {
        PlatRectangle(control, static_cast<int16_t>(a), static_cast<int16_t>(b), static_cast<int16_t>(c),
                      static_cast<int16_t>(d));
    };
    // The order of painting matters: the panel has to cover the shadow except along its right and
    // lower edges, and a fill made after the frame or the texts would wipe them out.
    PlatSetColor(kShadow);
    rect(PLAT_GFILLINTERIOR, x1 + 8, y1 + fh / 2, x2 + 8, y2 + fh / 2);
    PlatSetColor(kPanel);
    rect(PLAT_GFILLINTERIOR, x1, y1, x2, y2);
    PlatSetColor(kFrame);
    rect(PLAT_GBORDER, x1 + 3, y1 + 3, x2 - 3, y2 - 3);
    for (const Text& t : texts) WriteAt(t.row, CentredCol(t.text), t.text, kPanelText, kPanel);
}

void Status(const std::string& text) {
    ClearRow(23);
    WriteAt(23, CentredCol(text), text, kLowText, kBackdrop);
}

// Keys typed ahead are thrown away first, so a panel is not dismissed by a key hit before the wait
// began.
void WaitKey() {
    PlatFlushKeys();
    PlatReadKey();
}

// The welcome screen waits for a key, but never more than 5 seconds.
void WaitKeyOrSeconds(int seconds) {
    // Twenty polls of 50 ms make a second, so 5 seconds are at most 100 polls. The clock is
    // watched too, since a poll can take longer than its 50 ms; the count still ends the wait if
    // the clock is set back.
    const time_t start = PlatTime();
    for (int i = 0; i < 20 * seconds && !PlatKeyWaiting(); ++i) {
        if (PlatTime() - start >= seconds) break;
        PlatSleepMs(50);
    }
    if (PlatKeyWaiting()) PlatReadKey();
}

// Adds the problem line and raises the failure count together. The count leads to screen 19 and a
// failure exit code, while AUTOEXEC.BAT problems join the list without touching it. With archive
// set, the failed unpacking that must follow is not counted a second time.
void CopyFailed(InsState& s, const char* problem, bool archive) {
    s.problems.push_back(problem);
    ++s.copyFailures;
    if (archive) s.archiveMissing = true;
}

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

struct CopyStep {
    const char* file;
    bool ddt;
    const char* status;
    const char* failed;  // the problem line when the copy fails
};
// The order is relied on elsewhere: InsInstall copies by row number, 1 to 5, then 6 to 9, then 10
// to 14, with a possible change of diskette after the first two groups. Moving, adding or removing
// a row means adjusting those ranges and kArchiveStep, the number of the huepak.exe row.
const CopyStep kCopies[] = {
    {"vantor.exe", false, "Copying The File : VANTOR.EXE", "VANTOR.EXE Could Not Be Copied"},
    {"loadsnap.bat", false, "Copying The File : LOADSNAP.BAT", "LOADSNAP.BAT Could Not Be Copied"},
    {"morphast.exe", false, "Copying The File : MORPHAST.EXE", "MORPHAST.EXE Could Not Be Copied"},
    {"quillmar.exe", false, "Copying The File : QUILLMAR.EXE", "QUILLMAR.EXE Could Not Be Copied"},
    {"tintcard.pcx", false, "Copying The Test Image : TINTCARD.PCX", "TINTCARD.PCX Could Not Be Copied"},
    {"glimmora.exe", false, "Copying The File : GLIMMORA.EXE", "GLIMMORA.EXE Could Not Be Copied"},
    {"snapwell.com", false, "Copying The File : SNAPWELL.COM", "SNAPWELL.COM Could Not Be Copied"},
    {"qmprint.exe", false, "Copying The File : QMPRINT.EXE", "QMPRINT.EXE Could Not Be Copied"},
    {"vidprobe.exe", false, "Copying The File : VIDPROBE.EXE", "VIDPROBE.EXE Could Not Be Copied"},
    {"ddt\\devlist.doc", true, "Copying The File : DEVLIST.DOC", "DEVLIST.DOC Could Not Be Copied"},
    {"ddt\\qmddt.cnf", true, "Copying The File : QMDDT.CNF", "QMDDT.CNF Could Not Be Copied"},
    {"ddt\\*.ps", true, "Copying The PostScript Files", "The PostScript Files Could Not Be Copied"},
    {"ddt\\*.ddt", true, "Copying The Printer Description Files", "The Printer Description Files Could Not Be Copied"},
    {"ddt\\huepak.exe", true, "Copying The Color Correction Files", "The Color Correction Files Could Not Be Copied"},
};
constexpr int kArchiveStep = 14;

// Copy steps first..last (1-based). A file that does not arrive does not
// stop the installation, but it is a problem: counted, reported, and the
// suite is not called installed.
void CopySteps(InsState& s, int first, int last) {
    for (int i = first; i <= last; ++i) {
        const CopyStep& step = kCopies[i - 1];
        Status(step.status);
        if (!InsRun({InsCommand::Copy, {s.sourceDir + step.file, step.ddt ? s.ddtDir : s.installDir}}))
            CopyFailed(s, step.failed, i == kArchiveStep);
    }
}

// Takes one file of the DDT directory as the mark that the medium now in the source drive carries
// that last group of files. InsInstall derives the number of diskette changes from it.
bool DistributionHasDdt(const InsState& s) {
    FILE* f = PlatFopen((s.sourceDir + "DDT\\QMDDT.CNF").c_str(), "rb");
    if (!f) return false;
    std::fclose(f);
    return true;
}

// Spreads the lines evenly around row 13, with the key hint three rows below the last. Five lines
// take rows 9, 11, 13, 15 and 17 and the hint row 20; a single line takes row 13 and the hint row
// 16.
std::vector<Text> ProblemPage(const std::vector<std::string>& lines) {
    const int n = static_cast<int>(lines.size());
    std::vector<Text> texts;
    for (int i = 0; i < n; ++i) texts.push_back({14 - n + 2 * i, lines[i]});
    texts.push_back({15 + n, "Hit Any Key To Continue"});
    return texts;
}

}  // namespace

bool InsEnoughSpace(const PlatDiskFree& info) {
    // The first factor is widened so that the whole product is formed in 64 bits. With 4 sectors
    // of 512 bytes to a cluster, 977 free clusters (2,000,896 bytes) are enough and 976
    // (1,998,848) are not.
    const uint64_t bytes = uint64_t{info.availClusters} * info.sectorsPerCluster * info.bytesPerSector;
    return bytes >= 2000000;
}

// Tests a directory, creating it if need be. The result, also kept in lastCheck, is 0 when it can
// be used, -1 for a path of the wrong form or on a floppy drive, 1 when it cannot be created, 2
// when it cannot be written and 3 when the disk is too full. The form is tested first, so nothing
// is created for a path that fails there. Success leaves errorText as it was, so a caller that
// relies on it must clear it beforehand.
int InsCheckDir(InsState& s, const std::string& path, bool install) {
    auto fail = [&](int code, const char* installText, const char* tempText) {
        s.errorText = install ? installText : tempText;
        s.lastCheck = code;
        return code;
    };
    s.lastCheck = 0;
    if (path.size() < 2 || path[1] != ':')
        return fail(-1, "The Installation Directory Path Must Include A Drive Specification",
                    "The Temporary Directory Path Must Include A Drive Specification");
    if (path.size() < 3 || path[2] != '\\')
        return fail(-1, "The Installation Directory Must Have An Absolute Path",
                    "The Temporary Directory Must Have An Absolute Path");
    const char drive = static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
    if (drive == 'A' || drive == 'B')
        return fail(-1, "It Is Not Allowed To Install Onto A Floppy Drive",
                    "It Is Not Allowed To Use A Floppy Drive For Temporary Files");
    // A name DOS could not create is not created here either: a wildcard
    // would match some other directory, and a ';' or '|' would change the
    // PATH and SET lines the directory goes into.
    if (!InsDosPathOk(path))
        return fail(1, "Unable To Create The Installation Directory", "Note : Unable To Create The Temporary Directory");
    // Only a directory of that name will do; a file of that name is a
    // directory we cannot create.
    PlatFind find;
    const bool present = PlatFindFirst(path.c_str(), PLAT_A_SUBDIR, &find) == 0 && (find.attrib & PLAT_A_SUBDIR);
    // A path of three characters, such as D:\, is a root directory and cannot be made; the write
    // test below decides whether it can be used.
    if (!present && path.size() > 3 && PlatMkDir(path.c_str()) != 0)
        return fail(1, "Unable To Create The Installation Directory", "Note : Unable To Create The Temporary Directory");
    // The write test makes a file of its own that no one else sees (one
    // without a name, or one removed at once) and never opens a name that
    // is there: a file of the user's, a link or a FIFO that bears a test
    // name is neither written nor waited on. A write-protected drive asks
    // its question first.
    const std::string host = PlatHostPath(path.c_str(), true);
    int probe = -1;
    if (!host.empty())
        PlatWithCritical(path.c_str(), true, [&]() -> int {
            probe = PlatScratchFile(host);
            return probe < 0 ? errno : 0;
        });
    if (probe < 0)
        return fail(2, "The Installation Directory Is Write Protected", "The Temporary Files Directory Is Write Protected");
    close(probe);
    // Free space matters only for the installation itself. Drives are numbered from 1 for A, so C
    // gives 3; InsDosPathOk has already made sure that the first character is a letter.
    if (install) {
        PlatDiskFree info{};
        const unsigned number = static_cast<unsigned>(drive - 'A' + 1);
        if (PlatGetDiskFree(number, &info) != 0 || !InsEnoughSpace(info))
            return fail(3, "Insufficient Disk Space To Install", "");
    }
    return 0;
}

// Y and N, in either case, only change the answer; Enter confirms it, and other keys, Esc
// included, are ignored. The letter already printed at the end of the prompt must match
// defaultYes, since that is what Enter alone returns.
bool InsAskYesNo(int row, const char* prompt, bool defaultYes) {
    const std::string text = prompt;
    // Column of the prompt's last character, where the typed letter replaces the default one. "Is
    // This OK ? (Y/N) : Y" has 22 characters and starts at column 30, so the answer goes to column
    // 51. This holds while the prompt fits the panel without being cut.
    const int col = CentredCol(text) + static_cast<int>(text.size()) - 1;
    bool yes = defaultYes;
    PlatFlushKeys();
    for (;;) {
        const uint16_t key = PlatReadKey();
        const char c = static_cast<char>(key & 0xFF);
        if (c == '\r') break;
        if (c == 'Y' || c == 'y' || c == 'N' || c == 'n') {
            yes = c == 'Y' || c == 'y';
            WriteAt(row, col, std::string(1, c), kPanelText, kPanel);
        }
    }
    return yes;
}

// Reads a directory on row 24. An abandoned entry leaves buffer as it was and clears qmsetup. For
// the installation directory that keeps the default InsInstall put there, and screen 8 sets the
// flag anew before it is read; for the temporary directory it ends the asking.
void InsAskDir(InsState& s, const char* label, std::string& buffer, bool install) {
    ClearRow(24);
    WriteAt(24, 8, label, kLowText, kBackdrop);
    PlatDisplayCursor(true);
    char typed[41] = {};
    const int16_t result = MnuInput(typed, 40);
    PlatDisplayCursor(false);
    if (result != 1) {
        s.qmsetup = false;
        return;
    }
    buffer = typed;
    if (install && buffer.size() > 1 && buffer.back() == '\\') buffer.pop_back();
}

// Draws screen n and records its number. A screen with a question points answer at the field to
// fill and must keep the prompt as the last entry of its list, since the code after the switch
// takes row and text from there. Screens 2, 4, 9, 10, 15, 16 and 18 return without waiting; the
// caller goes on to copy, read a directory or wait for a key.
void InsScreen(InsState& s, int n) {
    s.screens.push_back(n);
    std::vector<Text> t;
    const char* ask = nullptr;  // the Y/N prompt, on the last row
    bool defaultYes = true;
    bool* answer = nullptr;
    switch (n) {
        case 0:
            t = {{10, "Welcome To The"}, {11, "Quillmar/Vantor 2.7 Installation"}, {15, kMaker}};
            break;
        case 1:
            t = {{11, "The Installation Directory For"}, {12, "Quillmar/Vantor 2.7 is " + s.installDir},
                 {15, "Is This OK ? (Y/N) : Y"}};
            answer = &s.dirOk;
            break;
        case 2:
        case 16:
            t = {{11, "Copying The Files To"}, {13, n == 2 ? s.installDir : s.ddtDir}, {15, "Please Wait !!"}};
            break;
        case 3:
            t = {{11, "The Quillmar/Vantor 2.7 Files Have Now Been Copied"},
                 {14, "You May Now Either Return To DOS Or Proceed To"},
                 {15, "Answer A Series Of Questions Regarding Your"},
                 {16, "Setup, To Enable The Installation Program"},
                 {17, "To Configure Your AUTOEXEC.BAT File."},
                 {20, "Do You Wish The Installation Program To"},
                 {21, "Configure Your AUTOEXEC.BAT (Y/N) : Y"}};
            answer = &s.configure;
            break;
        case 4:
        case 10: {
            const bool inst = n == 4;
            // Both screens follow a failed InsCheckDir and show the message it left. Code 3 comes
            // from the space test, which is made for an installation directory only, so screen 10
            // does not suggest another drive.
            t = {{10, s.errorText}};
            const char* again = inst ? "Type In A New Installation Directory" : "Type In A New Temporary File Directory";
            if (s.lastCheck == 3) {
                t.push_back({12, again});
                t.push_back({13, "On Another Drive"});
            } else {
                t.push_back({13, again});
            }
            t.push_back({15, inst ? "Or Hit <ESC> To Use The Default " + s.defaultDir
                                  : std::string("Or Hit <ESC> To Cancel The Setting Of QMSETUP")});
            break;
        }
        case 5:
            t = {{12, "The Installation Directory " + s.installDir},
                 {13, "Can Be Appended To Your Path Specification."},
                 {15, "This Means That The Quillmar/Vantor 2.7"},
                 {16, "Programs Can Be Executed From Any Directory."},
                 {20, "Do You Want To Update The Path Specification (Y/N) : Y"}};
            answer = &s.path;
            break;
        case 6:
            t = {{10, "The Quillmar/Vantor 2.7 Resident Frame Capture"},
                 {11, "Program (Snapwell) Can Be Loaded Resident Every"},
                 {12, "Time You Power-Up Your PC."},
                 {14, "This Is Done By Calling SNAPWELL From Your"},
                 {15, "AUTOEXEC.BAT File."},
                 {17, "The Snapwell Resident Frame Grabber Uses"},
                 {18, "Approximately 10K Of RAM."},
                 {22, "Do You Want To Load Snapwell During Power-Up (Y/N) : Y"}};
            answer = &s.capture;
            break;
        case 7:
            t = {{10, "When Using The Quillmar/Vantor 2.7 Image File"},
                 {11, "Printing Utility (Quillmar), It Is Advisable"},
                 {12, "To Disable DOS Timeouts On The LPT1 Port."},
                 {14, "This Is Because Some Printers Cannot Communicate"},
                 {15, "With The PC While Performing Operations Such As"},
                 {16, "Loading Paper Or Film."},
                 {18, "The Disabling Of Timeouts Is Done Using The DOS Command"},
                 {19, "MODE LPT1,,p"},
                 {22, "Do You Want To Disable Timeouts On LPT1 (Y/N) : Y"}};
            answer = &s.timeouts;
            break;
        case 8:
            // No is offered for an installation on drive C, Yes for one on another drive such as
            // D:\QM; an empty directory counts as C. The same value picks the letter in the prompt
            // and goes to InsAskYesNo, so the two agree.
            defaultYes = std::toupper(static_cast<unsigned char>(s.installDir.empty() ? 'C' : s.installDir[0])) != 'C';
            t = {{10, "Quillmar/Vantor 2.7 Creates Some Temporary Files, Which"},
                 {11, "By Default Are Placed In The Installation Directory"},
                 {13, "There Are Two Situations In Which It Is Neccessary"},
                 {14, "To Change The Location Of The Temporary Files."},
                 {16, "1 : If The Installation Directory Is Write Protected."},
                 {18, "2 : If Individual Users (In A Networked Environment),"},
                 {19, "    Each Wish To Have A Separate Configuration.      "},
                 {21, "This Is Done By Defining The Environment Variable QMSETUP"},
                 {24, defaultYes ? "Do You Want To Define QMSETUP (Y/N) : Y" : "Do You Want To Define QMSETUP (Y/N) : N"}};
            answer = &s.qmsetup;
            break;
        case 9:
            t = {{11, "Type In The Directory For The Placement Of"},
                 {12, "Temporary Files."},
                 {15, "The Directory Will Be Created If Possible."}};
            break;
        case 11: {
            // Five lines fit the panel; a longer report comes in pages.
            // Each problem is reported once: the copy failures as soon as
            // the copying ends, what the AUTOEXEC.BAT update meets after it.
            const size_t count = s.problems.size();
            const size_t from = std::min(s.problemsReported, count);
            // Seven new problems make a page of five and a page of two. The second condition lets
            // the first round run with nothing new as well, giving one page with the key hint
            // alone.
            for (size_t first = from; first < count || first == from; first += 5) {
                std::vector<std::string> page(s.problems.begin() + static_cast<long>(std::min(first, count)),
                                              s.problems.begin() + static_cast<long>(std::min(first + 5, count)));
                DrawPanel(ProblemPage(page), true);
                WaitKey();
                if (count == from) break;
            }
            s.problemsReported = count;
            PlatFlushKeys();
            return;
        }
        case 12:
            t = {{12, "C:\\AUTOEXEC.BAT File Will Now Be Updated"},
                 {14, "The Current C:\\AUTOEXEC.BAT File Will Be Renamed To"},
                 {15, s.backupName + ", And Any Problems Encurred As A Result"},
                 {16, "Of The Configuration Will Be Reported."},
                 {20, "Do You Want The Configuration To Go Ahead (Y/N) : Y"}};
            answer = &s.goAhead;
            break;
        case 13:
            t = {{12, "C:\\AUTOEXEC.BAT Is Now Updated"},
                 {13, "And Quillmar/Vantor 2.7 Is Installed."},
                 {15, "You Will Have To Re-Boot Your PC In Order For"},
                 {16, "The Changes Made To C:\\AUTOEXEC.BAT"},
                 {17, "To Come Into Effect."},
                 {20, "Hit Any Key To Return To DOS"}};
            break;
        case 14:
            t = {{14, "Quillmar/Vantor 2.7 Has Now Been Installed"}, {17, "Hit Any Key To Return To DOS"}};
            break;
        case 15:
        case 18:
            t = {{12, n == 15 ? "Remove Diskette 1 and Insert Diskette 2" : "Remove Diskette 2 and Insert Diskette 3"},
                 {14, "Hit Any Key To Continue With The Installation"}};
            break;
        // Replaces the other final screens when a copy step failed, so it has to give the restart
        // notice of screen 13 itself if AUTOEXEC.BAT was changed.
        case 19: {
            const std::string failed = s.copyFailures == 1 ? std::string("1 Copy Step Has Failed")
                                                           : std::to_string(s.copyFailures) + " Copy Steps Have Failed";
            t = {{12, "Quillmar/Vantor 2.7 Is Not Completely Installed:"},
                 {13, failed + ", As Reported."}};
            if (s.autoexecUpdated) {
                t.push_back({15, "C:\\AUTOEXEC.BAT Is Updated; You Will Have To Re-Boot"});
                t.push_back({16, "Your PC In Order For The Changes To Come Into Effect."});
            }
            t.push_back({19, "Hit Any Key To Return To DOS"});
            break;
        }
        case 17:
            t = {{13, "Quillmar/Vantor 2.7 Is Now Installed."},
                 {14, "But The C:\\AUTOEXEC.BAT File Was Not Updated"},
                 {15, "Since It Could Not Be Found."},
                 {19, "Hit Any Key To Return To DOS"}};
            break;
        default:
            return;
    }
    DrawPanel(t, n != 0);
    if (n == 0) {
        WaitKeyOrSeconds(5);
    } else if (answer) {
        ask = t.back().text.c_str();
        *answer = InsAskYesNo(t.back().row, ask, n == 8 ? defaultYes : true);
    } else if (n == 13 || n == 14 || n == 17 || n == 19) {
        WaitKey();
    }
    PlatFlushKeys();
}

void InsInstall(InsState& s) {
    InsScreen(s, 0);
    InsScreen(s, 1);
    // Kept before the user can type over installDir, as it is what a refused or abandoned entry
    // falls back to.
    s.defaultDir = s.installDir;

    // errorText is the loop condition: the loop is entered only when it holds something, each pass
    // clears it and a failed InsCheckDir fills it again. A failure also restores the default and
    // clears dirOk, so the next pass asks for a directory. The loop ends once one passes.
    while (!s.errorText.empty()) {
        if (!s.dirOk) InsAskDir(s, "Installation Directory : ", s.installDir, true);
        s.errorText.clear();
        if (InsCheckDir(s, s.installDir, true) != 0) {
            s.installDir = s.defaultDir;
            InsScreen(s, 4);
            s.dirOk = false;
        }
    }
    // InsEditLines compares this directory letter for letter with the entries of the PATH line, so
    // its case is fixed before it is used further.
    s.installDir = Upper(s.installDir);

    InsScreen(s, 2);
    // With the DDT files on the first medium this is 1 and no change is asked for. Otherwise
    // diskette 2 is requested after step 5, and the same test made then tells whether a third is
    // needed after step 9. On a single medium that second test gives 2, which again asks for
    // nothing.
    s.diskette = DistributionHasDdt(s) ? 1 : 2;
    CopySteps(s, 1, 5);
    if (s.diskette > 1) {
        InsScreen(s, 15);
        WaitKey();
        if (s.disketteInserted) s.disketteInserted(2);
        InsScreen(s, 2);
    }
    s.diskette = DistributionHasDdt(s) ? 2 : 3;
    CopySteps(s, 6, 9);
    if (s.diskette > 2) {
        InsScreen(s, 18);
        WaitKey();
        if (s.disketteInserted) s.disketteInserted(3);
    }

    s.ddtDir = s.installDir + "\\DDT";
    InsScreen(s, 16);
    PlatMkDir(s.ddtDir.c_str());  // it may be there from an earlier installation
    CopySteps(s, 10, 14);
    InsRun({InsCommand::Del, {s.ddtDir + "\\*.cx*.exe"}});
    Status("Extracting The Color Correction Files");
    // The archive runs in the directory it lies in and succeeds only with exit code 0. If it never
    // arrived, step 14 has already counted that, so a missing huepak.exe makes one failure and not
    // two.
    const bool extracted = InsRun({InsCommand::Run, {s.ddtDir + "\\huepak.exe", s.ddtDir + "\\"}});
    if (!extracted && !s.archiveMissing) CopyFailed(s, "The Color Correction Files Could Not Be Extracted", false);
    InsRun({InsCommand::Del, {s.ddtDir + "\\huepak.exe"}});

    // Files that did not arrive are said before the screen that says the
    // files are copied.
    if (s.copyFailures > 0) InsScreen(s, 11);
    InsScreen(s, 3);
    if (s.configure) {
        InsScreen(s, 5);
        InsScreen(s, 6);
        InsScreen(s, 7);
        InsScreen(s, 8);
    }
    if (s.configure && s.qmsetup) {
        InsScreen(s, 9);
        // Asks until a directory passes or the user gives up, which clears qmsetup. The flag is
        // tested before lastCheck, because lastCheck belongs to this round only if InsCheckDir was
        // run in it.
        do {
            InsAskDir(s, "Temporary Files Directory : ", s.tempDir, false);
            if (s.qmsetup && InsCheckDir(s, s.tempDir, false) != 0) InsScreen(s, 10);
        } while (s.qmsetup && s.lastCheck != 0);
    }

    // Screen 14 stays the choice when no change was picked, when the user declines on screen 12,
    // and when AUTOEXEC.BAT is there but was not changed; the problem lines shown before it then
    // give the reason.
    int final = 14;
    if (s.configure && (s.path || s.capture || s.timeouts || s.qmsetup)) {
        // Settled before screen 12, which tells the user this name; the same string goes to
        // InsUpdateAutoexec, so the backup is made under the name that was shown.
        s.backupName = InsBackupName();
        InsScreen(s, 12);
        if (s.goAhead) {
            InsAutoexecChoice choice;
            choice.path = s.path;
            choice.capture = s.capture;
            choice.timeouts = s.timeouts;
            choice.qmsetup = s.qmsetup;
            choice.installDir = s.installDir;
            choice.tempDir = s.tempDir;
            InsReport report;
            InsUpdateAutoexec(choice, s.backupName, report);
            // Appended at the end, so problemsReported still marks where the new lines begin and
            // copy failures already shown are not repeated.
            s.problems.insert(s.problems.end(), report.problems.begin(), report.problems.end());
            s.autoexecFound = report.autoexecFound;
            s.autoexecUpdated = report.updated;
            // Screen 13 says the file is updated: only when it is.
            final = s.autoexecUpdated ? 13 : s.autoexecFound ? 14 : 17;
        }
    }
    if (s.problems.size() > s.problemsReported) InsScreen(s, 11);
    // Every final screen but this one says the suite is installed.
    if (s.copyFailures > 0) final = 19;
    InsScreen(s, final);
}

// A null argv0 gives an empty name and is turned away like a wrong one. Both the name and the
// video mode are settled before the installation starts, so a return of 1 means that nothing was
// copied.
int InsMain(const char* argv0, const std::string& programPath) {
    std::string name = argv0 ? argv0 : "";
    size_t cut = name.find_last_of("\\/");
    if (cut != std::string::npos) name.erase(0, cut + 1);
    name = Upper(name);
    // The host has no .EXE files: the program itself is plain INSTALL.
    if (name != "INSTALL.EXE" && name != "INSTALL") {
        std::fprintf(stderr, "Rename This Program To INSTALL.EXE\n");
        return 1;
    }
    InsState s;
    size_t dirEnd = programPath.find_last_of('\\');
    s.sourceDir = dirEnd == std::string::npos ? "" : programPath.substr(0, dirEnd + 1);

    // The second mode is tried only when the first call returns 0. Both are 640 pixels wide, which
    // the fixed 8-pixel columns of the panels rely on.
    if (PlatSetVideoMode(PLAT_VRES16COLOR) == 0 && PlatSetVideoMode(PLAT_ERESCOLOR) == 0) {
        std::fprintf(stderr, "INSTALL needs a 640 x 480 or 640 x 350 16-colour screen\n");
        return 1;
    }
    PlatDisplayCursor(false);
    InsInstall(s);
    PlatSetVideoMode(PLAT_DEFAULTMODE);
    PlatDisplayCursor(true);
    // A script or a user who looks only at the status learns of files
    // that did not arrive.
    return s.copyFailures > 0 ? INS_EXIT_COPY_FAILED : INS_EXIT_OK;
}
