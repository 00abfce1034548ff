// The text screen across a program replacement. On a PC a program that
// loads another in its place leaves video memory as it was, so the new
// program finds the old one's screen (the launcher keeps what its loader
// batch file wrote). Here the screen travels to the new process through a
// pipe whose read end the new process inherits; MORPH_SCREEN_FD names it
// and the process it is for ("fd:pid": a replacement keeps the process id,
// so a program started some other way never takes a descriptor of that
// number for the screen).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platint.hpp"

namespace {

constexpr const char* kScreenFdVariable = "MORPH_SCREEN_FD";
constexpr char kMagic[6] = {'M', 'S', 'C', 'R', '1', 0};
// magic, cursor row and column, cursor shown, text colour, background,
// then the characters and the attributes of the 25 x 80 cells.
constexpr size_t kCells = static_cast<size_t>(PLAT_TEXT_ROWS) * PLAT_TEXT_COLS;
constexpr size_t kHeader = sizeof kMagic + 5;
constexpr size_t kSize = kHeader + 2 * kCells;

int handedOver = -1;  // our read end, kept open for the exec

std::string Snapshot() {
    const auto& s = platint::S();
    std::string blob(kMagic, sizeof kMagic);
    blob += static_cast<char>(s.text.row);
    blob += static_cast<char>(s.text.col);
    blob += static_cast<char>(s.cursorOn ? 1 : 0);
    blob += static_cast<char>(s.textColor & 0xFF);
    blob += static_cast<char>(s.bkText & 0xFF);
    blob.append(reinterpret_cast<const char*>(s.text.ch), kCells);
    blob.append(reinterpret_cast<const char*>(s.text.attr), kCells);
    return blob;
}

bool Restore(const std::string& blob) {
    if (blob.size() != kSize || std::memcmp(blob.data(), kMagic, sizeof kMagic) != 0) return false;
    auto& s = platint::S();
    const auto* p = reinterpret_cast<const uint8_t*>(blob.data()) + sizeof kMagic;
    if (p[0] >= PLAT_TEXT_ROWS || p[1] >= PLAT_TEXT_COLS) return false;
    s.mode = PLAT_TEXTC80;
    s.text.row = p[0];
    s.text.col = p[1];
    s.cursorOn = p[2] != 0;
    s.textColor = static_cast<int16_t>(p[3] & 31);
    s.bkText = p[4] & 7;
    std::memcpy(s.text.ch, p + 5, kCells);
    std::memcpy(s.text.attr, p + 5 + kCells, kCells);
    platint::Touch();
    return true;
}

}  // namespace

namespace platint {

void ScreenHandOver() {
    ScreenHandOverFailed();
    if (S().mode != PLAT_TEXTC80) return;  // a graphics screen is not kept
    int fds[2];
    if (pipe(fds) != 0) return;
    // The snapshot is far below a pipe's capacity: the write does not wait.
    const std::string blob = Snapshot();
    size_t done = 0;
    while (done < blob.size()) {
        const ssize_t n = write(fds[1], blob.data() + done, blob.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fds[1]);
    if (done != blob.size()) {
        close(fds[0]);
        return;
    }
    handedOver = fds[0];
    setenv(kScreenFdVariable, (std::to_string(fds[0]) + ":" + std::to_string(getpid())).c_str(), 1);
}

void ScreenHandOverFailed() {
    if (handedOver >= 0) close(handedOver);
    handedOver = -1;
    unsetenv(kScreenFdVariable);
}

}  // namespace platint

bool PlatReceiveScreen() {
    platint::Ensure();
    const char* value = std::getenv(kScreenFdVariable);
    if (!value) return false;
    char* end = nullptr;
    const long fd = std::strtol(value, &end, 10);
    const long pid = *end == ':' ? std::strtol(end + 1, &end, 10) : -1;
    const bool forUs = !*end && pid == static_cast<long>(getpid());
    unsetenv(kScreenFdVariable);  // not for the programs this one starts
    struct stat st {};
    // Only a pipe left for this process is ours to read and close; any other
    // descriptor of that number belongs to someone else.
    if (!forUs || fd < 0 || fd > 0x7FFFFFFF || fstat(static_cast<int>(fd), &st) != 0 || !S_ISFIFO(st.st_mode))
        return false;
    const int in = static_cast<int>(fd);
    fcntl(in, F_SETFL, fcntl(in, F_GETFL) | O_NONBLOCK);
    std::string blob;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || blob.size() > kSize) break;
        blob.append(buf, static_cast<size_t>(n));
    }
    close(in);
    return Restore(blob);
}
