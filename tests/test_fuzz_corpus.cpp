// Replays every kept fuzz input (seeds and past crashers) through its target.
#include <filesystem>

#include "fuzzmem.hpp"
#include "testutil.hpp"

// Feeds each regular file under fuzz/corpus and fuzz/seeds to the registered target named like its
// directory. No result of a target is checked here; an input passes when its target returns.
TEST(FuzzCorpus, EveryKeptInputReplaysCleanly) {
    namespace fs = std::filesystem;
    fs::path root = fs::path(MORPH_SOURCE_DIR) / "fuzz";
    size_t replayed = 0;
    for (const auto& [name, fn] : fuzzmem::Registry()) {
        for (const char* kind : {"corpus", "seeds"}) {
            fs::path dir = root / kind / name;
            if (!fs::is_directory(dir)) continue;
            for (const auto& entry : fs::directory_iterator(dir)) {
                if (!entry.is_regular_file()) continue;
                auto bytes = testutil::ReadFile(entry.path().string());
                SCOPED_TRACE(entry.path().string());
                fn(bytes.data(), bytes.size());
                ++replayed;
            }
        }
    }
    // The count only goes into the test report: a target without directories is skipped, and zero
    // replays do not fail.
    RecordProperty("replayed", static_cast<int>(replayed));
}
