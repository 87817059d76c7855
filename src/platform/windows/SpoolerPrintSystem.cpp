/*
 * Answers printer questions from the Windows spooler and registry and keeps the printer chosen for
 * this program. PrintersForPort finds printers whose Standard TCP/IP port sends to a given port
 * number on this machine, reading each port's settings under kTcpipPorts. CurrentPrinter falls
 * back to the system default until SetCurrentPrinter sets a choice; mutex_ guards that choice.
 */
#include "platform/SpoolerPrintSystem.h"

#include <windows.h>
#include <winspool.h>

#include "platform/windows/WinPrinters.h"
#include "platform/windows/WinText.h"
#include "support/TextHelpers.h"

namespace qv {
namespace {

// Where the Standard TCP/IP port monitor keeps each port's address.
constexpr const wchar_t* kTcpipPorts =
    L"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Standard TCP/IP Port\\Ports\\";

// Closes the registry key on scope exit; h stays null when the open fails.
struct Key {
    HKEY h = nullptr;
    ~Key() {
        if (h) RegCloseKey(h);
    }
};

std::string StringValue(HKEY key, const wchar_t* name) {
    wchar_t buffer[512] = {};
    // One wchar_t is held back and the buffer starts zeroed, so the value always ends in a
    // terminator. Longer values fail the query and give an empty string.
    DWORD size = sizeof buffer - sizeof(wchar_t);
    DWORD type = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return {};
    return win32::Narrow(buffer);
}

// True when the Standard TCP/IP port of that name sends to this machine's port number.
bool PortSendsTo(const std::string& portName, int port) {
    Key key;
    const std::wstring path = kTcpipPorts + win32::Widen(portName);
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key.h) != ERROR_SUCCESS) return false;
    DWORD number = 0, size = sizeof number, type = 0;
    if (RegQueryValueExW(key.h, L"PortNumber", nullptr, &type, reinterpret_cast<BYTE*>(&number), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD || static_cast<int>(number) != port)
        return false;
    // HostName is matched ignoring case; IPAddress is used only when HostName is empty or missing.
    std::string host = LowerCase(StringValue(key.h, L"HostName"));
    if (host.empty()) host = StringValue(key.h, L"IPAddress");
    return host == "127.0.0.1" || host == "localhost";
}

}  // namespace

std::vector<std::string> SpoolerPrintSystem::InstalledPrinters() { return win32::PrinterNames(); }

std::vector<std::string> SpoolerPrintSystem::PrintersForPort(int port) {
    std::vector<std::string> names;
    for (const win32::InstalledPrinter& p : win32::EnumeratePrinters()) {
        // A printer may be pooled over several ports, named with commas between.
        for (const std::string& portName : SplitLines(ReplaceText(p.port, ",", "\n"))) {
            if (PortSendsTo(Trim(portName), port)) {
                names.push_back(p.name);
                break;
            }
        }
    }
    return names;
}

std::string SpoolerPrintSystem::DefaultPrinter() {
    DWORD size = 0;
    // This first call only asks for the size, in characters including the terminator; 0 means
    // there is no default printer.
    GetDefaultPrinterW(nullptr, &size);
    if (size == 0) return {};
    std::wstring name(size, L'\0');
    if (!GetDefaultPrinterW(name.data(), &size)) return {};
    return win32::Narrow(name.c_str());
}

std::string SpoolerPrintSystem::CurrentPrinter() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The lock is released before DefaultPrinter, so the spooler call does not run under
        // mutex_.
        if (!current_.empty()) return current_;
    }
    return DefaultPrinter();
}

void SpoolerPrintSystem::SetCurrentPrinter(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    current_ = name;
}

// Always returns a message beginning "ERROR:"; nothing is sent to the printer.
std::string SpoolerPrintSystem::PrintDocument(const std::string& printer, const std::string& title,
                                              const std::string& pdf) {
    return "ERROR: the letter for \"" + printer +
           "\" is a PDF document, and this Windows build has no PDF renderer to print it with";
}

}  // namespace qv
