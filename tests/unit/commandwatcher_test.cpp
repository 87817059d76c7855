/*
 * Tests CommandWatcher::Feed, which counts queries in a byte stream, against NaiveQueries, which
 * applies the same rule one byte at a time. When a CR arrives, the bytes collected so far count as
 * one query if they equal SVRINFO. A NUL or growth past 240 bytes empties the collection, and a CR
 * does not. The random test feeds the same bytes in chunks of 1 to 50 to show the count does not
 * depend on where chunks break.
 */
#include "intake/CommandWatcher.h"

#include <gtest/gtest.h>

#include <random>

namespace qv {
namespace {

// The rule written out byte by byte, as the reference.
int NaiveQueries(const std::string& bytes) {
    std::string buffer;
    int queries = 0;
    for (char b : bytes) {
        if (b == '\r') {
            if (buffer == "SVRINFO") ++queries;
            continue;
        }
        buffer += b;
        // The NUL is appended and then cleared, so text after it starts fresh; a 241st collected
        // byte clears the collection the same way.
        if (b == '\0' || buffer.size() > 240) buffer.clear();
    }
    return queries;
}

TEST(CommandWatcher, KnownCases) {
    struct C {
        std::string bytes;
        int queries;
    } cases[] = {
        {"SVRINFO\r\n", 1},
        {"SVRINFO\r", 1},
        {"xSVRINFO\r\n", 0},
        {std::string("junk\0SVRINFO\r\n", 14), 1},
        {"SVR\rINFO\r", 1},  // CRs are not collected
        {"SVRINFO\r\nSVRINFO\r\n", 1},  // the collection is not emptied at a CR: only the first counts
        {std::string(241, 'x') + "SVRINFO\r", 1},  // emptied when it grows past 240
        {std::string(240, 'x') + "SVRINFO\r", 0},
        {"SVRINF", 0},
    };
    for (const auto& c : cases) {
        CommandWatcher w;
        EXPECT_EQ(w.Feed(c.bytes.data(), c.bytes.size()), c.queries) << c.bytes.substr(0, 20);
        EXPECT_EQ(NaiveQueries(c.bytes), c.queries);
    }
}

TEST(CommandWatcher, AgreesWithTheByteRuleInAnyChunking) {
    std::mt19937 rng(7);
    const char alphabet[] = {'S', 'V', 'R', 'I', 'N', 'F', 'O', '\r', '\0', '\n', 'x'};
    for (int round = 0; round < 3000; ++round) {
        std::string bytes;
        int len = static_cast<int>(rng() % 900);
        for (int i = 0; i < len; ++i) {
            // Inserting the whole word one draw in nine makes matches, and near-matches after
            // stray bytes, common.
            if (rng() % 9 == 0) bytes += "SVRINFO";
            else bytes += alphabet[rng() % sizeof alphabet];
        }
        CommandWatcher w;
        int got = 0;
        size_t pos = 0;
        while (pos < bytes.size()) {
            size_t n = std::min<size_t>(bytes.size() - pos, 1 + rng() % 50);
            got += w.Feed(bytes.data() + pos, n);
            pos += n;
        }
        ASSERT_EQ(got, NaiveQueries(bytes)) << "round " << round;
    }
}

}  // namespace
}  // namespace qv
