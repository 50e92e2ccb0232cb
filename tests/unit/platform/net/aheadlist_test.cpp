// The list of downloads begun ahead, on its own: which one a turn takes, which it drops, and which
// files are begun ahead at most once. Giving way to the turn is shown on real parts in
// tempdownload_test.cpp.

#include "platform/net/AheadList.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vutra::net {
namespace {

// What the list asks of a part; it records what happened to it.
struct Part {
    bool discarded = false;
    void discard() { discarded = true; }
    uint64_t spaceHeld() const { return 0; }
};

struct Item {
    UpcomingFile file;
    std::unique_ptr<Part> part = std::make_unique<Part>();
    bool running = true;
    bool whole = false;
    bool current = false;
    bool gaveWay = false;
};

struct Fixture {
    std::vector<std::string> stopped;
    std::vector<bool> discardedWhenStopped;
    AheadList<Item> list{[this](Item& a) {
        stopped.push_back(a.file.localPath);
        discardedWhenStopped.push_back(a.part->discarded);
        a.running = false;
    }};
    Item* begin(const std::string& local, const std::string& remote = "r", const std::string& sha = "",
                std::optional<uint64_t> size = std::nullopt) {
        auto a = std::make_unique<Item>();
        a->file = {remote, local, sha, size};
        Item* raw = a.get();
        list.add(std::move(a));
        return raw;
    }
};

// The turn takes the one begun for its path only when it was begun for the same source and the
// same expectations and kept its part; any other is stopped and dropped with its part, the part
// going first so that stopping keeps nothing of it.
TEST(AheadList, TheTurnTakesOnlyTheOneBegunForItsRequest) {
    const struct {
        const char* name;
        const char* remote;
        const char* sha;
        std::optional<uint64_t> size;
        bool gaveWay;
        bool taken;
    } cases[] = {
        {"Same", "r", "aa", 5, false, true},
        {"OtherSource", "other", "aa", 5, false, false},
        {"OtherDigest", "r", "bb", 5, false, false},
        {"OtherListedSize", "r", "aa", 6, false, false},
        {"NoListedSize", "r", "aa", std::nullopt, false, false},
        {"GaveWay", "r", "aa", 5, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        Item* a = f.begin("/out/a", "r", "aa", 5);
        f.begin("/out/b");
        a->gaveWay = c.gaveWay;
        Item* got = f.list.current(c.remote, "/out/a", c.sha, c.size);
        EXPECT_EQ(got != nullptr, c.taken);
        EXPECT_EQ(f.list.size(), c.taken ? 2u : 1u);
        if (c.taken) {
            EXPECT_TRUE(got->current);
            EXPECT_FALSE(got->part->discarded);
            EXPECT_TRUE(f.stopped.empty());
        } else {
            EXPECT_EQ(f.stopped, std::vector<std::string>{"/out/a"});
            EXPECT_EQ(f.discardedWhenStopped, std::vector<bool>{true});
        }
    }
}

// Only those still asked for stay: the turn's and the upcoming ones; the rest stop.
TEST(AheadList, ThoseNoLongerAskedForAreStopped) {
    Fixture f;
    f.begin("/out/a");
    f.begin("/out/b")->running = false;
    f.begin("/out/c");
    f.begin("/out/d");
    f.list.forgetStale("/out/c", {{"r", "/out/a", "", std::nullopt}});
    ASSERT_EQ(f.list.size(), 2u);
    EXPECT_EQ(f.list.items()[0]->file.localPath, "/out/a");
    EXPECT_EQ(f.list.items()[1]->file.localPath, "/out/c");
    EXPECT_EQ(f.stopped, std::vector<std::string>{"/out/d"});  // b had ended
    EXPECT_EQ(f.list.running(), 2);
    EXPECT_TRUE(f.list.current("r", "/out/c", "", std::nullopt));
    EXPECT_EQ(f.list.running(true), 1);
}

// A file is begun ahead at most once in a job, also after every download was dropped.
TEST(AheadList, AFileIsPassedOverOnce) {
    Fixture f;
    EXPECT_TRUE(f.list.passOver("/out/a"));
    EXPECT_FALSE(f.list.passOver("/out/a"));
    EXPECT_TRUE(f.list.passOver("/out/b"));
    f.begin("/out/c");
    f.list.drop();
    EXPECT_EQ(f.list.size(), 0u);
    EXPECT_FALSE(f.list.passOver("/out/a"));
}

}  // namespace
}  // namespace vutra::net
