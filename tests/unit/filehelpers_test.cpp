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

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qvfh.XXXXXX";
        dir_ = mkdtemp(tmpl);
        dir_ += "/";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    void Touch(const std::string& name, const std::string& content = "x") { ASSERT_TRUE(WriteFileAtomic(dir_ + name, content)); }
    std::string dir_;
};

TEST_F(TempDir, ListFilesNothingMatching) { EXPECT_EQ(ListFiles(dir_ + "*.vxh", 0, 2), "0\r"); }

TEST_F(TempDir, ListFilesNamesOnly) {
    Touch("one.vxh");
    Touch("two.vxh");
    Touch("other.txt");
    std::filesystem::create_directory(dir_ + "dir.vxh");
    std::string listing = ListFiles(dir_ + "*.vxh", 0, 2);
    EXPECT_EQ(TextBefore(listing, "\r"), "2");
    std::string rest = TextAfter(listing, "\r");
    EXPECT_TRUE(rest == "one.vxh\n\rtwo.vxh\n\r" || rest == "two.vxh\n\rone.vxh\n\r") << rest;
    // 63 takes folders as well.
    EXPECT_EQ(TextBefore(ListFiles(dir_ + "*.vxh", 63, 2), "\r"), "3");
    // Only folders.
    EXPECT_EQ(ListFiles(dir_ + "*.vxh", 0x10, 2), "1\rdir.vxh\n\r");
}

TEST_F(TempDir, ListFilesSizeAndTimeFields) {
    Touch("a.dat", "12345");
    std::string listing = ListFiles(dir_ + "a.dat", 0, 0x22);
    EXPECT_EQ(listing, "1\ra.dat\n5\n\r");
    std::string withTime = ListFiles(dir_ + "a.dat", 0, 0x04);
    // short date with a four-digit year, a blank and hh:nn
    std::string stamp = TextBetween(withTime, "\r", "\n");
    EXPECT_EQ(stamp.size(), 16u) << stamp;
    EXPECT_EQ(stamp[13], ':');
}

TEST(FileTimeToLocal, EpochsAndBias) {
    setenv("TZ", "UTC0", 1);
    tzset();
    // 1 January 1601 is 109205 days before the day-count's origin.
    EXPECT_DOUBLE_EQ(FileTimeToLocal(0), -109205.0);
    // 1970-01-01 is day 25569.
    EXPECT_DOUBLE_EQ(FileTimeToLocal(116444736000000000LL), 25569.0);
    setenv("TZ", "AEST-10", 1);
    tzset();
    EXPECT_NEAR(FileTimeToLocal(116444736000000000LL), 25569.0 + 10.0 / 24.0, 1e-9);
    unsetenv("TZ");
    tzset();
}

TEST(UniqueName, SameMillisecondDiffersByCounter) {
    SetNameCounter(1020);
    std::string a = UniqueName(".prn"), b = UniqueName(".prn");
    EXPECT_NE(a, b);
    EXPECT_TRUE(a.find("1020.prn") != std::string::npos) << a;
    EXPECT_TRUE(b.find("1021.prn") != std::string::npos) << b;
    // The stem is the hexadecimal form of a 17-digit local time.
    std::string hex = a.substr(0, a.size() - std::string("1020.prn").size());
    unsigned long long v = std::stoull(hex, nullptr, 16);
    EXPECT_EQ(std::to_string(v).size(), 17u);
    EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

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
    std::string placed = MoveIntoPlace(dir_ + "msg.___", dir_ + "msg.pit", err);
    ASSERT_FALSE(placed.empty()) << err;
    EXPECT_NE(placed, dir_ + "msg.pit");
    std::string content;
    ASSERT_TRUE(ReadWholeFile(dir_ + "msg.pit", content));
    EXPECT_EQ(content, "old");
    ASSERT_TRUE(ReadWholeFile(placed, content));
    EXPECT_EQ(content, "new");
    EXPECT_TRUE(placed.size() > 4 && placed.compare(placed.size() - 4, 4, ".pit") == 0) << placed;
    EXPECT_FALSE(FileExists(dir_ + "msg.___"));
    // A taken name keeps its address whole and its full extension.
    Touch("jo@clinic.org_5E1020.pit.sign.eml", "old");
    Touch("x.___", "new");
    placed = MoveIntoPlace(dir_ + "x.___", dir_ + "jo@clinic.org_5E1020.pit.sign.eml", err);
    EXPECT_TRUE(StartsWith(ExtractFileName(placed), "jo@clinic.org_5E1020.")) << placed;
    EXPECT_TRUE(placed.size() > 13 && placed.compare(placed.size() - 13, 13, ".pit.sign.eml") == 0) << placed;
}

TEST_F(TempDir, WriteNewFileRefusesExisting) {
    EXPECT_EQ(WriteNewFile(dir_ + "f", "a"), "");
    EXPECT_TRUE(StartsWith(WriteNewFile(dir_ + "f", "b"), "ERROR: "));
    EXPECT_TRUE(StartsWith(WriteNewFile(dir_ + "missing/f", "b"), "ERROR: "));
}

TEST(Paths, TrailingSlash) {
    EXPECT_EQ(IncludeTrailingSlash(""), "");
    EXPECT_EQ(IncludeTrailingSlash("/a"), "/a/");
    EXPECT_EQ(IncludeTrailingSlash("/a/"), "/a/");
}

}  // namespace
}  // namespace qv
