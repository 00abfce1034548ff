/*
 * Gives the tests shell commands, whole-file reads and writes, and scratch directories. Run hands
 * its string to the shell, so arguments need Quote first, as HaveTool does. Files are opened in
 * binary mode, so comparisons see the exact bytes.
 */
#include "testutil.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>

namespace testutil {

bool InCi() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

bool HaveTool(const std::string& name) {
    return Run("command -v " + Quote(name) + " >/dev/null 2>&1") == 0;
}

std::string TestImagesDir() {
    const char* dir = std::getenv("MORPH_TESTIMAGES");
    return dir && *dir ? dir : MORPH_SHARED_DIR "/testimages";
}

TempDir::TempDir() {
    static std::atomic<int> counter{0};
    auto base = std::filesystem::temp_directory_path() / "morph-tests";
    std::filesystem::create_directories(base);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "test";
    // Parameterised tests have slashes in their names, which would otherwise nest directories.
    for (auto& c : name)
        if (c == '/' || c == ' ') c = '_';
    // The process id separates test programs running at once, the counter several directories
    // within one process.
    path_ = base / (name + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    // Process ids recur, so a killed run may have left this name behind.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// In blocks: a byte at a time through stream iterators costs seconds for
// the tens of megabytes some tests read back, in a sanitized debug build.
std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes;
    std::vector<char> block(size_t(1) << 16);
    // The last short block fails the read but still counts: 70000 bytes come as 65536, then 4464,
    // then 0 ends the loop.
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0)
        bytes.insert(bytes.end(), block.begin(), block.begin() + in.gcount());
    return bytes;
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

int Run(const std::string& command) {
    int status = std::system(command.c_str());
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

std::string Quote(const std::string& word) {
    std::string out = "'";
    for (char c : word) {
        // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

}  // namespace testutil
