// Printer administration through the generated batch files, run by the real
// command processor with a stand-in for cscript.exe that prints what the
// printing administration scripts print.
#include <gtest/gtest.h>

#include "WinTestSupport.h"
#include "platform/ScriptQueueAdmin.h"
#include "support/TextHelpers.h"

namespace {

using qv::ScriptQueueAdmin;
using namespace qvtest;

// Appends CRLF after every line, the last one included, matching how the generated scripts end.
std::string Lines(std::initializer_list<const char*> lines) {
    std::string text;
    for (const char* l : lines) text += std::string(l) + "\r\n";
    return text;
}

TEST(PrinterScripts, CreationScriptLineByLine) {
    // The expected script sends each failed cscript step to a label that prints a failure line.
    // Every path reaches :END and the "QVPTR Completed" line that CreationOutcome looks for. The
    // port and the printer both take the given name, and the host is always 127.0.0.1.
    EXPECT_EQ(ScriptQueueAdmin::CreationScript("Quorvel2", 9106),
              Lines({"@echo Off",
                     "REM ----- QUORVEL Printer Creation Utility ---",
                     "REM ------------------------------------------",
                     "@echo Step 1.  Create Printer Port",
                     "cscript %systemroot%\\system32\\prnport.vbs -a -r \"Quorvel2\" -h 127.0.0.1 -o raw -n 9106",
                     "if errorlevel 1 goto PORTFAIL",
                     "REM - Create Printer Device",
                     "cscript %systemroot%\\system32\\prnmngr.vbs -a -p \"Quorvel2\" -m \"Generic / Text Only\" -r "
                     "\"Quorvel2\"",
                     "if errorlevel 1 goto PTRFAIL",
                     "@echo Printer Created.",
                     "goto END",
                     ":PORTFAIL",
                     "@echo Create Port FAILED.",
                     "goto END",
                     ":PTRFAIL",
                     "@echo Printer Creation Failed",
                     ":END",
                     "endlocal",
                     "@echo QVPTR Completed",
                     "@cls"}));
}

TEST(PrinterScripts, ListingScripts) {
    // In both listing scripts the completion echo and @cls sit on the last line together, exactly
    // as spelled here.
    EXPECT_EQ(ScriptQueueAdmin::PortListScript(),
              Lines({"@echo Off", "REM ----- QUORVEL List Printer Ports Utility ---",
                     "REM --------------------------------------------", "cscript %systemroot%\\system32\\prnport.vbs -l",
                     "@echo PORTLIST Completed?@cls"}));
    EXPECT_EQ(ScriptQueueAdmin::PrinterInfoScript("Office Laser"),
              Lines({"@echo Off", "REM ----- QUORVEL List Printer Info Utility ---",
                     "REM --------------------------------------------",
                     "cscript %systemroot%\\system32\\prncnfg.vbs -g -p \"Office Laser\"",
                     "@echo PTRLIST Completed?@cls"}));
    // The command processor expands percent signs even between quotes.
    EXPECT_TRUE(qv::Contains(ScriptQueueAdmin::PrinterInfoScript("100% Laser"), "-p \"100%% Laser\""));
}

TEST(PrinterScripts, PortListing) {
    struct Case {
        const char* what;
        std::string report;
        // Each expected port is written as name, host and number joined by commas.
        std::vector<std::string> ports;  // name,host,number
    };
    // This is one port record. A record counts only once an empty line closes it.
    const std::string block = "Server name\r\nPort name Quorvel\r\nHost address 127.0.0.1\r\nProtocol RAW\r\n"
                              "Port number 9105\r\nSNMP Disabled\r\n";
    // The rows trace the rules. An unclosed record is dropped. A record naming a server is
    // dropped. A record without a port number is dropped. Banner and count lines are ignored.
    // LF-only line ends parse like CRLF.
    const Case cases[] = {
        {"one local port", block + "\r\n", {"Quorvel,127.0.0.1,9105"}},
        {"no empty line after the last block", block, {}},
        {"a port of another server", "Server name \\\\PRINTSRV\r\nPort name IP_10.0.0.5\r\nHost address 10.0.0.5\r\n"
                                     "Port number 9100\r\n\r\n", {}},
        {"no port number", "Server name\r\nPort name LPT1:\r\n\r\n", {}},
        {"two ports, banner and count",
         "Microsoft (R) Windows Script Host Version 5.812\r\n\r\n" + block +
             "\r\nServer name\r\nPort name IP_10.0.0.5\r\nHost address 10.0.0.5\r\nPort number 9100\r\n\r\n"
             "Number of ports enumerated 2\r\n",
         {"Quorvel,127.0.0.1,9105", "IP_10.0.0.5,10.0.0.5,9100"}},
        {"LF line ends", "Server name\nPort name Q\nHost address 127.0.0.1\nPort number 9107\n\n", {"Q,127.0.0.1,9107"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got;
        for (const qv::TcpipPort& p : ScriptQueueAdmin::ParsePortList(c.report))
            got.push_back(p.name + "," + p.host + "," + p.number);
        EXPECT_EQ(got, c.ports) << c.what;
    }
}

TEST(PrinterScripts, PrinterPortAndCreationOutcome) {
    // The value of the first "Port name" line is taken with surrounding blanks trimmed, so "Port
    // name  Quorvel " gives "Quorvel" and the later "Other" is ignored. Output with no such line
    // gives "".
    EXPECT_EQ(ScriptQueueAdmin::PrinterPortName("Server name\r\nPrinter name Q\r\nPort name  Quorvel \r\n"
                                                "Port name Other\r\n"),
              "Quorvel");
    EXPECT_EQ(ScriptQueueAdmin::PrinterPortName("Input Error: Can not find script file\r\n"), "");

    struct Case {
        std::string report;
        bool created;
        const char* reason;
    };
    // CreationOutcome returns "" only on success; otherwise its text contains the listed reason.
    // Without the "QVPTR Completed" line the result is "did not finish", even when "Printer
    // Created." appears. "Input Error" outweighs "Printer Created.". Each FAILED line names its
    // step. The end marker without "Printer Created." reads "reported a failure".
    const Case cases[] = {
        {"Step 1.  Create Printer Port\r\nCreated/updated port Q\r\nAdded printer Q\r\nPrinter Created.\r\n"
         "QVPTR Completed\r\n",
         true, ""},
        {"Step 1.  Create Printer Port\r\nPrinter Created.\r\n", false, "did not finish"},
        {"Input Error: Can not find script file \"C:\\windows\\system32\\prnport.vbs\".\r\nPrinter Created.\r\n"
         "QVPTR Completed\r\n",
         false, "input error"},
        {"Create Port FAILED.\r\nQVPTR Completed\r\n", false, "could not create the port"},
        {"Created/updated port Q\r\nPrinter Creation Failed\r\nQVPTR Completed\r\n", false,
         "could not create the printer"},
        {"Step 1.  Create Printer Port\r\nQVPTR Completed\r\n", false, "reported a failure"},
    };
    for (const Case& c : cases) {
        const std::string outcome = ScriptQueueAdmin::CreationOutcome(c.report);
        EXPECT_EQ(outcome.empty(), c.created) << c.report;
        EXPECT_TRUE(qv::Contains(outcome, c.reason)) << outcome;
    }
}

// A temporary folder with a blank and brackets in its name, a stand-in
// cscript.exe first on PATH, and the answers it prints.
class ScriptRunTest : public testing::Test {
protected:
    // Members are initialised in declaration order, which these initialisers depend on: temp_,
    // answers_ and bin_ read scratch_, and path_ reads bin_. Reordering the fields would break
    // this.
    ScriptRunTest()
        : scratch_("qvwin-scripts"),
          temp_(scratch_.Path() + "Temp (x86) Files\\"),
          answers_(scratch_.Path() + "answers\\"),
          bin_(scratch_.Path() + "bin\\"),
          path_("PATH", bin_ + ";" + qv::win32::Environment("PATH")),
          answersEnv_("QV_CSCRIPT_ANSWERS", answers_),
          logEnv_("QV_CSCRIPT_LOG", scratch_.Path() + "cscript.log") {
        // The temporary folder's name has a blank and brackets, which checks that the scripts and
        // their report paths are quoted.
        for (const std::string& f : {temp_, answers_, bin_}) CreateDirectoryW(qv::win32::Widen(f).c_str(), nullptr);
        const std::string fake = qv::ExecutableFolder() + QV_FAKE_CSCRIPT_NAME;
        // Copies the program named by QV_FAKE_CSCRIPT_NAME from the test folder to bin_ as
        // cscript.exe; FALSE lets an existing copy be overwritten.
        CopyFileW(qv::win32::Widen(fake).c_str(), qv::win32::Widen(bin_ + "cscript.exe").c_str(), FALSE);
    }
    // Writes name.txt as the text to print. A status file is written only for a nonzero status, so
    // an old .status file survives a later call with 0 (see the deletions in the creation cases).
    void Answer(const std::string& name, const std::string& text, int status = 0) {
        WriteFile(answers_ + name + ".txt", text);
        if (status != 0) WriteFile(answers_ + name + ".status", std::to_string(status));
    }
    // The port listing after a printer named name was made on 127.0.0.1:port.
    static std::string ListingWith(const std::string& name, int port) {
        // Builds a full report with a closing empty line and a count line, so ParsePortList sees
        // exactly one local port.
        return "Server name\r\nPort name " + name + "\r\nHost address 127.0.0.1\r\nProtocol RAW\r\nPort number " +
               std::to_string(port) + "\r\nSNMP Disabled\r\n\r\nNumber of ports enumerated 1\r\n";
    }
    // Each cscript call appends its command line to this log, which tests count or search.
    std::string CscriptLog() { return ReadFile(scratch_.Path() + "cscript.log"); }

    ScratchFolder scratch_;
    std::string temp_, answers_, bin_;
    ScopedEnv path_, answersEnv_, logEnv_;
};

// The queues come from the spooler names given to the constructor; each printer's port comes from
// its own prncnfg query, matched against the port listing.
TEST_F(ScriptRunTest, QueuesFromThePortListAndEachPrintersConfiguration) {
    ASSERT_TRUE(FileExists(bin_ + "cscript.exe"));
    Answer("prnport-l",
           "Server name\r\nPort name Quorvel\r\nHost address 127.0.0.1\r\nProtocol RAW\r\nPort number 9105\r\n"
           "SNMP Disabled\r\n\r\nServer name\r\nPort name IP_10.0.0.5\r\nHost address 10.0.0.5\r\nProtocol RAW\r\n"
           "Port number 9100\r\nSNMP Disabled\r\n\r\nNumber of ports enumerated 2\r\n");
    Answer("prncnfg-g-Quorvel", "Server name\r\nPrinter name Quorvel\r\nDriver name Generic / Text Only\r\n"
                                "Port name Quorvel\r\nComment\r\n");
    Answer("prncnfg-g-Office Laser", "Server name\r\nPrinter name Office Laser\r\nPort name ip_10.0.0.5\r\n");
    Answer("prncnfg-g-Fax", "Server name\r\nPrinter name Fax\r\nPort name COM1:\r\n");

    // The lambda stands for the spooler's list of printer names, in order.
    ScriptQueueAdmin admin(temp_, [] {
        return std::vector<std::string>{"Quorvel", "\\\\PRINTSRV\\Shared", "Office Laser", "Label (from HOST) in session 2",
                                        "Fax", "Gone"};
    });
    std::string why;
    const auto queues = admin.Queues(why);
    ASSERT_TRUE(queues) << why;
    std::vector<std::string> got;
    for (const qv::PrintQueue& q : *queues) got.push_back(q.name + "=" + q.deviceUri);
    EXPECT_EQ(got, (std::vector<std::string>{"Quorvel=socket://127.0.0.1:9105", "\\\\PRINTSRV\\Shared=",
                                             "Office Laser=socket://10.0.0.5:9100",
                                             "Label (from HOST) in session 2=", "Fax=COM1:", "Gone="}))
        << ReadFile(temp_ + "TCPIPPORTS.txt");

    // The scripts and their reports stay in the temporary folder.
    EXPECT_EQ(ReadFile(temp_ + "ListQVptrPorts.bat"), ScriptQueueAdmin::PortListScript());
    EXPECT_TRUE(qv::Contains(ReadFile(temp_ + "TCPIPPORTS.txt"), "PORTLIST Completed"));
    // The info script and its report are rewritten for each printer queried, so the last one,
    // Gone, is what remains, with cscript's input error.
    EXPECT_EQ(ReadFile(temp_ + "ListQVptrinfo.bat"), ScriptQueueAdmin::PrinterInfoScript("Gone"));
    EXPECT_TRUE(qv::Contains(ReadFile(temp_ + "PTRINFO.txt"), "Input Error:"));
    // Network and remote-session printers are never asked about.
    const std::string log = CscriptLog();
    EXPECT_TRUE(qv::Contains(log, "prnport.vbs -l")) << log;
    EXPECT_TRUE(qv::Contains(log, "prncnfg.vbs -g -p \"Office Laser\"")) << log;
    EXPECT_FALSE(qv::Contains(log, "PRINTSRV")) << log;
    EXPECT_FALSE(qv::Contains(log, "(from ")) << log;
}

TEST_F(ScriptRunTest, ARecentAnswerIsGivenAgainUntilAPrinterIsCreated) {
    Answer("prnport-l", "Server name\r\nPort name Quorvel\r\nHost address 127.0.0.1\r\nPort number 9105\r\n\r\n" +
                            ListingWith("Q2", 9107));
    // Counts how many times the port listing has run so far.
    const auto runs = [this] { return qv::CountOf(CscriptLog(), "prnport.vbs -l"); };
    std::string why;

    // The third argument is how long a port listing may be reused; zero makes every Queues call
    // run it again.
    ScriptQueueAdmin fresh(temp_, [] { return std::vector<std::string>{}; }, std::chrono::milliseconds(0));
    ASSERT_TRUE(fresh.Queues(why)) << why;
    ASSERT_TRUE(fresh.Queues(why)) << why;
    EXPECT_EQ(runs(), 2) << "no reuse: each call runs the script";

    ScriptQueueAdmin reusing(temp_, [] { return std::vector<std::string>{"Q2"}; }, std::chrono::hours(1));
    ASSERT_TRUE(reusing.Queues(why)) << why;
    ASSERT_TRUE(reusing.Queues(why)) << why;
    // With an hour of reuse the second call runs nothing, so the count rises from 2 to 3 only.
    EXPECT_EQ(runs(), 3);
    Answer("prnport-a", "Created/updated port Q2\r\n");
    Answer("prnmngr-a", "Added printer Q2\r\n");
    // AddRawQueue runs a fresh listing to confirm the port (count 4) and drops the kept listing,
    // so the next Queues runs it again (count 5).
    EXPECT_EQ(reusing.AddRawQueue("Q2", "socket://127.0.0.1:9107"), "");
    EXPECT_EQ(runs(), 4) << "the creation is confirmed by a fresh port listing";
    ASSERT_TRUE(reusing.Queues(why)) << why;
    EXPECT_EQ(runs(), 5) << "a new printer makes the next call ask again";
}

TEST_F(ScriptRunTest, CreatesPortAndPrinter) {
    Answer("prnport-a", "Created/updated port Quorvel2\r\n");
    Answer("prnmngr-a", "Added printer Quorvel2\r\n");
    Answer("prnport-l", ListingWith("Quorvel2", 9106));
    ScriptQueueAdmin admin(temp_, [] { return std::vector<std::string>{"Fax", "Quorvel2"}; });
    // An empty result means success.
    EXPECT_EQ(admin.AddRawQueue("Quorvel2", "socket://127.0.0.1:9106"), "");
    EXPECT_EQ(ReadFile(temp_ + "createQVptr.bat"), ScriptQueueAdmin::CreationScript("Quorvel2", 9106));
    const std::string report = ReadFile(temp_ + "QVptrReport.txt");
    EXPECT_TRUE(qv::Contains(report, "Added printer Quorvel2")) << report;
    EXPECT_TRUE(qv::Contains(report, "QVPTR Completed")) << report;
    const std::string log = CscriptLog();
    EXPECT_TRUE(qv::Contains(log, "prnport.vbs -a -r \"Quorvel2\" -h 127.0.0.1 -o raw -n 9106")) << log;
    EXPECT_TRUE(qv::Contains(log, "prnmngr.vbs -a -p \"Quorvel2\" -m \"Generic / Text Only\" -r \"Quorvel2\"")) << log;
}

TEST_F(ScriptRunTest, ACreationScriptThatCannotRunItsScriptsFails) {
    // No answers: cscript reports "Input Error:" for both calls, yet the
    // batch file still ends with "Printer Created." and the marker.
    ScriptQueueAdmin admin(temp_, [] { return std::vector<std::string>{}; });
    // The result reports the input error. The report shows that the port step took the failure
    // branch yet reached the end line, and prnmngr was never called.
    const std::string outcome = admin.AddRawQueue("Quorvel2", "socket://127.0.0.1:9106");
    EXPECT_TRUE(qv::Contains(outcome, "input error")) << outcome;
    const std::string report = ReadFile(temp_ + "QVptrReport.txt");
    EXPECT_TRUE(qv::Contains(report, "Create Port FAILED.")) << report;
    EXPECT_FALSE(qv::Contains(report, "Printer Created.")) << report;
    EXPECT_TRUE(qv::Contains(report, "QVPTR Completed")) << "the script ran to its end";
    EXPECT_FALSE(qv::Contains(CscriptLog(), "prnmngr.vbs")) << "no printer without its port";
}

// Each case: what the scripts answer, which printers the spooler then
// lists, and what the creation must report.
TEST_F(ScriptRunTest, SuccessIsOnlyReportedForAPrinterThatIsThere) {
    struct Case {
        const char* what;
        int portStatus, printerStatus;
        std::string listing;
        std::vector<std::string> spooler;
        // portStatus and printerStatus are the exit statuses given to the prnport -a and prnmngr
        // -a calls.
        const char* reason;  // empty: created
    };
    const Case cases[] = {
        {"all there", 0, 0, ListingWith("Quorvel2", 9106), {"Quorvel2"}, ""},
        {"printer name in another case", 0, 0, ListingWith("QUORVEL2", 9106), {"quorvel2"}, ""},
        {"port step fails", 1, 0, ListingWith("Quorvel2", 9106), {"Quorvel2"}, "could not create the port"},
        {"printer step fails", 0, 5, ListingWith("Quorvel2", 9106), {"Quorvel2"}, "could not create the printer"},
        {"success claimed, no port listed", 0, 0, "Number of ports enumerated 0\r\n", {"Quorvel2"},
         "no port \"Quorvel2\" on 127.0.0.1:9106"},
        {"success claimed, port on another number", 0, 0, ListingWith("Quorvel2", 9105), {"Quorvel2"},
         "no port \"Quorvel2\""},
        {"success claimed, printer not in the spooler", 0, 0, ListingWith("Quorvel2", 9106), {"Quorvel"},
         "the spooler lists no printer \"Quorvel2\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Answer writes no status file for 0, so a failing status from an earlier row would
        // otherwise carry into this one.
        DeleteFileW(qv::win32::Widen(answers_ + "prnport-a.status").c_str());
        DeleteFileW(qv::win32::Widen(answers_ + "prnmngr-a.status").c_str());
        Answer("prnport-a", "Created/updated port Quorvel2\r\n", c.portStatus);
        Answer("prnmngr-a", "Added printer Quorvel2\r\n", c.printerStatus);
        Answer("prnport-l", c.listing);
        // Each row gets a new admin, so no listing from an earlier row is reused.
        ScriptQueueAdmin admin(temp_, [&c] { return c.spooler; });
        // The rows show that success needs a clean exit from both steps, a listed port whose name,
        // case aside, and number both match (9105 against 9106 fails), and the printer present in
        // the spooler, again case aside.
        const std::string outcome = admin.AddRawQueue("Quorvel2", "socket://127.0.0.1:9106");
        if (*c.reason == '\0') {
            EXPECT_EQ(outcome, "");
        } else {
            EXPECT_TRUE(qv::Contains(outcome, c.reason)) << outcome;
        }
    }
}

TEST_F(ScriptRunTest, RefusesWhatTheScriptCannotCreate) {
    ScriptQueueAdmin admin(temp_, [] { return std::vector<std::string>{}; });
    EXPECT_TRUE(qv::Contains(admin.AddRawQueue("Q", "socket://10.0.0.5:9100"), "127.0.0.1"));
    EXPECT_TRUE(qv::Contains(admin.AddRawQueue("Q", "ipp://127.0.0.1:631/"), "127.0.0.1"));
    // A name containing a quote is also refused, before any script file is written.
    EXPECT_FALSE(admin.AddRawQueue("Q\" & del", "socket://127.0.0.1:9106").empty());
    EXPECT_FALSE(FileExists(temp_ + "createQVptr.bat")) << "nothing was run";
}

TEST(ScriptQueueAdmin, AFolderThatCannotHoldTheScriptIsReported) {
    ScratchFolder scratch("qvwin-noscripts");
    // The temporary folder does not exist, so the script files cannot be written. Queues returns
    // nullopt with the file name in why, and AddRawQueue returns text naming its file.
    ScriptQueueAdmin admin(scratch.Path() + "missing\\", [] { return std::vector<std::string>{"Quorvel"}; });
    std::string why;
    EXPECT_EQ(admin.Queues(why), std::nullopt);
    EXPECT_TRUE(qv::Contains(why, "ListQVptrPorts.bat")) << why;
    EXPECT_TRUE(qv::Contains(admin.AddRawQueue("Q", "socket://127.0.0.1:9106"), "createQVptr.bat"));
}

}  // namespace
