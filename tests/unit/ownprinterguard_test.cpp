// Paper copies never go to the program's own queue: printed there they would
// come back to the job port as print jobs of their own.
#include "compose/OwnPrinterGuard.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/ActivityLog.h"
#include "base/Settings.h"
#include "compose/Letterhead.h"
#include "platform/doubles/ScriptedPrompts.h"
#include "support/TextHelpers.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Print system with three fixed printers. It records each printer printed to, holds the current
// printer, and counts port lookups.
class QueuePrinters : public PrintSystem {
   public:
    std::vector<std::string> InstalledPrinters() override { return {"Office Laser", "Quorvel", "Lab Port"}; }
    std::string CurrentPrinter() override { return current; }
    void SetCurrentPrinter(const std::string& name) override { current = name; }
    // "Lab Port" prints to socket://localhost:9300.
    std::vector<std::string> PrintersForPort(int port) override {
        ++portLookups;
        // Only port 9300 has a printer on it.
        return port == 9300 ? std::vector<std::string>{"Lab Port"} : std::vector<std::string>{};
    }
    std::string PrintDocument(const std::string& printer, const std::string&, const std::string&) override {
        printed.push_back(printer);
        // An empty string reports the print as done.
        return {};
    }
    std::string current;
    std::vector<std::string> printed;
    int portLookups = 0;
};

// A printer is the program's own when its name equals the port name, or any printer on the job
// port, with case ignored. A longer name such as "Quorvel2" does not match. Empty names never
// match.
TEST(OwnPrinter, NamedLikeThePortNameOrOnTheJobPort) {
    EXPECT_TRUE(IsOwnPrinter("Quorvel", "Quorvel", {}));
    EXPECT_TRUE(IsOwnPrinter("QUORVEL", "quorvel", {}));
    EXPECT_TRUE(IsOwnPrinter("Lab Port", "Quorvel", {"lab port"}));
    EXPECT_FALSE(IsOwnPrinter("Office Laser", "Quorvel", {"Lab Port"}));
    EXPECT_FALSE(IsOwnPrinter("", "", {}));
    EXPECT_FALSE(IsOwnPrinter("Quorvel2", "Quorvel", {}));
}

// Refusals return an ERROR text that uses the printer name as it was passed in, and nothing
// reaches the print system. Other printers, SetCurrentPrinter and InstalledPrinters go straight
// through.
TEST(OwnPrinterGuard, RefusesTheOwnPrinterAndPassesTheRest) {
    QueuePrinters printers;
    SettingsModel settings;
    settings.Update([](Settings& s) {
        s.PortName = "Quorvel";
        s.Port = 9300;
    });
    OwnPrinterGuard guard(printers, settings);
    EXPECT_EQ(guard.PrintDocument("quorvel", "t", "%PDF"), "ERROR: quorvel is this program's own printer.");
    EXPECT_EQ(guard.PrintDocument("Lab Port", "t", "%PDF"), "ERROR: Lab Port is this program's own printer.");
    EXPECT_EQ(guard.PrintDocument("Office Laser", "t", "%PDF"), "");
    EXPECT_EQ(printers.printed, std::vector<std::string>{"Office Laser"});
    guard.SetCurrentPrinter("Office Laser");
    EXPECT_EQ(printers.current, "Office Laser");
    EXPECT_EQ(guard.InstalledPrinters(), printers.InstalledPrinters());
}

// With the default settings the Report Printer is the program's own queue.
TEST(OwnPrinterGuard, APaperCopyToTheDefaultReportPrinterIsNotPrinted) {
    char tmpl[] = "/tmp/qvown.XXXXXX";
    const std::string root = mkdtemp(tmpl);
    QueuePrinters printers;
    SettingsModel settings;  // PortName and Report Printer "Quorvel"
    settings.Update([&](Settings& s) { s.LetterheadPath = root + "/"; });
    ActivityLog log;
    ScriptedPrompts prompts;
    OwnPrinterGuard guard(printers, settings);
    LetterheadFiller letters(settings, log, prompts, guard, root + "/",
                             {std::string(QV_TEST_DATA) + "/../../resources/"});
    TPitFile record;
    record.PatientSurname = "Citizen";
    record.Recipient.Surname = "Smith";
    // PrintPaperCopy still returns true when the copy is refused. The refusal shows only in the
    // activity log, and nothing is printed.
    EXPECT_TRUE(letters.PrintPaperCopy(record, true, ""));
    EXPECT_TRUE(printers.printed.empty());
    bool said = false;
    for (const auto& line : log.Lines())
        said = said || Contains(line, "The paper copy could not be printed: Quorvel is this program's own printer.");
    EXPECT_TRUE(said);
    fs::remove_all(root);
}

}  // namespace
}  // namespace qv
