#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <new>

#include "cmnowned.hpp"

namespace {

struct Counted {
    static inline int alive = 0;
    uint64_t words[2] = {};
    Counted() { ++alive; }
    Counted(const Counted&) = delete;
    ~Counted() { --alive; }
};

// A state whose making runs out of memory (here its constructor says so, as
// a member container would) must come back as a null, not as an exception
// through a driver's open, and must leave nothing allocated behind.
struct Refused {
    Refused() { throw std::bad_alloc(); }
};

TEST(CmnOwned, RunningOutOfMemoryIsANullNotAnException) {
    std::unique_ptr<Refused> one;
    std::unique_ptr<Refused[]> many;
    EXPECT_NO_THROW(one = CmnMakeOwned<Refused>());
    EXPECT_NO_THROW(many = CmnMakeOwnedArray<Refused>(3));
    EXPECT_EQ(one, nullptr);
    EXPECT_EQ(many, nullptr);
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
