/*
 * Turns a device failure into a yes-or-no question on the screen. The error word picks between a
 * drive letter and a device name, the error code picks the text, and both go into one line shown
 * through MnuError. The answer is read key by key until it is y or n; then the box is erased and
 * the retry or fail code returned.
 */
#include "criterr.hpp"

#include <cctype>
#include <cstdio>

#include "menu.hpp"
#include "platkbd.hpp"

namespace {

const char* const kErrorText[16] = {
    "Write protect error",
    "Invalid unit",
    "Not ready",
    "Invalid device request",
    "Data error",
    "Invalid device request parameters",
    "Seek error",
    "Invalid media type",
    "Sector not found",
    "Printer out of paper error",
    "Write fault error",
    "Read fault error",
    "General failure",
    "Sharing violation",
    "Lock violation",
    "Invalid disk change",
};

// The standard devices by their attribute bits; any other device by the
// name in its header, which is blank-padded and not zero-terminated.
void DeviceName(const PlatDevHeader* device, char* out, size_t size) {
    if (!device) {
        std::snprintf(out, size, "device");
        return;
    }
    static const char* const kStandard[4] = {"STDIN", "STDOUT", "NULL", "CLOCK"};
    // The lowest set bit decides when several are set.
    for (int bit = 0; bit < 4; ++bit) {
        if (device->attribute & (1u << bit)) {
            std::snprintf(out, size, "%s", kStandard[bit]);
            return;
        }
    }
    // Copying leaves room for the terminator and stops at a zero byte; trailing blanks are then
    // dropped, so "LPT1" padded to eight characters gives "LPT1".
    size_t n = 0;
    for (size_t i = 0; i < sizeof(device->name) && n + 1 < size; ++i) {
        const unsigned char c = static_cast<unsigned char>(device->name[i]);
        if (c == 0) break;
        out[n++] = std::isprint(c) ? static_cast<char>(c) : '?';
    }
    while (n > 0 && out[n - 1] == ' ') --n;
    out[n] = 0;
    if (n == 0) std::snprintf(out, size, "device");
}

}  // namespace

int16_t MnuCritErr(uint16_t errorWord, uint16_t errorCode, const PlatDevHeader* device) {
    char name[16];
    // The low four bits count from A, so 2 gives "drive C".
    if (errorWord & 0x8000u) DeviceName(device, name, sizeof(name));
    else std::snprintf(name, sizeof(name), "drive %c", 'A' + (errorWord & 15));
    const char* direction = (errorWord & 0x0100u) ? "writing" : "reading";

    char message[96];
    std::snprintf(message, sizeof(message), "%s %s %s. Retry (y/n)?", kErrorText[errorCode & 15], direction, name);
    int16_t width = 0;
    MnuError(message, 0, &width);

    // The BIOS is read directly: this runs inside the failing DOS call.
    int answer;
    do {
        answer = std::tolower(PlatReadKey() & 0xFF);
    } while (answer != 'y' && answer != 'n');

    // Type 1 is the one MnuError draws with, so the same row is erased.
    MnuMsgRemove(width, 1, 0);
    return answer == 'y' ? PLAT_CRIT_RETRY : PLAT_CRIT_FAIL;
}
