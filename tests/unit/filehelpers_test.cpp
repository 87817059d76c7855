/*
 * Unit tests for the file helpers. They cover folder listings with attribute masks and field
 * flags, converting 100-ns file times to local day counts, collision-free name generation, moves
 * and writes that never overwrite, wildcard matching, guarded opening of regular files, advisory
 * locks, and file facts read from mode bits and folder entries. The TempDir fixture creates a
 * fresh folder in SetUp and hands each test its path with a trailing slash. TearDown removes that
 * folder with everything in it, so files made by Touch or by the helpers under test never outlive
 * one test. Tests written without the fixture create no files.
 */
#include "platform/Files.h"
#include "support/FileHelpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "support/TextHelpers.h"

namespace qv {
namespace {

// Gives each test its own empty folder, so listings count only the files that test made.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so the template must be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/qvfh.XXXXXX";
        dir_ = mkdtemp(tmpl);
        // With the trailing slash, every test can build a path as dir_ + name.
        dir_ += "/";
    }
    // remove_all deletes recursively and removes symlinks without following them, so the link to a
    // system file made later is removed but its target is not.
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // A fatal assertion inside a void helper returns only from the helper, so the calling test
    // goes on after a failed write.
    void Touch(const std::string& name, const std::string& content = "x") { ASSERT_TRUE(WriteFileAtomic(dir_ + name, content)); }
    std::string dir_;
};

// Even with no match the listing has its count line: the count, a carriage return, then one record
// per match, each field ended by a newline and each record by a carriage return.
TEST_F(TempDir, ListFilesNothingMatching) { EXPECT_EQ(ListFiles(dir_ + "*.vxh", 0, 2), "0\r"); }

TEST_F(TempDir, ListFilesNamesOnly) {
    Touch("one.vxh");
    Touch("two.vxh");
    Touch("other.txt");
    std::filesystem::create_directory(dir_ + "dir.vxh");
    // With attribute mask 0 the folder dir.vxh is left out, and other.txt does not match the mask,
    // so the count is 2.
    std::string listing = ListFiles(dir_ + "*.vxh", 0, 2);
    EXPECT_EQ(TextBefore(listing, "\r"), "2");
    std::string rest = TextAfter(listing, "\r");
    // The order of directory entries is unspecified, so both orders are accepted.
    EXPECT_TRUE(rest == "one.vxh\n\rtwo.vxh\n\r" || rest == "two.vxh\n\rone.vxh\n\r") << rest;
    // 63 takes folders as well.
    EXPECT_EQ(TextBefore(ListFiles(dir_ + "*.vxh", 63, 2), "\r"), "3");
    // Only folders.
    EXPECT_EQ(ListFiles(dir_ + "*.vxh", 0x10, 2), "1\rdir.vxh\n\r");
}

TEST_F(TempDir, ListFilesSizeAndTimeFields) {
    Touch("a.dat", "12345");
    // Field flags 0x22 give the name and then the size, here the 5 bytes written by Touch.
    std::string listing = ListFiles(dir_ + "a.dat", 0, 0x22);
    EXPECT_EQ(listing, "1\ra.dat\n5\n\r");
    // With 0x04 alone the time is the record's only field, so the text between the count's
    // carriage return and the first newline is the stamp.
    std::string withTime = ListFiles(dir_ + "a.dat", 0, 0x04);
    // short date with a four-digit year, a blank and hh:nn
    std::string stamp = TextBetween(withTime, "\r", "\n");
    // Ten characters of date, a blank and five of hh:nn make 16, which puts the colon at index 13.
    EXPECT_EQ(stamp.size(), 16u) << stamp;
    EXPECT_EQ(stamp[13], ':');
}

// The input counts 100-ns ticks from 1601: 116444736000000000 ticks are 134774 days, and 25569 −
// 134774 gives the −109205 expected for tick 0.
TEST(FileTimeToLocal, EpochsAndBias) {
    // TZ and tzset pin the local zone so the offset is known; UTC0 makes it zero.
    setenv("TZ", "UTC0", 1);
    tzset();
    // 1 January 1601 is 109205 days before the day-count's origin.
    EXPECT_DOUBLE_EQ(FileTimeToLocal(0), -109205.0);
    // 1970-01-01 is day 25569.
    EXPECT_DOUBLE_EQ(FileTimeToLocal(116444736000000000LL), 25569.0);
    // In POSIX TZ syntax AEST-10 is ten hours ahead of UTC, so the same instant reads 10/24 of a
    // day later.
    setenv("TZ", "AEST-10", 1);
    tzset();
    // EXPECT_NEAR is used because 10/24 has no exact binary form.
    EXPECT_NEAR(FileTimeToLocal(116444736000000000LL), 25569.0 + 10.0 / 24.0, 1e-9);
    // Unsetting TZ and calling tzset again returns later tests to the host's zone.
    unsetenv("TZ");
    tzset();
}

TEST(UniqueName, SameMillisecondDiffersByCounter) {
    // Fixing the counter makes the suffix predictable: the two calls take 1020 and 1021, so names
    // made in the same millisecond still differ.
    SetNameCounter(1020);
    std::string a = UniqueName(".prn"), b = UniqueName(".prn");
    EXPECT_NE(a, b);
    EXPECT_TRUE(a.find("1020.prn") != std::string::npos) << a;
    EXPECT_TRUE(b.find("1021.prn") != std::string::npos) << b;
    // The stem is the hexadecimal form of a 17-digit local time.
    std::string hex = a.substr(0, a.size() - std::string("1020.prn").size());
    unsigned long long v = std::stoull(hex, nullptr, 16);
    // Read as hexadecimal and printed in decimal, the stem must have 17 digits; the next check
    // also demands upper-case hex digits only.
    EXPECT_EQ(std::to_string(v).size(), 17u);
    EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

// Eight threads of 500 calls each make 4000 names, and a set of 4000 means none repeated. The
// mutex guards only the set, so UniqueName alone must keep concurrent calls apart.
TEST(UniqueName, ConcurrentCallsNeverRepeat) {
    std::set<std::string> seen;
    std::mutex m;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                std::string n = UniqueName("");
                std::lock_guard<std::mutex> lock(m);
                seen.insert(n);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(seen.size(), 4000u);
}

TEST_F(TempDir, MoveIntoPlaceNeverReplaces) {
    Touch("msg.pit", "old");
    Touch("msg.___", "new");
    std::string err;
    // MoveIntoPlace returns the path it actually used, or an empty string with err filled in when
    // the move fails.
    std::string placed = MoveIntoPlace(dir_ + "msg.___", dir_ + "msg.pit", err);
    ASSERT_FALSE(placed.empty()) << err;
    // The target name is taken, so another name is chosen and msg.pit keeps its old content.
    EXPECT_NE(placed, dir_ + "msg.pit");
    std::string content;
    ASSERT_TRUE(ReadWholeFile(dir_ + "msg.pit", content));
    EXPECT_EQ(content, "old");
    ASSERT_TRUE(ReadWholeFile(placed, content));
    EXPECT_EQ(content, "new");
    // The substitute name keeps the target's .pit extension.
    EXPECT_TRUE(placed.size() > 4 && placed.compare(placed.size() - 4, 4, ".pit") == 0) << placed;
    // The source is moved, not copied.
    EXPECT_FALSE(FileExists(dir_ + "msg.___"));
    // A taken name keeps its address whole and its full extension.
    Touch("jo@clinic.org_5E1020.pit.sign.eml", "old");
    Touch("x.___", "new");
    // The stem before .pit itself contains a dot. Splitting at the first dot would cut the stem
    // short, and splitting at the last would keep only .eml, so the checks require the whole stem
    // plus all three extensions.
    placed = MoveIntoPlace(dir_ + "x.___", dir_ + "jo@clinic.org_5E1020.pit.sign.eml", err);
    EXPECT_TRUE(StartsWith(ExtractFileName(placed), "jo@clinic.org_5E1020.")) << placed;
    EXPECT_TRUE(placed.size() > 13 && placed.compare(placed.size() - 13, 13, ".pit.sign.eml") == 0) << placed;
}

TEST_F(TempDir, WriteNewFileRefusesExisting) {
    // Success comes back as an empty string and failure as text starting with ERROR:, both for a
    // name already taken and for a folder that is missing.
    EXPECT_EQ(WriteNewFile(dir_ + "f", "a"), "");
    EXPECT_TRUE(StartsWith(WriteNewFile(dir_ + "f", "b"), "ERROR: "));
    EXPECT_TRUE(StartsWith(WriteNewFile(dir_ + "missing/f", "b"), "ERROR: "));
}

// The outbox writes a burst's files unflushed and flushes them together:
// the writing keeps the rules of a flushed write, and a flush that cannot be
// made says so.
TEST_F(TempDir, FilesWrittenToSyncLaterKeepTheRulesOfNewFiles) {
    // The write is not flushed, but it still refuses an existing name; its FileResult reports
    // Exists apart from other failures.
    ASSERT_TRUE(WriteNewFileToSync(dir_ + "a.___", "first", 0644).Ok());
    const FileResult again = WriteNewFileToSync(dir_ + "a.___", "second", 0644);
    EXPECT_EQ(again.outcome, FileOutcome::Exists);
    EXPECT_FALSE(WriteNewFileToSync(dir_ + "missing/a.___", "x", 0644).Ok());
    // One SyncFolderAndFiles call flushes the folder and its pending files; afterwards the first
    // content must remain, showing the refused write changed nothing.
    EXPECT_TRUE(SyncFolderAndFiles(dir_));
    std::string content;
    ASSERT_TRUE(ReadWholeFile(dir_ + "a.___", content));
    EXPECT_EQ(content, "first");
    // A folder that does not exist cannot be flushed, and this is reported as false.
    EXPECT_FALSE(SyncFolderAndFiles(dir_ + "missing/"));
}

TEST(MatchesWildcard, PatternsAsFolderListingsUseThem) {
    struct Case {
        const char* pattern;
        const char* name;
        bool ignoreCase;
        bool matches;
    };
    // The rows show that matching is anchored at both ends and that * may match nothing. A ? needs
    // exactly one character. Sets take ranges and ! or ^ to negate, and case folding reaches into
    // ranges. An unclosed [ is literal, and a backslash makes the next * or ? literal.
    const Case cases[] = {
        {"*.vxh", "lab.vxh", false, true},
        {"*.vxh", ".vxh", false, true},           // a leading dot is no special case
        {"*.vxh", "lab.vxh.bak", false, false},
        {"*.vxh", "lab.VXH", false, false},
        {"*.vxh", "lab.VXH", true, true},
        {"*", "", false, true},
        {"", "", false, true},
        {"", "a", false, false},
        {"a?c", "abc", false, true},
        {"a?c", "ac", false, false},
        {"*a*a*", "banana", false, true},        // needs going back to the last star
        {"*a*a*b", "banana", false, false},
        {"*.[rR][tT][fF]", "letter.rtf", false, true},  // the letterhead library's mask
        {"*.[rR][tT][fF]", "LETTER.RTF", false, true},
        {"*.[rR][tT][fF]", "letter.rtx", false, false},
        {"[a-c]x", "bx", false, true},
        {"[a-c]x", "dx", false, false},
        {"[a-c]x", "Bx", true, true},
        {"[!a-c]x", "dx", false, true},
        {"[^a-c]x", "ax", false, false},
        {"[]]x", "]x", false, true},               // a ']' first in a set is one of its members
        {"[ab", "[ab", false, true},               // a set that never closes is plain text
        {"\\*", "*", false, true},
        {"\\*", "a", false, false},
        {"a\\?", "a?", false, true},
        {"a\\?", "ab", false, false},
    };
    // The failure message names the row, with its case flag.
    for (const Case& c : cases)
        EXPECT_EQ(MatchesWildcard(c.pattern, c.name, c.ignoreCase), c.matches)
            << c.pattern << " " << c.name << (c.ignoreCase ? " (any case)" : "");
}

TEST_F(TempDir, ListFilesTakesTheLetterheadMask) {
    Touch("a.rtf");
    Touch("B.RTF");
    Touch("c.rtx");
    // Mask 63 would admit folders, but none exist here. The bracket sets accept either case, so
    // only c.rtx is left out and the count is 2.
    const std::string listing = ListFiles(dir_ + "*.[rR][tT][fF]", 63, 2);
    EXPECT_EQ(TextBefore(listing, "\r"), "2");
    EXPECT_NE(listing.find("a.rtf\n\r"), std::string::npos) << listing;
    EXPECT_NE(listing.find("B.RTF\n\r"), std::string::npos) << listing;
}

TEST_F(TempDir, NewFilesAreNeverOpenedOverAnExistingOne) {
    FileOutcome outcome = FileOutcome::Failed;
    // The outcome tells Ok, Exists and Failed apart, so a caller can tell a taken name from an
    // unusable path.
    FileHandle first = FileHandle::CreateNew(dir_ + "spool.prn", true, &outcome);
    ASSERT_TRUE(first.IsOpen());
    EXPECT_EQ(outcome, FileOutcome::Ok);
    ASSERT_TRUE(first.WriteAll("job", 3));
    ASSERT_TRUE(first.Close());
    // The second create must not truncate: the content read later is still job.
    FileHandle second = FileHandle::CreateNew(dir_ + "spool.prn", true, &outcome);
    EXPECT_FALSE(second.IsOpen());
    EXPECT_EQ(outcome, FileOutcome::Exists);
    FileHandle missing = FileHandle::CreateNew(dir_ + "no/such/folder/spool.prn", true, &outcome);
    EXPECT_FALSE(missing.IsOpen());
    EXPECT_EQ(outcome, FileOutcome::Failed);
    std::string content;
    ASSERT_TRUE(ReadWholeFile(dir_ + "spool.prn", content));
    EXPECT_EQ(content, "job");
    FileFacts facts;
    ASSERT_TRUE(FactsOf(dir_ + "spool.prn", facts));
    // The new file is owned by the user, has no group or other permission bits, and is readable by
    // its owner, following the mode rules tested in PrivacyFollowsTheModeBits.
    EXPECT_TRUE(facts.regular && facts.ownedByUser && facts.privateToUser && facts.readableByOwner);
    EXPECT_EQ(facts.size, 3u);
}

TEST_F(TempDir, OnlyARegularFileOpensForReading) {
    Touch("plain", "text");
    // A symlink to a regular file is still refused below, because the open does not follow links.
    ASSERT_EQ(symlink((dir_ + "plain").c_str(), (dir_ + "link").c_str()), 0);
    ASSERT_EQ(mkfifo((dir_ + "pipe").c_str(), 0600), 0);  // no writer: opening it must not wait
    std::filesystem::create_directory(dir_ + "folder");
    struct Case {
        const char* name;
        bool opens;
        bool regular, directory, link;
    };
    const Case cases[] = {
        {"plain", true, true, false, false},
        {"link", false, false, false, true},
        {"pipe", false, false, false, false},
        {"folder", false, false, true, false},
    };
    for (const Case& c : cases) {
        // Only the plain file opens. FactsOf describes the entry itself, so the link reports link
        // but not regular, and the fifo reports none of the three flags.
        FileHandle file = FileHandle::RegularForReading(dir_ + c.name);
        EXPECT_EQ(file.IsOpen(), c.opens) << c.name;
        FileFacts facts;
        ASSERT_TRUE(FactsOf(dir_ + c.name, facts)) << c.name;
        EXPECT_EQ(facts.regular, c.regular) << c.name;
        EXPECT_EQ(facts.directory, c.directory) << c.name;
        EXPECT_EQ(facts.link, c.link) << c.name;
    }
    FileHandle plain = FileHandle::RegularForReading(dir_ + "plain");
    std::string content;
    ASSERT_TRUE(plain.ReadRest(content));
    EXPECT_EQ(content, "text");
}

TEST_F(TempDir, AFileLockedByAnotherHandleIsNotTaken) {
    Touch("signme.txt", "text");
    FileHandle writer = FileHandle::ForReading(dir_ + "signme.txt");
    FileHandle monitor = FileHandle::ForReading(dir_ + "signme.txt");
    ASSERT_TRUE(writer.IsOpen() && monitor.IsOpen());
    ASSERT_TRUE(writer.TryLockExclusive());
    // Both handles live in one process, so this lock can fail only if it belongs to the open
    // handle and not to the process.
    EXPECT_FALSE(monitor.TryLockExclusive());
    writer.Close();
    // Closing the first handle releases its lock, so the other handle can now take it.
    EXPECT_TRUE(monitor.TryLockExclusive());
}

TEST_F(TempDir, FolderListingsTellFilesFromTheRest) {
    Touch("a.txt", "12345");
    std::filesystem::create_directory(dir_ + "sub");
    // The link points outside the folder, to show that listing reports the link itself and does
    // not follow it.
    ASSERT_EQ(symlink("/etc/passwd", (dir_ + "elsewhere").c_str()), 0);
    std::vector<FolderEntry> entries;
    ASSERT_TRUE(ListFolder(dir_, entries));
    // Three entries means the dot and dot-dot entries are not listed.
    ASSERT_EQ(entries.size(), 3u);
    for (const FolderEntry& e : entries) {
        if (e.name == "a.txt") {
            EXPECT_TRUE(e.facts.regular);
            EXPECT_EQ(e.facts.size, 5u);
            EXPECT_GT(e.facts.modifiedNs, 0);
        } else if (e.name == "sub") {
            EXPECT_TRUE(e.facts.directory);
        } else {
            EXPECT_EQ(e.name, "elsewhere");
            EXPECT_TRUE(e.facts.link);
            EXPECT_FALSE(e.facts.regular);
        }
    }
    // A missing folder gives false.
    EXPECT_FALSE(ListFolder(dir_ + "missing/", entries));
}

TEST_F(TempDir, PrivacyFollowsTheModeBits) {
    struct Case {
        mode_t mode;
        bool privateToUser, readable;
    };
    // privateToUser holds exactly when the group and other bits are all zero, whatever the owner
    // bits are. readableByOwner follows the owner read bit, so 0200 is private yet unreadable.
    const Case cases[] = {{0600, true, true}, {0400, true, true}, {0200, true, false},
                          {0640, false, true}, {0604, false, true}, {0620, false, true}};
    for (const Case& c : cases) {
        // Each row gets a fresh file, removed at the end, so every chmod starts from the same
        // state.
        Touch("f");
        ASSERT_EQ(chmod((dir_ + "f").c_str(), c.mode), 0);
        FileFacts facts;
        ASSERT_TRUE(FactsOf(dir_ + "f", facts));
        EXPECT_EQ(facts.privateToUser, c.privateToUser) << std::oct << c.mode;
        EXPECT_EQ(facts.readableByOwner, c.readable) << std::oct << c.mode;
        std::filesystem::remove(dir_ + "f");
    }
}

TEST(Paths, TrailingSlash) {
    // An empty path stays empty instead of becoming /, and an existing slash is not doubled.
    EXPECT_EQ(IncludeTrailingSlash(""), "");
    EXPECT_EQ(IncludeTrailingSlash("/a"), "/a/");
    EXPECT_EQ(IncludeTrailingSlash("/a/"), "/a/");
}

}  // namespace
}  // namespace qv
