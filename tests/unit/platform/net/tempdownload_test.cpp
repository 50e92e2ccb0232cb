// The resumable part a download writes into, its record, the sweep of old parts, the digest check
// of a file already in place, and the retry timing.

#include "platform/net/TempDownload.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "TestSupport.h"
#include "platform/crypto/Sha256.h"
#include "platform/fs/Exit.h"
#include "platform/fs/SafeFiles.h"
#include "platform/net/AheadList.h"
#include "platform/net/PartRecord.h"
#include "platform/net/Retry.h"

namespace vutra::net {
namespace {

using namespace std::chrono_literals;
using test::exists;
using test::listFolder;
using test::readFile;
using test::writeFile;

std::string sha256(const std::string& data) {
    crypto::Sha256 sha;
    sha.update(data.data(), data.size());
    return sha.hexDigest();
}

std::string bytes(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(size, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

const std::string kSource = sourceDigest("ftp", "files.example", 21, "velmora", "/updates/big.bin");
const std::string kOtherSource = sourceDigest("ftp", "files.example", 21, "velmora", "/updates/other.bin");

std::string record(uint64_t received, const std::string& source = kSource) {
    return formatPartRecord(PartRecord{PartSource{source, 100, "20261216120000", ""}, received});
}

class PartFiles : public ::testing::Test {
  protected:
    test::TempDir dir;
    const std::string dest = dir.path() + "big.bin";
    const std::string part = dir.path() + ".big.bin.part";
    const std::string rec = dir.path() + ".big.bin.part.json";

    void receiveAll(TempDownload& file, const std::string& data, int64_t announced = -1) {
        for (size_t at = 0; at < data.size(); at += 16384) {
            const size_t n = std::min<size_t>(16384, data.size() - at);
            ASSERT_TRUE(file.receive(data.data() + at, n, announced));
        }
    }
};

TEST_F(PartFiles, AKeptPartResumesFromItsSavedCountAndCommitChecksTheWholeFile) {
    const std::string data = bytes(300000, 1);
    const time_t began = std::time(nullptr);
    {
        TempDownload file;
        ASSERT_TRUE(file.open(dest, "", kSource));
        EXPECT_EQ(file.resumeOffset(), 0u);
        file.describeSource(300000, "20261216120000", "");
        receiveAll(file, data.substr(0, 120000), 300000);
        file.keep();
    }
    EXPECT_EQ(listFolder(dir.path()), (std::vector<std::string>{".big.bin.part", ".big.bin.part.json"}));
    const auto saved = parsePartRecord(readFile(rec));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->received, 120000u);
    EXPECT_EQ(saved->source.size, 300000);
    EXPECT_GE(saved->created, began);
    EXPECT_LE(saved->created, std::time(nullptr));
    // Bytes past the saved count (written before a crash) are not trusted.
    struct Case {
        const char* what;
        std::string expected;
        bool matches;
    } const cases[] = {
        {"the whole file's digest", sha256(data), true},
        {"a digest that only the new data would give", sha256(data.substr(120000)), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(part, data.substr(0, 120000) + "garbage past the saved count");
        writeFile(rec, record(120000));
        TempDownload file;
        ASSERT_TRUE(file.open(dest, c.expected, kSource));
        EXPECT_EQ(file.resumeOffset(), 120000u);
        EXPECT_EQ(file.recorded().modified, "20261216120000");
        EXPECT_EQ(file.received(), 120000u);
        receiveAll(file, data.substr(120000), 300000);
        const Status done = file.commit();
        EXPECT_EQ(static_cast<bool>(done), c.matches);
        if (c.matches) {
            EXPECT_EQ(readFile(dest), data);
            EXPECT_EQ(listFolder(dir.path()), (std::vector<std::string>{"big.bin"}));
            ::unlink(dest.c_str());
        } else {
            EXPECT_NE(done.error().find("does not match"), std::string::npos) << done.error();
            EXPECT_TRUE(listFolder(dir.path()).empty());
        }
    }
}

TEST_F(PartFiles, APartThatIsNotThisSourcesDataStartsFromNothing) {
    const std::string kept(5000, 'k');
    struct Case {
        const char* what;
        std::string recordText;  // empty: no record at all
    } const cases[] = {
        {"no record", ""},
        {"another source", record(5000, kOtherSource)},
        {"a torn record", record(5000).substr(0, 40)},
        {"a record claiming more than the part holds", record(5001)},
        {"another version", "{\"version\":2,\"source\":\"" + kSource + "\",\"received\":5000}"},
        {"a negative count", "{\"version\":1,\"source\":\"" + kSource + "\",\"received\":-5}"},
        {"not a record", "\x01\x02\x03"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(part, kept);
        ::unlink(rec.c_str());
        if (!c.recordText.empty()) writeFile(rec, c.recordText);
        TempDownload file;
        ASSERT_TRUE(file.open(dest, "", kSource));
        EXPECT_EQ(file.resumeOffset(), 0u);
        EXPECT_EQ(readFile(part), "");
        EXPECT_FALSE(exists(rec));
        ASSERT_TRUE(file.receive("new", 3, 3));
        ASSERT_TRUE(file.commit());
        EXPECT_EQ(readFile(dest), "new");
    }
    // The record that does match, for contrast.
    writeFile(part, kept);
    writeFile(rec, record(5000));
    TempDownload file;
    ASSERT_TRUE(file.open(dest, "", kSource));
    EXPECT_EQ(file.resumeOffset(), 5000u);
    // The server sends the whole file again: what was kept goes.
    ASSERT_TRUE(file.restart());
    EXPECT_EQ(file.resumeOffset(), 0u);
    EXPECT_FALSE(exists(rec));
    ASSERT_TRUE(file.receive("again", 5, 5));
    ASSERT_TRUE(file.commit());
    EXPECT_EQ(readFile(dest), "again");
}

TEST_F(PartFiles, APartThatIsNotOnlyOursIsLeftAloneAndNothingIsKept) {
    const std::string elsewhere = dir.path() + "elsewhere";
    int held = -1;
    struct Case {
        const char* what;
        std::function<void()> setUp, tearDown;
    };
    std::vector<Case> cases = {
        // flock(2) locks belong to the open file: a second open stands for the other running instance.
        {"held by another instance",
         [&] {
             writeFile(part, "theirs");
             held = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
             ASSERT_EQ(::flock(held, LOCK_EX), 0);
         },
         [&] { ::close(held); }},
        {"a hard link to another file",
         [&] {
             writeFile(elsewhere, "theirs");
             ASSERT_EQ(::link(elsewhere.c_str(), part.c_str()), 0);
         },
         [&] { ::unlink(elsewhere.c_str()); }},
    };
    // Another user's part or record (in a folder others may write): its owner could change the
    // data after the digest check, or would own the placed file. Only root can plant one here.
    if (::geteuid() == 0) {
        const auto theirs = [](const std::string& path) {
            ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        };
        cases.push_back({"another user's part",
                         [&] {
                             writeFile(part, "theirs");
                             ::chmod(part.c_str(), 0666);
                             theirs(part);
                         },
                         [] {}});
        cases.push_back({"another user's record beside our part",
                         [&] {
                             writeFile(part, "theirs");
                             writeFile(rec, record(6));
                             theirs(rec);
                         },
                         [] {}});
    }
    for (const auto& c : cases) {
        for (const bool finish : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (finish ? ", committed" : ", kept"));
            ::unlink(part.c_str());
            ::unlink(dest.c_str());
            c.setUp();
            writeFile(rec, record(6));
            const auto before = listFolder(dir.path());
            {
                TempDownload file;
                ASSERT_TRUE(file.open(dest, "", kSource));
                EXPECT_EQ(file.resumeOffset(), 0u);
                receiveAll(file, "mine");
                EXPECT_EQ(listFolder(dir.path()).size(), before.size() + 1);  // a private temporary file
                if (finish) {
                    ASSERT_TRUE(file.commit());
                    EXPECT_EQ(readFile(dest), "mine");
                } else {
                    file.keep();
                    EXPECT_FALSE(exists(dest));
                }
            }
            EXPECT_EQ(readFile(part), "theirs");
            EXPECT_EQ(readFile(rec), record(6));
            struct stat placed {};
            if (finish) {
                ASSERT_EQ(::stat(dest.c_str(), &placed), 0);
                EXPECT_EQ(placed.st_uid, ::geteuid());
            }
            EXPECT_EQ(listFolder(dir.path()).size(), before.size() + (finish ? 1 : 0));
            c.tearDown();
        }
    }
}

TEST_F(PartFiles, KeepLeavesNothingWhenNothingArrived) {
    TempDownload file;
    ASSERT_TRUE(file.open(dest, "", kSource));
    EXPECT_TRUE(exists(part));
    file.keep();
    EXPECT_TRUE(listFolder(dir.path()).empty());
}

TEST_F(PartFiles, TheRecordIsSavedWhileReceivingOnlyForTransfersThatLastAndThenOutlivesTheRun) {
    // A small download is done before any save: no record, and the fresh part is registered, so
    // every way out of the program removes it.
    {
        TempDownload file;
        ASSERT_TRUE(file.open(dest, "", kSource));
        receiveAll(file, bytes(100000, 2));
        EXPECT_FALSE(exists(rec));
        removeTempFiles();
        EXPECT_FALSE(exists(part));
        file.discard();
    }
    // Past 8 MiB a save is due: the worker writes the record, and from then on the part stays.
    const std::string data = bytes(9u << 20, 3);
    TempDownload file;
    ASSERT_TRUE(file.open(dest, "", kSource));
    file.describeSource(static_cast<int64_t>(data.size()), "", "\"v1\"");
    receiveAll(file, data, static_cast<int64_t>(data.size()));
    // The saver's word, not the record's appearance: the record is on disk a moment before the
    // part leaves the exit registry.
    for (int i = 0; i < 500 && !file.outlivesRun(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(file.outlivesRun());
    const std::optional<PartRecord> saved = parsePartRecord(readFile(rec));
    ASSERT_TRUE(saved);
    EXPECT_GE(saved->received, 8u << 20);
    EXPECT_LE(saved->received, data.size());
    EXPECT_EQ(saved->source.etag, "\"v1\"");
    EXPECT_EQ(saved->source.digest, kSource);
    removeTempFiles();
    EXPECT_TRUE(exists(part));
    ASSERT_TRUE(file.commit());
    EXPECT_EQ(readFile(dest), data);
    EXPECT_EQ(listFolder(dir.path()), (std::vector<std::string>{"big.bin"}));
}

TEST_F(PartFiles, TheSweepRemovesOnlyOldPartsWhoseLockItCanTake) {
    const auto setAge = [&](const std::string& name, std::chrono::hours age) {
        const auto when = std::chrono::system_clock::now() - age;
        const timespec times[2] = {{std::chrono::system_clock::to_time_t(when), 0},
                                   {std::chrono::system_clock::to_time_t(when), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path() + name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    };
    const auto make = [&](const std::string& name, std::chrono::hours age) {
        writeFile(dir.path() + name, "x");
        setAge(name, age);
    };
    constexpr auto kFifteenDays = std::chrono::hours(15 * 24);
    constexpr auto kThirteenDays = std::chrono::hours(13 * 24);
    make(".old.part", kFifteenDays);
    make(".old.part.json", kFifteenDays);
    make(".old-no-record.part", kFifteenDays);
    make(".orphan.part.json", kFifteenDays);
    make(".fresh.part", kFifteenDays);  // an old part whose record was saved lately
    make(".fresh.part.json", kThirteenDays);
    make(".young.part", kThirteenDays);
    make(".locked.part", kFifteenDays);
    make(".locked.part.json", kFifteenDays);
    make("old.bin", kFifteenDays);                          // not a part
    make(".vutra-AbC123", kFifteenDays);                    // a dead run's temporary file: the other sweep's
    ::chmod((dir.path() + ".vutra-AbC123").c_str(), 0600);  // as this program makes them
    make(".vutra-Plant1", kFifteenDays);  // of the form, but not made by this program (0644)
    ::chmod((dir.path() + ".vutra-Plant1").c_str(), 0644);
    make(".vutra-a.part", std::chrono::hours(0));  // the part of "vutra-a": not a temporary file
    std::vector<std::string> kept = {".fresh.part",   ".fresh.part.json", ".locked.part", ".locked.part.json",
                                     ".vutra-Plant1", ".vutra-a.part",    ".young.part",  "old.bin"};
    if (::geteuid() == 0) {
        // Old, unlocked and of the right form, but another user's: never this program's to remove.
        for (const char* name : {".theirs.part", ".theirs.part.json", ".vutra-Their1"}) {
            make(name, kFifteenDays);
            ::chmod((dir.path() + name).c_str(), 0600);
            ASSERT_EQ(::lchown((dir.path() + name).c_str(), 65534, 65534), 0);
            setAge(name, kFifteenDays);
            kept.emplace_back(name);
        }
        std::sort(kept.begin(), kept.end());
    }
    const int held = ::open((dir.path() + ".locked.part").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const int dirFd = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // Both sweeps run on a folder at the first file made there.
    sweepOldParts(dirFd, std::chrono::hours(14 * 24));
    fs::sweepStaleTempFiles(dirFd);
    ::close(dirFd);
    ::close(held);
    EXPECT_EQ(listFolder(dir.path()), kept);
}

// What a file takes on its disk.
uint64_t allocated(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
}

uint64_t fileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// At most what `bytes` of data take, in 4 KiB blocks, and one more for the file system's own use.
uint64_t blocksFor(uint64_t bytes) {
    return (bytes + 4095) / 4096 * 4096 + 4096;
}

constexpr int64_t kFalseSize = int64_t{120} << 20;

// A server that announces 120 MiB and sends 50,000 bytes: the part kept holds what its record
// vouches for, not the reservation; continuing it reserves the whole size again.
TEST_F(PartFiles, AKeptPartHoldsOnlyWhatItsRecordVouchesFor) {
    const std::string data = bytes(50000, 4);
    {
        TempDownload file(0);
        ASSERT_TRUE(file.open(dest, "", kSource));
        file.describeSource(kFalseSize, "20261216120000", "");
        receiveAll(file, data, kFalseSize);
        if (allocated(part) < static_cast<uint64_t>(kFalseSize))
            GTEST_SKIP() << "the file system here reserves no space";
        file.keep();
    }
    EXPECT_EQ(fileSize(part), data.size());
    EXPECT_LE(allocated(part), blocksFor(data.size()));
    const auto saved = parsePartRecord(readFile(rec));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->received, data.size());

    TempDownload file(0);
    ASSERT_TRUE(file.open(dest, "", kSource));
    EXPECT_EQ(file.resumeOffset(), data.size());
    ASSERT_TRUE(file.receive(data.data(), 1000, kFalseSize));
    EXPECT_GE(allocated(part), static_cast<uint64_t>(kFalseSize));
    file.discard();
}

// Every way out of the program (Cancel, a signal, an error handler: all end in endProgram, with no
// destructor run) cuts the parts it keeps to what their records vouch for. Here a child process
// ends so while its download holds a reservation of 120 MiB and a record of 8 MiB or more.
TEST_F(PartFiles, TheWayOutOfTheProgramCutsAKeptPartToItsRecord) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        TempDownload file(0);
        if (!file.open(dest, "", kSource)) ::_exit(3);
        file.describeSource(kFalseSize, "20261216120000", "");
        const std::string piece(1u << 20, 'k');
        // Past 8 MiB a record is due.
        for (int i = 0; i < 9; ++i) {
            if (!file.receive(piece.data(), piece.size(), kFalseSize)) ::_exit(4);
        }
        for (int i = 0; i < 500 && !file.outlivesRun(); ++i) std::this_thread::sleep_for(10ms);
        if (allocated(part) < static_cast<uint64_t>(kFalseSize)) ::_exit(5);
        endProgram(kExitCancelled);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 5) GTEST_SKIP() << "the file system here reserves no space";
    ASSERT_EQ(WEXITSTATUS(status), kExitCancelled);
    const auto saved = parsePartRecord(readFile(rec));
    ASSERT_TRUE(saved);
    EXPECT_GE(saved->received, 8u << 20);
    EXPECT_EQ(fileSize(part), saved->received);
    EXPECT_LE(allocated(part), blocksFor(saved->received));
}

// A run that was killed left its parts as they were, reservation and all: the next run's sweep
// cuts each part no one holds to what its record vouches for, and one without a record to nothing.
TEST_F(PartFiles, TheSweepCutsThePartsNoOneHoldsToTheirRecords) {
    const auto make = [&](const std::string& name, bool withRecord) {
        const std::string path = dir.path() + name;
        writeFile(path, bytes(50000, 5));
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_TRUE(fs::reserveFileSpace(fd, static_cast<uint64_t>(kFalseSize)));
        ::close(fd);
        if (withRecord) writeFile(path + ".json", record(50000));
    };
    make(".kept.part", true);
    make(".unrecorded.part", false);
    make(".held.part", true);
    if (allocated(dir.path() + ".kept.part") < static_cast<uint64_t>(kFalseSize))
        GTEST_SKIP() << "the file system here reserves no space";
    const int held = ::open((dir.path() + ".held.part").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const int dirFd = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    sweepOldParts(dirFd, std::chrono::hours(14 * 24));
    ::close(dirFd);
    ::close(held);
    EXPECT_EQ(fileSize(dir.path() + ".kept.part"), 50000u);
    EXPECT_LE(allocated(dir.path() + ".kept.part"), blocksFor(50000));
    EXPECT_EQ(allocated(dir.path() + ".unrecorded.part"), 0u);
    EXPECT_GE(allocated(dir.path() + ".held.part"), static_cast<uint64_t>(kFalseSize));
    EXPECT_EQ(listFolder(dir.path()), (std::vector<std::string>{".held.part", ".held.part.json", ".kept.part",
                                                                ".kept.part.json", ".unrecorded.part"}));
}

// What a client keeps of a download begun ahead, as far as giving way goes.
struct Ahead {
    UpcomingFile file;
    std::unique_ptr<TempDownload> part;
    bool running = false;
    bool whole = true;
    bool current = false;
    bool gaveWay = false;
};

// The turn short of space: the downloads begun ahead of later entries give it up, the latest in the
// list first and no more than it needs, the part one kept when it ended unfinished among them; none
// when all of them together hold too little, and never the turn's own.
TEST_F(PartFiles, DownloadsBegunAheadGiveWayToTheTurnLatestFirst) {
    AheadList<Ahead> aheads([](Ahead& a) { a.running = false; });
    const auto begin = [&](const std::string& name, size_t mib) {
        auto a = std::make_unique<Ahead>();
        a->file.localPath = dir.path() + name;
        a->file.remotePath = name;
        a->part = std::make_unique<TempDownload>(0);
        EXPECT_TRUE(a->part->open(a->file.localPath, "", kSource));
        const std::string data(mib << 20, 'a');
        EXPECT_TRUE(a->part->receive(data.data(), data.size(), -1));
        aheads.add(std::move(a));
    };
    begin("a", 3);  // the turn's
    begin("b", 1);
    begin("c", 2);
    begin("d", 3);
    ASSERT_TRUE(aheads.current("a", dir.path() + "a", "", std::nullopt));
    // c ended unfinished: its part is kept and it leaves the list.
    aheads.items()[2]->part->keep();
    aheads.letGo(aheads.items().begin() + 2);
    std::vector<UpcomingFile> order;
    for (const char* name : {"b", "c", "d", "e"})
        order.push_back({name, dir.path() + name, "", std::nullopt});
    const auto parts = [&] {
        std::vector<std::string> names;
        for (const auto& name : listFolder(dir.path())) {
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0) names.push_back(name);
        }
        return names;
    };
    using Names = std::vector<std::string>;
    EXPECT_FALSE(aheads.giveWay(7u << 20, order));
    EXPECT_EQ(parts(), (Names{".a.part", ".b.part", ".c.part", ".d.part"}));
    EXPECT_TRUE(aheads.giveWay(1u << 20, order));
    EXPECT_EQ(parts(), (Names{".a.part", ".b.part", ".c.part"}));
    EXPECT_TRUE(aheads.giveWay(5u << 19, order));
    EXPECT_EQ(parts(), (Names{".a.part"}));
    EXPECT_FALSE(aheads.giveWay(1, order));
    aheads.prune();
    ASSERT_EQ(aheads.size(), 1u);
    EXPECT_TRUE(aheads.items()[0]->current);
}

// Bodies of no announced size on a 96 MiB disk that must keep 32M free, in pieces smaller than a
// write block, larger than one, and larger than the rhythm of the checks, one download alone and
// several at once: no write takes the free space below the reserve, the parts kept included, and
// the downloads stop near it.
TEST_F(PartFiles, NoWriteTakesTheDiskBelowTheReserve) {
    const std::string disk = dir.path() + "disk/";
    ASSERT_EQ(::mkdir(disk.c_str(), 0700), 0);
    const test::SmallDisk small(disk, "96m");
    if (!small.failure().empty())
        GTEST_SKIP() << "no small file system can be mounted here: " << small.failure();
    constexpr uint64_t kKeep = 32u << 20;
    const auto freeSpace = [&] {
        struct statvfs vfs {};
        EXPECT_EQ(::statvfs(disk.c_str(), &vfs), 0);
        return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    };
    struct Case {
        size_t piece;
        int downloads;
    } const cases[] = {{16384, 1}, {700 * 1024, 1}, {3u << 20, 1}, {16384, 3}, {300 * 1024, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.downloads) + " downloads in pieces of " + std::to_string(c.piece));
        const std::string piece(c.piece, 'e');
        std::vector<std::unique_ptr<TempDownload>> files;
        for (int i = 0; i < c.downloads; ++i) {
            files.push_back(std::make_unique<TempDownload>(kKeep));
            ASSERT_TRUE(files.back()->open(disk + "endless" + std::to_string(i), "", kSource));
        }
        for (bool any = true; any;) {
            any = false;
            for (const auto& f : files) {
                if (f->writeError().empty() && f->receive(piece.data(), piece.size(), -1)) any = true;
            }
        }
        EXPECT_GE(freeSpace(), kKeep);
        for (const auto& f : files) {
            EXPECT_EQ(f->writeError(),
                      "the data folder's disk would keep less than 32M free (min_free_space)");
            f->keep();
        }
        const uint64_t left = freeSpace();
        EXPECT_GE(left, kKeep);
        EXPECT_LT(left, kKeep + static_cast<uint64_t>(c.downloads) * (c.piece + (2u << 20)));
        for (const auto& name : listFolder(disk)) ::unlink((disk + name).c_str());
    }
}

TEST(HoldsDigest, OnlyARegularFileWithThatDigest) {
    test::TempDir dir;
    writeFile(dir.path() + "abc", "abc");
    ASSERT_EQ(::symlink((dir.path() + "abc").c_str(), (dir.path() + "link").c_str()), 0);
    const std::string abc = sha256("abc");
    std::string upper = abc;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string path, digest;
        bool holds;
    } const cases[] = {
        {dir.path() + "abc", abc, true},
        {dir.path() + "abc", upper, true},
        {dir.path() + "abc", sha256("abd"), false},
        {dir.path() + "abc", abc.substr(1), false},
        {dir.path() + "link", abc, false},
        {dir.path() + "missing", abc, false},
        {dir.path(), sha256(""), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(holdsDigest(c.path, c.digest), c.holds) << c.path << " " << c.digest;
}

TEST(PartRecordText, ReadsBackWhatItWritesWhateverTheServerSent) {
    const PartRecord written{PartSource{kSource, 123456789012, "Wed, 16 Dec 2026 12:00:00 GMT", "W/\"a\\b\""},
                             98765, 1797498000};
    const auto read = parsePartRecord(formatPartRecord(written));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->received, written.received);
    EXPECT_EQ(read->created, written.created);
    // A record from before the part's time was kept reads as one whose time is unknown.
    const auto older = parsePartRecord(R"({"version":1,"source":"00","size":5,"modified":"","etag":"",)"
                                       R"("received":3})");
    ASSERT_TRUE(older);
    EXPECT_EQ(older->created, -1);
    EXPECT_EQ(older->received, 3u);
    EXPECT_EQ(read->source.digest, written.source.digest);
    EXPECT_EQ(read->source.size, written.source.size);
    EXPECT_EQ(read->source.modified, written.source.modified);
    EXPECT_EQ(read->source.etag, written.source.etag);
    EXPECT_NE(kSource, kOtherSource);
    EXPECT_EQ(sourceDigest("FTP", "Files.Example", 21, "velmora", "/updates/big.bin"), kSource);
    EXPECT_NE(sourceDigest("ftp", "files.example", 2121, "velmora", "/updates/big.bin"), kSource);
}

// A field goes into requests (an ETag into If-Range): a record with a control character in any
// field, however written, is no record, so its part starts from nothing.
TEST(PartRecordText, AControlCharacterInAnyFieldRefusesTheRecord) {
    const std::string good = formatPartRecord(PartRecord{PartSource{kSource, 100, "m", "\"e1\""}, 5, 1});
    ASSERT_TRUE(parsePartRecord(good));
    const std::string head = R"({"version":1,"source":")" + kSource + R"(","size":100,)";
    const std::string fields[] = {R"("modified":"m","etag":"\"e1\"\u000d\u000aX-Injected: yes")",
                                  R"("modified":"m","etag":"\u000a")",
                                  R"("modified":"m","etag":"a\u0000b")",
                                  R"("modified":"m","etag":"a\u007fb")",
                                  R"("modified":"a\u0009b","etag":"")",
                                  std::string("\"modified\":\"m\",\"etag\":\"a\x7f\"")};
    for (const std::string& field : fields) {
        EXPECT_FALSE(parsePartRecord(head + field + R"(,"received":5})")) << field;
    }
    EXPECT_FALSE(parsePartRecord(R"({"version":1,"source":"0\u000a0","received":5})"));
    // Escaped quotes and backslashes, which servers do send in ETags, still read.
    const auto read = parsePartRecord(head + R"("modified":"","etag":"W/\"a\\b\"","received":5})");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->source.etag, "W/\"a\\b\"");
    // What the writer makes of a server's control character does not read back.
    EXPECT_FALSE(parsePartRecord(formatPartRecord(PartRecord{PartSource{kSource, 100, "", "a\rb"}, 5, 1})));
}

// Only the form the writer makes reads: anything else is no record, and its part starts over.
TEST(PartRecordText, WhatTheWriterNeverMakesDoesNotRead) {
    const std::string head = R"({"version":1,"source":"00","size":5,)";
    ASSERT_TRUE(parsePartRecord(head + R"("etag":"\u0041","received":3})"));
    ASSERT_TRUE(parsePartRecord(head + R"("received":3,"received":4})"));
    const std::string refused[] = {
        head + R"("etag":"\u00e9","received":3})",    // an escape beyond ASCII
        "\xEF\xBB\xBF" + head + R"("received":3})",   // a byte-order mark
        head + R"("etag":{"a":1},"received":3})",     // a nested object
        head + R"("etag":["a"],"received":3})",       // an array
        head + R"("received":-3,"received":4})",      // a bad value, whatever follows it
        head + R"("received":3.0})",                  // a fraction
        head + R"("received":1e3})",                  // an exponent
        head + R"("received":1000000000000000000})",  // more than 18 digits
        head + R"("received":3,"extra":1})",          // a member of no record
        head + R"("received":"3"})",                  // a count as text
        head + R"("received":3})" + "x",              // text after the object
    };
    for (const std::string& text : refused) EXPECT_FALSE(parsePartRecord(text)) << text;
    // A field of bytes that are no UTF-8 is written, but no longer as the server sent it.
    const auto read = parsePartRecord(formatPartRecord(PartRecord{PartSource{"00", 5, "", "a\xe9"}, 3}));
    ASSERT_TRUE(read);
    EXPECT_NE(read->source.etag, "a\xe9");
}

TEST(RetryTiming, BacksOffDoublingToThirtySecondsVariedByAQuarter) {
    const std::chrono::milliseconds bases[] = {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s};
    for (int n = 1; n <= 8; ++n) {
        const auto base = bases[n - 1];
        std::set<int64_t> seen;
        for (int i = 0; i < 200; ++i) {
            const auto d = retryDelay(n);
            EXPECT_GE(d, base * 3 / 4) << n;
            EXPECT_LE(d, base * 5 / 4) << n;
            seen.insert(d.count());
        }
        EXPECT_GT(seen.size(), 20u) << "retry " << n << " is not varied";
    }
    EXPECT_EQ(retryDelay(1, 5s), 5s);
    EXPECT_EQ(retryDelay(3, 120s), 60s);
    EXPECT_LE(retryDelay(1, 0s), 1250ms);  // no usable Retry-After: the back-off
}

TEST(RetryTiming, AWaitEndsAsSoonAsTheAbortCheckSaysStop) {
    int asked = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(waitUnlessAborted(10s, [&] { return ++asked == 3; }));
    EXPECT_EQ(asked, 3);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // generous: the wait asked for is 10 s
    asked = 0;
    EXPECT_TRUE(waitUnlessAborted(200ms, [&] { return ++asked < 0; }));
    EXPECT_GE(asked, 5);  // asked about every 20 ms
}

}  // namespace
}  // namespace vutra::net
