#include "platform/PlatformFactory.h"

#include <windows.h>

#include "platform/Autostart.h"
#include "platform/RegistrySettingsStore.h"
#include "platform/ScriptQueueAdmin.h"
#include "platform/SpoolerPrintSystem.h"

namespace qv {

std::unique_ptr<SettingsStore> MakeSettingsStore(const std::set<std::string>& numberNames) {
    return std::make_unique<RegistrySettingsStore>(RegistrySettingsStore::kKeyPath, numberNames);
}

std::unique_ptr<Autostart> MakeAutostart() {
    return std::make_unique<RunKeyAutostart>(RunKeyAutostart::Hive::LocalMachine);
}

std::unique_ptr<PrintSystem> MakePrintSystem() { return std::make_unique<SpoolerPrintSystem>(); }

std::unique_ptr<QueueAdmin> MakeQueueAdmin(const std::string& tempFolder) {
    return std::make_unique<ScriptQueueAdmin>(tempFolder);
}

bool PrinterCreationAvailable() {
    // Offered when the version the system reports to this program has a major
    // number from 5 to 999 and a minor one from 1 to 99 (Windows 8 and later
    // tell a program without a compatibility manifest that they are 6.2).
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (!GetVersionExW(&version)) return false;
#pragma GCC diagnostic pop
    return version.dwMajorVersion >= 5 && version.dwMajorVersion <= 999 && version.dwMinorVersion >= 1 &&
           version.dwMinorVersion <= 99;
}

}  // namespace qv
