// The file-system helpers: path normalising, the search's rules, and deleting with waits.

#include "platform/fs/Files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>

#include "TestSupport.h"
#include "errors/Procedure.h"
#include "platform/fs/SafeFiles.h"
#include "platform/ui/headless/HeadlessFrontEnd.h"
#include "startup/modGlobal.h"

using namespace vutra;
using namespace vutra::test;

namespace {

// DoKillFile yields to the window, so the tests need a front end.
class HeadlessEnvironment : public ::testing::Environment {
    void SetUp() override { ui::setFrontEnd(std::make_unique<ui::HeadlessFrontEnd>()); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new HeadlessEnvironment);

}  // namespace

TEST(UnQualifyPath, TrimsSpacesAndOneSeparator) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"/", ""},
        {"/tmp/", "/tmp"},
        {"/tmp//", "/tmp/"},
        {"  /a/b/  ", "/a/b"},
        {"\t/a/\t", "\t/a/\t"},
        {"/a/b", "/a/b"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(UnQualifyPath(in), out) << '"' << in << '"';
}

TEST(FileSearch, FollowsTheWindowsSearchRules) {
    test::TempDir dir;
    const std::string d = dir.path();
    ASSERT_EQ(::mkdir((d + "b_folder").c_str(), 0700), 0);
    test::writeFile(d + "a_file.txt", "x");
    test::writeFile(d + "c_file.txt", "x");
    struct Case {
        std::string path;
        bool file, folder;
    };
    const Case cases[] = {
        {"", false, false},
        {d + "a_file.txt", true, false},
        {d + "a_file.txt  ..", true, false},  // trailing blanks and dots are ignored
        {d + "b_folder", true, true},
        {d + "b_folder/", false, true},  // the search finds nothing; FolderExists unqualifies first
        {d + "missing", false, false},
        {d + "*_file.txt", true, false},
        {d + "?_f*", true, false},     // first match in name order: a_file.txt
        {d + "[bc]_*", false, false},  // only * and ? are wildcards
        {d + "*", true, false},
        {d + "b*", true, true},
        {d + "z*", false, false},
    };
    for (const auto& c : cases) {
        std::string p = c.path;
        EXPECT_EQ(FileExists(p), c.file) << c.path;
        std::string f = c.path;
        EXPECT_EQ(FolderExists(f), c.folder) << c.path;
        EXPECT_EQ(f, UnQualifyPath(c.path));
    }
}

TEST(DoKillFile, DeletesOnceAndWaitsForTheFileToGo) {
    test::TempDir dir;
    std::string missing = dir.path() + "missing";
    int32_t trials = 15;
    EXPECT_TRUE(DoKillFile(missing, trials));

    std::string file = dir.path() + "f";
    test::writeFile(file, "x");
    EXPECT_TRUE(DoKillFile(file, trials));
    EXPECT_FALSE(test::exists(file));

    // A negative count makes no test at all, even when the delete worked.
    test::writeFile(file, "x");
    int32_t negative = -1;
    EXPECT_FALSE(DoKillFile(file, negative));
    EXPECT_FALSE(test::exists(file));

    // A folder cannot be deleted as a file: every round waits, then the answer is false.
    std::string folder = dir.path() + "folder";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    test::writeFile(folder + "/inside", "x");
    int32_t two = 2;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(DoKillFile(folder, two));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(550));
    EXPECT_TRUE(test::exists(folder + "/inside"));
}

TEST(TextToBoolean, AcceptsWordsAndNumbersOnly) {
    const std::pair<const char*, bool> good[] = {
        {"true", true},  {"TRUE", true},   {"True", true},   {"-1", true}, {"1", true},
        {" 2.5 ", true}, {"false", false}, {"FaLsE", false}, {"0", false}, {"0.0", false}};
    for (const auto& [text, value] : good) EXPECT_EQ(textToBoolean(text), value) << text;
    for (const char* bad : {"yes", "", " ", "no", "1x", "inf", "0x10"}) {
        ErrorTrap trap;
        try {
            textToBoolean(bad);
            ADD_FAILURE() << bad << " converted";
        } catch (const TrappedError& e) {
            EXPECT_EQ(e.info().number, 13) << bad;
        }
    }
}

TEST(TextToLong, RoundsHalfToEvenAndRaisesOnBadText) {
    const std::pair<const char*, int32_t> good[] = {
        {"2", 2}, {" 3 ", 3}, {"-7", -7}, {"2.5", 2}, {"3.5", 4}, {"2147483647", INT32_MAX}, {"1e3", 1000}};
    for (const auto& [text, value] : good) EXPECT_EQ(textToLong(text), value) << text;
    const std::pair<const char*, int> bad[] = {
        {"x", 13}, {"", 13}, {"1 2", 13}, {"2147483648", 6}, {"-1e10", 6}};
    for (const auto& [text, number] : bad) {
        ErrorTrap trap;
        try {
            textToLong(text);
            ADD_FAILURE() << text << " converted";
        } catch (const TrappedError& e) {
            EXPECT_EQ(e.info().number, number) << text;
        }
    }
}

// Every save goes through one writer: the file appears whole, under its mode, or not at all.
TEST(WholeFile, IsPlacedWholeWithItsModeOrNotAtAll) {
    struct Case {
        fs::FileMode mode;
        mode_t umask;
        mode_t expected;
    };
    const Case cases[] = {{fs::FileMode::Private, 022, 0600},
                          {fs::FileMode::Ordinary, 022, 0644},
                          {fs::FileMode::Ordinary, 002, 0664},
                          {fs::FileMode::Ordinary, 077, 0600}};
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir.path() + "doc.xml";
        writeFile(path, "old");  // replaced in one step
        const mode_t before = ::umask(c.umask);
        const Status written = fs::writeWholeFile(path, "new content", c.mode);
        ::umask(before);
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(readFile(path), "new content");
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.expected) << "umask " << c.umask;
        EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"doc.xml"});
    }

    // A destination that cannot take the file: the reason is said, and no temporary file stays.
    TempDir dir;
    ASSERT_EQ(::mkdir((dir.path() + "taken").c_str(), 0700), 0);
    const std::pair<std::string, std::string> refused[] = {
        {dir.path() + "taken", "cannot put the file in place as \"" + dir.path() + "taken\""},
        {dir.path() + "missing/doc.xml", "cannot create a file in \"" + dir.path() + "missing\""},
        {dir.path() + "..", "does not name a file"},
    };
    for (const auto& [path, reason] : refused) {
        const Status written = fs::writeWholeFile(path, "text", fs::FileMode::Private);
        ASSERT_FALSE(written) << path;
        EXPECT_NE(written.error().find(reason), std::string::npos) << written.error();
        EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"taken"}) << path;
    }
}

TEST(ReadRegularFile, GivesTheContentOrWhyNotWithoutWaiting) {
    TempDir dir;
    writeFile(dir.path() + "plain", std::string("a\0b", 3));
    ASSERT_EQ(::mkfifo((dir.path() + "fifo").c_str(), 0600), 0);  // opening it must not wait for a writer
    const auto read = fs::readRegularFile(dir.path() + "plain");
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, std::string("a\0b", 3));
    const std::pair<std::string, int> refused[] = {
        {dir.path() + "missing", ENOENT}, {dir.path(), EISDIR}, {dir.path() + "fifo", EINVAL}};
    for (const auto& [path, number] : refused) {
        const auto failed = fs::readRegularFile(path);
        ASSERT_FALSE(failed) << path;
        EXPECT_EQ(failed.failure().number, number) << path;
    }
}

// The limit holds before reading and while reading (a /proc file says it is empty and is not), and
// a refusal of the file's status is the caller's own failure.
TEST(ReadRegularFile, BoundedAndVetted) {
    TempDir dir;
    writeFile(dir.path() + "five", "12345");
    struct Case {
        std::string path;
        uint64_t limit;
        int number;  // 0: read whole
    };
    const Case cases[] = {
        {dir.path() + "five", 5, 0},
        {dir.path() + "five", 4, EFBIG},
        {"/proc/self/status", 1u << 20, 0},
        {"/proc/self/status", 16, EFBIG},
    };
    for (const Case& c : cases) {
        const auto read = fs::readRegularFile(c.path, c.limit);
        EXPECT_EQ(read ? 0 : read.failure().number, c.number) << c.path << " at most " << c.limit;
    }
    int vetted = 0;
    const auto refused =
        fs::readRegularFile(dir.path() + "five", 5, [&vetted](const struct stat& st) -> Status {
            ++vetted;
            EXPECT_EQ(st.st_size, 5);
            return Failure{"not this one", EPERM};
        });
    ASSERT_FALSE(refused);
    EXPECT_EQ(vetted, 1);
    EXPECT_EQ(refused.error(), "not this one");
}

// The run's lock on its data folder is never taken through what stands in the lock file's place,
// and a folder without one gets it made private.
TEST(DataFolderLock, IsTakenOnlyOnARegularFileOfItsOwn) {
    TempDir dir;
    const std::string victim = dir.path() + "victim";
    const std::pair<const char*, std::function<void(const std::string&)>> refused[] = {
        {"a symlink",
         [&](const std::string& lock) { ASSERT_EQ(::symlink(victim.c_str(), lock.c_str()), 0); }},
        {"a folder", [](const std::string& lock) { ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0); }},
        {"a FIFO", [](const std::string& lock) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
    };
    for (const auto& [what, plant] : refused) {
        TempDir dd;
        plant(dd.path() + fs::kDataFolderLockName);
        const fs::FolderLockResult lock = fs::lockDataFolder(dd.path());
        EXPECT_EQ(lock.state, fs::FolderLock::Unavailable) << what;
        EXPECT_FALSE(lock.failure.text.empty()) << what;
    }
    EXPECT_FALSE(exists(victim));

    const mode_t before = ::umask(0);
    const fs::FolderLockResult lock = fs::lockDataFolder(dir.path());
    ::umask(before);
    EXPECT_EQ(lock.state, fs::FolderLock::Held);
    struct stat st {};
    ASSERT_EQ(::lstat((dir.path() + fs::kDataFolderLockName).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Asked again by the run that holds it: still held, not taken from itself.
    EXPECT_EQ(fs::lockDataFolder(dir.path()).state, fs::FolderLock::Held);
}
