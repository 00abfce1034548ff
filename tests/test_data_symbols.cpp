// The libraries keep no mutable process-wide state: a table, a buffer, a
// reason or an outcome belongs to the control block or the conversion that
// uses it, so that conversions on several threads never meet. This lists the
// writable data of each library's archive (nm's B, D, b and d symbols; per
// thread data and data made read-only after relocation are not shared state)
// and fails on any symbol outside the short list below, each entry of which
// says why it must stay. docs/architecture.md keeps the same list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "testutil.hpp"

namespace {

const std::string kLibDir = std::string(MORPH_BIN_DIR) + "/../lib";

// The libraries below the programs; the programs' own cores (the screen,
// the menus, the interactive program's one conversion) are not among them.
const char* const kLibraries[] = {"cmnerror", "ifio", "drivers", "imagefile", "processing", "platfiles", "morphconvert"};

struct Allowed {
    const char* library;
    const char* symbol;  // the demangled name, or its start when it ends in '*'
};

const Allowed kAllowed[] = {
    // Set once by a program at start-up, before any thread: the error
    // scheme's debug level, default sink and trace hook, the path resolver,
    // the TIFF and PNG writers' worker counts, the smallest picture the GIF
    // writer codes on a thread, and the classic-TIFF size limit.
    {"cmnerror", "CmnDebugLevel"},
    {"cmnerror", "CmnTraceSink"},
    {"cmnerror", "(anonymous namespace)::reportHook"},
    {"ifio", "(anonymous namespace)::pathResolver"},
    {"drivers", "(anonymous namespace)::encodeThreads"},
    {"drivers", "(anonymous namespace)::codingThreadFrom"},
    {"drivers", "(anonymous namespace)::classicLimit"},
    // Hooks the tests plug in (allocation, positioned writes, range
    // write-back, driver bindings, simulated DOS critical errors and their
    // handler).
    {"processing", "(anonymous namespace)::allocHook"},
    {"ifio", "(anonymous namespace)::positionedWrite"},
    {"ifio", "(anonymous namespace)::rangeSync"},
    {"imagefile", "(anonymous namespace)::testBindings"},
    {"platfiles", "(anonymous namespace)::gHook"},
    {"platfiles", "(anonymous namespace)::gSim*"},
    // Constant tables worked out once, on first use (under the guard the
    // compiler gives a static), and only read after that.
    {"drivers", "(anonymous namespace)::Bits()::table"},
    {"drivers", "(anonymous namespace)::ReversedBits()::table"},
    {"processing", "(anonymous namespace)::LinearEncodeTable()::table"},
    {"processing", "(anonymous namespace)::BuildWeights()::filled"},
    {"processing", "SclH*"},
    {"imagefile", "(anonymous namespace)::Registry()::views"},
    {"platfiles", "(anonymous namespace)::OwnedPrefix(int)::tag"},
    {"platfiles", "(anonymous namespace)::OwnerOfName(char const*)::ours"},
    {"*", "guard variable for *"},
    // What belongs to the process itself: the cancel flag and the staged
    // names the signal handlers reach (lock-free atomics), the count of
    // outputs on standard output, the counter that makes staged names
    // unique, and the DOS drive table (under its lock).
    {"cmnerror", "(anonymous namespace)::cancelRequested"},
    {"platfiles", "(anonymous namespace)::gSlots"},
    {"platfiles", "(anonymous namespace)::gStreamsOpen"},
    {"platfiles", "(anonymous namespace)::RandomHex()::counter"},
    // The directories whose names left by ended processes this run has
    // removed (under their lock): one sweep per directory, not per output.
    {"platfiles", "(anonymous namespace)::gSwept"},
    {"platfiles", "(anonymous namespace)::gSweptLock"},
    {"platfiles", "dosint::(anonymous namespace)::T()::t"},
    {"platfiles", "dosint::(anonymous namespace)::TableLock()::lock"},
};

// '*' stands for any run of characters.
bool Matches(const char* pattern, const std::string& text, size_t at = 0) {
    for (; *pattern; ++pattern) {
        if (*pattern == '*') {
            for (size_t k = at; k <= text.size(); ++k)
                if (Matches(pattern + 1, text, k)) return true;
            return false;
        }
        if (at == text.size() || text[at] != *pattern) return false;
        ++at;
    }
    return at == text.size();
}

bool IsAllowed(const std::string& library, const std::string& symbol) {
    for (const Allowed& a : kAllowed)
        if (Matches(a.library, library) && Matches(a.symbol, symbol)) return true;
    return false;
}

std::string Trim(const std::string& s) {
    const size_t b = s.find_first_not_of(' ');
    const size_t e = s.find_last_not_of(' ');
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Writable data a sanitiser adds to instrumented code.
bool FromSanitizer(const std::string& symbol) {
    return symbol.starts_with("__asan") || symbol.starts_with("__odr_asan") || symbol.starts_with("___asan") || symbol.starts_with("__tsan") ||
           symbol.starts_with("__ubsan") || symbol.starts_with("__sancov") || symbol.starts_with(".L");
}

// The writable data symbols of one archive that hold state shared by the
// whole process, from nm's System V table (name|value|class|type|size|line|section).
std::vector<std::string> SharedData(const std::string& archive, bool& ran) {
    std::vector<std::string> found;
    const std::string command = "nm -C -f sysv --defined-only " + testutil::Quote(archive) + " 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    ran = pipe != nullptr;
    if (!pipe) return found;
    char line[4096];
    size_t rows = 0;
    while (std::fgets(line, sizeof(line), pipe.get())) {
        std::vector<std::string> field;
        std::string text(line);
        size_t start = 0;
        for (size_t bar; (bar = text.find('|', start)) != std::string::npos; start = bar + 1)
            field.push_back(Trim(text.substr(start, bar - start)));
        field.push_back(Trim(text.substr(start, text.find('\n', start) - start)));
        if (field.size() < 7) continue;
        ++rows;
        const std::string& cls = field[2];
        const std::string& section = field[6];
        if (cls != "B" && cls != "D" && cls != "b" && cls != "d") continue;
        // Per-thread data, and tables the loader makes read-only.
        if (section.starts_with(".tbss") || section.starts_with(".tdata") || section.starts_with(".data.rel.ro"))
            continue;
        if (FromSanitizer(field[0])) continue;
        found.push_back(field[0]);
    }
    ran = ran && pclose(pipe.release()) == 0 && rows > 0;
    return found;
}

TEST(DataSymbols, TheLibrariesKeepNoProcessWideStateButTheListed) {
    REQUIRE_TOOL("nm");
    for (const char* library : kLibraries) {
        SCOPED_TRACE(library);
        const std::string archive = kLibDir + "/lib" + library + ".a";
        bool ran = false;
        const std::vector<std::string> symbols = SharedData(archive, ran);
        ASSERT_TRUE(ran) << "nm could not list " << archive;
        for (const std::string& s : symbols)
            EXPECT_TRUE(IsAllowed(library, s))
                << "writable process-wide data in " << library << ": " << s
                << "\n(make it part of the control block or the conversion that uses it; what must stay goes in "
                   "this test's list and in docs/architecture.md, with its reason)";
    }
}

// The check itself: a writable table is found, a read-only one is not.
TEST(DataSymbols, TheListingFindsWritableDataAndSkipsConstantAndPerThreadData) {
    REQUIRE_TOOL("nm");
    REQUIRE_TOOL("c++");
    testutil::TempDir dir;
    testutil::WriteFile(dir.file("probe.cpp"),
                        [] {
                            const std::string code =
                                "namespace { int counter; int table[4] = {1, 2, 3, 4}; const int fixed[2] = {5, 6};\n"
                                "thread_local int mine; }\n"
                                "int Use(int i) { ++counter; ++mine; return table[i] + fixed[i] + mine; }\n";
                            return std::vector<uint8_t>(code.begin(), code.end());
                        }());
    ASSERT_EQ(testutil::Run("cd " + testutil::Quote(dir.path().string()) +
                            " && c++ -c probe.cpp -o probe.o && ar rcs libprobe.a probe.o"),
              0);
    bool ran = false;
    std::vector<std::string> symbols = SharedData(dir.file("libprobe.a"), ran);
    ASSERT_TRUE(ran);
    std::sort(symbols.begin(), symbols.end());
    EXPECT_EQ(symbols, (std::vector<std::string>{"(anonymous namespace)::counter", "(anonymous namespace)::table"}));
    EXPECT_FALSE(IsAllowed("drivers", "(anonymous namespace)::counter"));
    EXPECT_TRUE(IsAllowed("platfiles", "(anonymous namespace)::RandomHex()::counter"));
}

}  // namespace
