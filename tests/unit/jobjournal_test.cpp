#include "intake/JobJournal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "platform/Files.h"
#include "support/TextHelpers.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

class JobJournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = (fs::temp_directory_path() / ("qvjournal-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                                 "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                      .string() +
                  "/";
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    std::vector<std::string> Journals() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder_))
            if (EndsWith(e.path().filename().string(), kJournalSuffix)) names.push_back(e.path().string());
        return names;
    }
    std::string OnlyJournalBytes() const {
        const auto names = Journals();
        EXPECT_EQ(names.size(), 1u);
        std::string bytes;
        if (!names.empty()) ReadWholeFile(names[0], bytes);
        return bytes;
    }

    std::string folder_;
};

std::string EveryByte() {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    return all + "QVJ1J" + all;  // the record's own magic inside a job changes nothing
}

TEST_F(JobJournalTest, UnfinishedJobsAreThoseWithoutADoneRecord) {
    JobJournal journal(folder_);
    std::string why;
    const auto a = journal.Append("127.0.0.1", "A1020", "first job\r\n", why);
    const auto b = journal.Append("::1", "B1020", EveryByte(), why);
    const auto c = journal.Append("192.168.1.20", "C1020", std::string(70000, 'x'), why);
    ASSERT_TRUE(a && b && c) << why;
    journal.Done(a);

    const auto left = JobJournal::Unfinished(OnlyJournalBytes());
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].sender, "::1");
    EXPECT_EQ(left[0].stem, "B1020");
    EXPECT_EQ(left[0].bytes, EveryByte());
    EXPECT_EQ(left[1].stem, "C1020");
    EXPECT_EQ(left[1].bytes, std::string(70000, 'x'));

    std::string back;
    ASSERT_TRUE(journal.Read(b, back));
    EXPECT_EQ(back, EveryByte());
    journal.Done(b);
    journal.Done(c);
    EXPECT_TRUE(JobJournal::Unfinished(OnlyJournalBytes()).empty());
}

// A crash mid-write leaves part of a record: reading stops there, and what
// came before stays whole. Damage anywhere in a record ends the reading too.
TEST_F(JobJournalTest, ATornOrDamagedRecordEndsTheReading) {
    std::string whole;
    {
        JobJournal journal(folder_);
        std::string why;
        ASSERT_TRUE(journal.Append("127.0.0.1", "A1020", "kept job", why));
        ASSERT_TRUE(journal.Append("127.0.0.1", "B1020", "the job being written", why));
        whole = OnlyJournalBytes();
    }
    const size_t second = whole.find("QVJ1", 4);
    ASSERT_NE(second, std::string::npos);
    for (const size_t cut : {second + 1, second + 10, second + 21, second + 30, whole.size() - 1}) {
        const auto left = JobJournal::Unfinished(whole.substr(0, cut));
        ASSERT_EQ(left.size(), 1u) << cut;
        EXPECT_EQ(left[0].bytes, "kept job");
    }
    for (const size_t at : {second + 4, second + 6, second + 25, whole.size() - 2}) {
        std::string damaged = whole;
        damaged[at] ^= 0x20;
        EXPECT_EQ(JobJournal::Unfinished(damaged).size(), 1u) << at;
    }
    std::string lengthTooLong = whole;
    lengthTooLong[second + 13] = '\x7F';  // a body length past the end of the file
    EXPECT_EQ(JobJournal::Unfinished(lengthTooLong).size(), 1u);
    EXPECT_EQ(JobJournal::Unfinished(whole).size(), 2u);
}

// A full file goes as soon as its last job is done; one that still holds an
// unfinished job stays until then, while new jobs go into a new file.
TEST_F(JobJournalTest, FullFilesGoOnceTheirJobsAreDone) {
    JobJournal journal(folder_);
    std::string why;
    const std::string job(64 * 1024, 'j');
    const auto first = journal.Append("127.0.0.1", "FIRST", job, why);
    ASSERT_TRUE(first);
    int n = 0;
    while (static_cast<uint64_t>(n + 1) * job.size() < JobJournal::kRotateBytes) {
        const auto t = journal.Append("127.0.0.1", "S" + std::to_string(n++), job, why);
        ASSERT_TRUE(t);
        journal.Done(t);
    }
    EXPECT_EQ(Journals().size(), 1u);
    const auto next = journal.Append("127.0.0.1", "NEXT", job, why);  // over the size: a new file
    ASSERT_TRUE(next);
    EXPECT_EQ(Journals().size(), 2u);
    journal.Done(first);
    ASSERT_EQ(Journals().size(), 1u);
    const auto left = JobJournal::Unfinished(OnlyJournalBytes());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].stem, "NEXT");
    journal.Done(next);
}

TEST_F(JobJournalTest, ALaterRunTakesOverWhatAnEarlierOneLeft) {
    std::string why;
    {
        JobJournal earlier(folder_);
        const auto done = earlier.Append("127.0.0.1", "DONE1", "finished", why);
        ASSERT_TRUE(earlier.Append("10.0.0.5", "OPEN1", "unfinished one", why));
        ASSERT_TRUE(earlier.Append("127.0.0.1", "OPEN2", "unfinished two", why));
        earlier.Done(done);
    }  // ends with two jobs open: its file stays, as after a crash
    {
        JobJournal finished(folder_);
        finished.Done(finished.Append("127.0.0.1", "ALLDONE", "x", why));
    }  // every job done: nothing is left behind
    ASSERT_EQ(Journals().size(), 1u);

    JobJournal later(folder_);
    const auto own = later.Append("127.0.0.1", "MINE", "this run's", why);
    ASSERT_TRUE(own);
    std::vector<std::string> taken;
    // A take that fails leaves the journal for the next start.
    size_t n = later.TakeOverLeftovers([&](const std::string&, const std::string& stem, const std::string&) {
        return stem != "OPEN2";
    }, why);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(Journals().size(), 2u);
    EXPECT_NE(why.find("left in place"), std::string::npos);

    why.clear();
    n = later.TakeOverLeftovers([&](const std::string& sender, const std::string& stem, const std::string& bytes) {
        taken.push_back(sender + " " + stem + " " + bytes);
        return true;
    }, why);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(taken, (std::vector<std::string>{"10.0.0.5 OPEN1 unfinished one", "127.0.0.1 OPEN2 unfinished two"}));
    EXPECT_TRUE(why.empty()) << why;
    // Only this run's own journal is left, untouched.
    const auto left = JobJournal::Unfinished(OnlyJournalBytes());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].stem, "MINE");
    later.Done(own);
}

// Connections append and finish jobs from many threads while files fill up
// and are replaced: every unfinished job stays readable, no finished one
// comes back, and full files of finished jobs go.
TEST_F(JobJournalTest, ManyThreadsAppendingAndFinishingAcrossFiles) {
    constexpr int kThreads = 8, kJobsEach = 300;
    const std::string body(12 * 1024, 'b');
    JobJournal journal(folder_);
    std::vector<std::vector<JobJournal::Ticket>> open(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kJobsEach; ++i) {
                std::string why;
                const std::string stem = "T" + std::to_string(t) + "x" + std::to_string(i);
                const auto ticket = journal.Append("127.0.0.1", stem, stem + body, why);
                if (!ticket) continue;  // seen below as a missing job
                if (i % 2 == 0)
                    journal.Done(ticket);
                else
                    open[t].push_back(ticket);
            }
        });
    for (auto& th : threads) th.join();

    std::set<std::string> unfinished;
    for (const auto& path : Journals()) {
        std::string bytes;
        ASSERT_TRUE(ReadWholeFile(path, bytes));
        for (const auto& r : JobJournal::Unfinished(bytes)) {
            EXPECT_EQ(r.bytes, r.stem + body);
            EXPECT_TRUE(unfinished.insert(r.stem).second) << r.stem;
        }
    }
    std::set<std::string> expected;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 1; i < kJobsEach; i += 2) expected.insert("T" + std::to_string(t) + "x" + std::to_string(i));
    EXPECT_EQ(unfinished, expected);

    for (auto& tickets : open)
        for (const auto& ticket : tickets) journal.Done(ticket);
    // Only the file still taking jobs is left, and nothing in it is open.
    ASSERT_EQ(Journals().size(), 1u);
    EXPECT_TRUE(JobJournal::Unfinished(OnlyJournalBytes()).empty());
}

TEST_F(JobJournalTest, AMissingFolderRefusesTheJobWithTheReason) {
    JobJournal journal(folder_ + "gone/");
    std::string why;
    EXPECT_FALSE(journal.Append("127.0.0.1", "A1020", "job", why));
    EXPECT_NE(why.find("could not be created"), std::string::npos) << why;
}

}  // namespace
}  // namespace qv
