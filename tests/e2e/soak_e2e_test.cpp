// Load and soak: ten thousand jobs from 64 clients at once, a mix of PIT,
// HL7, RTF and unusable documents. Every usable job must give exactly one
// final file holding that job's patient, nothing may be left in the spool
// folder, and descriptors and memory must come back to where they started.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "support/Program.h"
#include "support/TextHelpers.h"

namespace qv::e2e {
namespace {

constexpr int kJobs = 10000;
constexpr int kClients = 64;


enum class Kind { Pit, Hl7, Rtf, Unusable };

Kind KindOf(int n) {
    switch (n % 20) {
        case 0: case 1: case 2: case 3: return Kind::Unusable;
        case 4: case 5: case 6: return Kind::Rtf;
        case 7: case 8: case 9: case 10: case 11: return Kind::Hl7;
        default: return Kind::Pit;
    }
}

TEST(SoakE2E, TenThousandMixedJobsFrom64Clients) {
    Program p(std::map<std::string, std::string>{{"Short Date Order", "DMY"}});
    ASSERT_TRUE(p.Start());
    const std::string base = ReadFile(std::string(QV_TEST_DATA) + "/jobs/referral.txt");
    auto jobFor = [&](int n) {
        const std::string surname = "Soak" + std::to_string(n);
        switch (KindOf(n)) {
            case Kind::Unusable: return "An ordinary letter number " + std::to_string(n) + "\r\n";
            case Kind::Pit: return With(base, "Patient Name    :", surname + ", Jane");
            case Kind::Hl7: return With(With(base, "Patient Name    :", surname + ", Jane"), "Message Format  :", "HL7");
            case Kind::Rtf: return With(With(base, "Patient Name    :", surname + ", Jane"), "Message Format  :", "RTF");
        }
        return std::string();
    };
    auto settle = [&](size_t saved, size_t reported) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
        while ((p.CountLog("Saved message for") < saved || p.CountLog("Printed document could not be handled") < reported) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // A few ticks, in which the program hands freed memory back.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    };
    auto burst = [&](int first, int count) {
        std::atomic<int> next{first};
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c)
            clients.emplace_back([&] {
                // Each client waits for the program to end its job, as a print queue does.
                for (int n; (n = next.fetch_add(1)) < first + count;) SendJob(p.port(), jobFor(n), 30000);
            });
        for (auto& t : clients) t.join();
    };
    // Warm up with a burst of the same shape, so that the threads' and the
    // allocator's working set is there before the measuring starts: what is
    // measured is growth, not the first use.
    constexpr int kWarmUp = 1000;
    burst(100000, kWarmUp);
    int warmUsable = 0;
    for (int n = 100000; n < 100000 + kWarmUp; ++n) warmUsable += KindOf(n) != Kind::Unusable;
    settle(warmUsable, kWarmUp - warmUsable);
    const size_t fdsBefore = OpenDescriptors(p.pid());
    const long rssBefore = ResidentKb(p.pid());
    const size_t savedBefore = p.CountLog("Saved message for");
    const size_t reportedBefore = p.CountLog("Printed document could not be handled");
    for (const auto& f : FilesIn(p.out())) std::remove((p.out() + f).c_str());

    burst(0, kJobs);
    int usable = 0;
    for (int n = 0; n < kJobs; ++n) usable += KindOf(n) != Kind::Unusable;
    settle(savedBefore + usable, reportedBefore + (kJobs - usable));

    EXPECT_EQ(p.CountLog("Saved message for") - savedBefore, static_cast<size_t>(usable));
    EXPECT_EQ(p.CountLog("Printed document could not be handled") - reportedBefore, static_cast<size_t>(kJobs - usable));
    EXPECT_EQ(p.CountLog("Unable to write"), 0u);

    // Exactly one final file per usable job, holding that job's patient.
    std::map<Kind, std::multiset<int>> found;
    for (const auto& f : FilesIn(p.out())) {
        const std::string text = ReadFile(p.out() + f);
        size_t at = text.find("Soak");
        ASSERT_NE(at, std::string::npos) << f;
        int n = std::stoi(text.substr(at + 4, 6));
        Kind k = EndsWith(f, ".pit") ? Kind::Pit : EndsWith(f, ".hl7") ? Kind::Hl7 : EndsWith(f, ".rtf") ? Kind::Rtf : Kind::Unusable;
        ASSERT_NE(k, Kind::Unusable) << "unexpected file " << f;
        EXPECT_EQ(k, KindOf(n)) << f;
        if (k == Kind::Pit) {
            EXPECT_TRUE(Contains(text, "100 Start Patient  :      Soak" + std::to_string(n) + ",Jane\r\n")) << f;
        } else if (k == Kind::Hl7) {
            EXPECT_TRUE(Contains(text, "|Soak" + std::to_string(n) + "^Jane^^^|")) << f;
        } else {
            EXPECT_TRUE(StartsWith(text, "{\\rtf")) << f;
        }
        found[k].insert(n);
    }
    for (Kind k : {Kind::Pit, Kind::Hl7, Kind::Rtf}) {
        std::multiset<int> want;
        for (int n = 0; n < kJobs; ++n)
            if (KindOf(n) == k) want.insert(n);
        EXPECT_TRUE(found[k] == want) << "format " << static_cast<int>(k) << ": " << found[k].size() << " files for "
                                      << want.size() << " jobs";
    }
    EXPECT_TRUE(WaitForNoJobsLeft(p.tmp()));
    EXPECT_LE(OpenDescriptors(p.pid()), fdsBefore);
    // Memory comes back near where it was: a small allowance for the allocator's own caches.
    EXPECT_LE(ResidentKb(p.pid()), rssBefore + 16 * 1024) << "before " << rssBefore << " KiB";
    EXPECT_EQ(p.Stop(), 0);
}

}  // namespace
}  // namespace qv::e2e
