// Changing the job port by hand from the status window's port box.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "app/Application.h"
#include "own_network.h"
#include "platform/doubles/NoAutostart.h"
#include "platform/doubles/LoopbackPorts.h"
#include "platform/doubles/MemorySettingsStore.h"
#include "platform/doubles/ScriptedPrompts.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Each test starts a full Application listening on a free loopback port, with its folders under a
// new temporary directory, settings held in memory, scripted prompt answers and autostart turned
// off.
class PortChangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the six X characters inside this buffer and returns that same buffer,
        // so root_ takes a copy of the folder name it made.
        char tmpl[] = "/tmp/qvport.XXXXXX";
        root_ = mkdtemp(tmpl);
        env_.programFolder = root_ + "/";
        env_.tempFolder = root_ + "/";
        firstPort_ = FreeLoopbackPort();
        // The port setting is stored before FormCreate so the listener opens on firstPort_. The
        // two asserts stop the test early if that port could not be taken.
        store_.Set("Port", std::to_string(firstPort_));
        store_.Set("Save Mode", "1");
        store_.Set("Save Path", root_ + "/out/");
        app_ = std::make_unique<Application>(env_, store_, prompts_, autostart_);
        app_->FormCreate();
        ASSERT_TRUE(app_->ListenerActive());
        ASSERT_EQ(app_->ListenerPort(), firstPort_);
    }
    // Shutdown runs before the folder is removed, so the listener and anything written under
    // root_/out/ are released first.
    void TearDown() override {
        app_->Shutdown();
        fs::remove_all(root_);
    }

    std::string root_;
    Application::Environment env_;
    MemorySettingsStore store_;
    ScriptedPrompts prompts_;
    NoAutostart autostart_;
    std::unique_ptr<Application> app_;
    int firstPort_ = 0;
};

TEST_F(PortChangeTest, AsksFirstWithTheExactBox) {
    // Answering No to the confirmation makes PortEditExit return false, and nothing about the
    // listener changes.
    prompts_.QueueAnswer(MsgAnswer::No);
    EXPECT_FALSE(app_->PortEditExit("1234"));
    ASSERT_EQ(prompts_.Seen().size(), 1u);
    const auto box = prompts_.Seen()[0];
    EXPECT_EQ(box.title, "Change Printer Port");
    EXPECT_EQ(box.text,
              "Are you certain you want to manually change the printer port?\r\n"
              " You must have a Windows Printer configured for use with the new port \r\n"
              "before QVP can accept jobs.");
    EXPECT_EQ(box.icon, MsgIcon::Error);
    EXPECT_EQ(box.buttons, MsgButtons::YesNo);
    EXPECT_EQ(app_->ListenerPort(), firstPort_) << "No changes nothing";
}

TEST_F(PortChangeTest, MovesTheListenerAndSavesTheNewPort) {
    const int nextPort = FreeLoopbackPort();
    prompts_.QueueAnswer(MsgAnswer::Yes);
    // The spaces around the number do not stop it from being read as the new port. The listener,
    // the current settings, the stored "Port" value and the port box all show the new number
    // afterwards.
    EXPECT_TRUE(app_->PortEditExit(" " + std::to_string(nextPort) + " "));
    EXPECT_TRUE(app_->ListenerActive());
    EXPECT_EQ(app_->ListenerPort(), nextPort);
    EXPECT_EQ(app_->CurrentSettings().Port, nextPort);
    EXPECT_EQ(store_.Snapshot().at("Port"), std::to_string(nextPort));
    EXPECT_EQ(app_->View().portText, std::to_string(nextPort));
}

TEST_F(PortChangeTest, PortInUseGoesBackToTheOldPort) {
    // BusyLoopbackPort keeps its port taken, so the listener cannot move there. The call still
    // returns true, but the listener, the settings and the store all stay on firstPort_.
    BusyLoopbackPort busy;
    prompts_.QueueAnswer(MsgAnswer::Yes);
    EXPECT_TRUE(app_->PortEditExit(std::to_string(busy.port)));
    EXPECT_TRUE(app_->ListenerActive());
    EXPECT_EQ(app_->ListenerPort(), firstPort_);
    EXPECT_EQ(app_->CurrentSettings().Port, firstPort_);
    EXPECT_EQ(store_.Snapshot().at("Port"), std::to_string(firstPort_));
}

TEST_F(PortChangeTest, TextThatIsNoPortKeepsTheCurrentOne) {
    // Letters, empty text, zero, a number above 65535 and a negative number each leave the
    // listener and the setting on firstPort_. Each pass queues its own Yes answer.
    for (const char* typed : {"91o5", "", "0", "70000", "-5"}) {
        SCOPED_TRACE(typed);
        prompts_.QueueAnswer(MsgAnswer::Yes);
        EXPECT_TRUE(app_->PortEditExit(typed));
        EXPECT_TRUE(app_->ListenerActive());
        EXPECT_EQ(app_->ListenerPort(), firstPort_);
        EXPECT_EQ(app_->CurrentSettings().Port, firstPort_);
    }
}

}  // namespace
}  // namespace qv
