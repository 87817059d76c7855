// The core wired as the window wires it, in this process, taking jobs from
// many clients while the user changes and saves settings and the tick runs.
// The window's thread and the job threads share the settings; under
// ThreadSanitizer this is the check that they do so without a race. It runs
// inside run-in-netns like the other end-to-end tests, because the wired
// core broadcasts its discovery request at start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "app/Application.h"
#include "app/ProgramWiring.h"
#include "platform/doubles/NoAutostart.h"
#include "platform/doubles/MemorySettingsStore.h"
#include "platform/doubles/ScriptedPrompts.h"
#include "support/Program.h"
#include "support/TextHelpers.h"

namespace qv::e2e {
namespace {

namespace fs = std::filesystem;

TEST(LiveSettingsE2E, JobsWhileTheUserChangesSettingsAndTheTickRuns) {
    ASSERT_TRUE(InPrivateNetworkNamespace());
    char tmpl[] = "/tmp/qvlive.XXXXXX";
    const std::string root = mkdtemp(tmpl);
    const std::string out = root + "/out/", letters = root + "/letters/";
    Application::Environment env;
    env.programFolder = root + "/home/";
    env.tempFolder = root + "/tmp/";
    env.executablePath = root + "/qvptr";
    for (const auto& d : {env.programFolder, env.tempFolder, out, letters}) fs::create_directories(d);

    MemorySettingsStore store;
    store.Set("Port", std::to_string(FreePort()));
    store.Set("Discovery Port", std::to_string(FreePort()));
    store.Set("Save Mode", "1");
    store.Set("Save Path", out);
    store.Set("Short Date Order", "DMY");
    ScriptedPrompts prompts;
    NoAutostart autostart;
    Application app(env, store, prompts, autostart);
    // The log keeps its last few hundred lines; count the refusals as they come.
    std::atomic<size_t> refused{0};
    app.Log().SetListener([&refused](const std::string& line) {
        if (Contains(line, "Printed document could not be handled by QVP.")) ++refused;
    });
    ProgramWiring wiring(app);
    app.FormCreate();
    ASSERT_TRUE(app.ListenerActive());

    const std::string referral = ReadFile(std::string(QV_TEST_DATA) + "/jobs/referral.txt");
    const std::string unusable = "Not a health message\r\njust a letter\r\n";
    constexpr int kClients = 16, kJobsEach = 24;
    std::atomic<bool> printing{true};

    // The user, meanwhile: header on and off, file and server mode, another
    // letterhead folder, the display refreshed, the tick.
    std::thread user([&] {
        int round = 0;
        while (printing.load()) {
            app.UseMsgRecipientHeader1Click();
            if (round % 2 == 0)
                app.QuorvelClientMode1Click();
            else
                app.SavetoFile1Click();
            app.LetterheadPathChosen(round % 2 == 0 ? letters : env.programFolder);
            app.RefreshSettingsDisplay();
            app.Timer1Timer();
            ++round;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&, c] {
            for (int j = 0; j < kJobsEach; ++j) SendJob(app.ListenerPort(), (c + j) % 3 == 0 ? unusable : referral);
        });
    for (auto& t : clients) t.join();
    int usable = 0;
    for (int c = 0; c < kClients; ++c)
        for (int j = 0; j < kJobsEach; ++j) usable += (c + j) % 3 == 0 ? 0 : 1;

    EXPECT_TRUE(WaitForFiles(out, static_cast<size_t>(usable), 60000)) << FilesIn(out).size() << " of " << usable;
    for (int i = 0; i < 600 && app.RunningJobs() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    printing = false;
    user.join();
    EXPECT_EQ(app.RunningJobs(), 0u);
    app.Shutdown();

    // One whole message per usable job, with or without the header line the
    // user was switching; nothing left in the temporary folder.
    const auto files = FilesIn(out);
    EXPECT_EQ(files.size(), static_cast<size_t>(usable));
    for (const auto& f : files) {
        ASSERT_TRUE(StartsWith(f, "john.smith@harbourside.example.org_") && f.size() > 4 &&
                    f.compare(f.size() - 4, 4, ".pit") == 0)
            << f;
        std::string text = ReadFile(out + f);
        const std::string header = "MsgRecipient=john.smith@harbourside.example.org\r\n";
        if (StartsWith(text, header)) text.erase(0, header.size());
        EXPECT_TRUE(StartsWith(text, "001 Hillside Clinic")) << f;
        EXPECT_TRUE(Contains(text, "Kind regards,")) << f;
        EXPECT_TRUE(Contains(text, "\r\n999 END OF LISTING - Run Number:0001 ")) << f;
    }
    EXPECT_TRUE(WaitForNoJobsLeft(env.tempFolder, 0));
    EXPECT_EQ(refused.load(), static_cast<size_t>(kClients * kJobsEach - usable));

    std::error_code ec;
    fs::remove_all(root, ec);
}

}  // namespace
}  // namespace qv::e2e
