// Small helpers shared by the tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace testutil {

// Under CI=true a missing tool or corpus fails the test; elsewhere it skips.
bool InCi();
bool HaveTool(const std::string& name);
// The shared test images from other software: $MORPH_TESTIMAGES, else
// ../shared/testimages beside the source tree.
std::string TestImagesDir();

// A fresh directory under the build's temp area, removed by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

std::vector<uint8_t> ReadFile(const std::string& path);
// The whole file as text (empty when it cannot be read).
std::string ReadText(const std::string& path);
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);

// Runs a shell command; returns its exit status (-1 when it did not exit).
int Run(const std::string& command);
// Quotes one word for the shell.
std::string Quote(const std::string& word);

}  // namespace testutil

#define REQUIRE_TOOL(name)                                                          \
    do {                                                                            \
        if (!testutil::HaveTool(name)) {                                            \
            if (testutil::InCi()) FAIL() << "required tool missing: " << (name);    \
            GTEST_SKIP() << "tool missing: " << (name);                             \
        }                                                                           \
    } while (0)

#define REQUIRE_PATH(p)                                                             \
    do {                                                                            \
        if (!std::filesystem::exists(p)) {                                          \
            if (testutil::InCi()) FAIL() << "required corpus missing: " << (p);     \
            GTEST_SKIP() << "corpus missing: " << (p);                              \
        }                                                                           \
    } while (0)
