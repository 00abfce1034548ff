#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>

#include "cmnowned.hpp"

namespace {

struct Counted {
    static inline int alive = 0;
    uint64_t words[2] = {};
    Counted() { ++alive; }
    Counted(const Counted&) = delete;
    ~Counted() { --alive; }
};

// A size the allocator can never give must come back as a null, not as an
// exception through a driver's open.
TEST(CmnOwned, AnImpossibleSizeIsANullNotAnException) {
    const size_t tooMany = std::numeric_limits<size_t>::max() / sizeof(Counted) + 1;
    std::unique_ptr<Counted[]> array;
    EXPECT_NO_THROW(array = CmnMakeOwnedArray<Counted>(tooMany));
    EXPECT_EQ(array, nullptr);
    EXPECT_EQ(Counted::alive, 0);
}

// The state lives exactly from the open's hand-over to the close's adoption,
// and a handle that was never filled gives nothing back to free.
TEST(CmnOwned, HandleOwnsTheStateFromHandOverToAdoption) {
    void* handle = nullptr;
    Counted* raw = CmnHandOver(handle, CmnMakeOwned<Counted>());
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(handle, raw);
    EXPECT_EQ(Counted::alive, 1);
    {
        std::unique_ptr<Counted> back = CmnAdopt<Counted>(handle);
        EXPECT_EQ(back.get(), raw);
        EXPECT_EQ(handle, nullptr);
        EXPECT_EQ(Counted::alive, 1);
    }
    EXPECT_EQ(Counted::alive, 0);

    EXPECT_EQ(CmnAdopt<Counted>(handle), nullptr);
    CmnFreeOwned<Counted>(handle);
    EXPECT_EQ(handle, nullptr);

    CmnHandOver(handle, CmnMakeOwned<Counted>());
    CmnFreeOwned<Counted>(handle);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(Counted::alive, 0);
}

}  // namespace
