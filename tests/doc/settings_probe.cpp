// Loads the settings file the way the program does at start-up (the same
// controller, the same INI reader) and prints every setting as "Key=value",
// so that the settings examples of README can be checked against what the
// program makes of them. It opens the job port like the program; run it in
// a private network namespace.
#include <cstdio>
#include <string>

#include "app/Application.h"
#include "platform/Autostart.h"
#include "platform/HeadlessPrompts.h"
#include "platform/IniSettingsStore.h"
#include "platform/Paths.h"
#include "platform/doubles/NoAutostart.h"

namespace {

void Print(const char* key, const std::string& value) { std::printf("%s=%s\n", key, value.c_str()); }
void Print(const char* key, int value) { Print(key, std::to_string(value)); }
void Print(const char* key, bool value) { Print(key, std::string(value ? "1" : "0")); }

}  // namespace

int main() {
    qv::Application::Environment env;
    env.programFolder = qv::ResolveProgramFolder();
    env.tempFolder = qv::ResolveTempFolder(env.programFolder);
    qv::IniSettingsStore store(qv::IniSettingsStore::DefaultPath(), qv::IniSettingsStore::kSection);
    qv::HeadlessPrompts prompts([](const std::string&) {}, [](const std::string&) { return std::nullopt; },
                                [] { return std::string(); });
    qv::NoAutostart autostart;
    qv::Application app(env, store, prompts, autostart);
    app.LoadSettingsAndListen();
    const qv::Settings s = app.CurrentSettings();
    app.Shutdown();
    Print("Port", s.Port);
    Print("PortName", s.PortName);
    Print("Report Printer", s.ReportPrinter);
    Print("Save Mode", s.SaveMode);
    Print("Save Path", s.SavePath);
    Print("Entity", s.Entity);
    Print("MsgRecipient", s.MsgRecipient);
    Print("QuorvelServer", s.QuorvelServer);
    Print("HeSA Tokens", s.HeSATokens);
    Print("Monitor Signing Path", s.MonitorSigningPath);
    Print("Monitor Path", s.MonitorPath);
    Print("Letterhead Path", s.LetterheadPath);
    Print("Accept Remote Jobs", s.AcceptRemoteJobs);
    Print("Accept Peers", s.AcceptPeers);
    Print("Short Date Order", s.ShortDateOrder);
    Print("PIN File", s.PinFile);
    Print("Served Addresses", s.ServedAddresses);
    Print("Discovery Port", s.DiscoveryPort);
    Print("PDF Page Limit", s.PdfPageLimit);
    Print("PDF Time Limit", s.PdfTimeLimit);
    Print("Retry Interval", s.RetryInterval);
    return 0;
}
