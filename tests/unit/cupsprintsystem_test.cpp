/*
 * Tests the CUPS print-system wrapper: matching a printer's device URI against this program's
 * port, turning Windows-1252 job titles into UTF-8, and giving empty answers when no scheduler can
 * be reached.
 */
#include "platform/CupsPrintSystem.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/TextHelpers.h"

namespace qv {
namespace {

TEST(CupsPrintSystem, DeviceUriOfThisProgramsPort) {
    const struct {
        const char* uri;
        bool matches;
    } cases[] = {
        {"socket://127.0.0.1:9105", true},   {"socket://localhost:9105", true},
        {"SOCKET://LOCALHOST:9105/", true},  {"socket://127.0.0.1:9105?waiteof=false", true},
        {"socket://127.0.0.1:91050", false}, {"socket://127.0.0.1:910", false},
        {"socket://10.0.0.1:9105", false},   {"ipp://127.0.0.1:9105", false},
        {"file:///tmp/out", false},          {"", false},
    };
    // The cases expect scheme and host to match without regard to case and allow a trailing slash
    // or a query. The port must match exactly, so 91050 and 910 do not match 9105.
    for (const auto& c : cases) EXPECT_EQ(CupsPrintSystem::DeviceUsesPort(c.uri, 9105), c.matches) << c.uri;
}

TEST(CupsPrintSystem, JobTitlesBecomeUtf8) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{"Smith", "Smith"},
                 {"M\xfcller", "M\xc3\xbcller"},
                 {"\x80 \x97", "\xe2\x82\xac \xe2\x80\x94"},
                 {"\x81", "?"},
                 {"", ""}};
    // The cases expect single high bytes to become multi-byte UTF-8 sequences and a byte without a
    // mapping to become '?'.
    for (const auto& c : cases) EXPECT_EQ(Windows1252ToUtf8(c.in), c.out) << c.in;
}

// Without a scheduler the program goes on as if there were no printers.
TEST(CupsPrintSystem, NoSchedulerMeansNoPrinters) {
    const char* old = std::getenv("CUPS_SERVER");
    const std::string saved = old ? old : "";
    // Pointing CUPS_SERVER at a socket path that does not exist makes every scheduler request
    // fail. The earlier value is restored at the end.
    setenv("CUPS_SERVER", "/nonexistent/qvptr-test/cups.sock", 1);
    CupsPrintSystem cups;
    EXPECT_TRUE(cups.InstalledPrinters().empty());
    EXPECT_TRUE(cups.PrintersForPort(9105).empty());
    EXPECT_EQ(cups.DefaultPrinter(), "");
    EXPECT_EQ(cups.CurrentPrinter(), "");
    // The chosen printer is still remembered without a scheduler, but printing answers with an
    // "ERROR: " text.
    cups.SetCurrentPrinter("Office");
    EXPECT_EQ(cups.CurrentPrinter(), "Office");
    EXPECT_TRUE(StartsWith(cups.PrintDocument("Office", "t", "%PDF-1.4"), "ERROR: "));
    if (old)
        setenv("CUPS_SERVER", saved.c_str(), 1);
    else
        unsetenv("CUPS_SERVER");
}

}  // namespace
}  // namespace qv
