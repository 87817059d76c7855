/*
 * Lists the spooler's local printers and printer connections with their port names at info level
 * 2. It asks once for the needed size and once for the data. PrinterNames keeps only the names.
 */
#include "platform/windows/WinPrinters.h"

#include <windows.h>
#include <winspool.h>

#include "platform/windows/WinText.h"

namespace qv::win32 {

std::vector<InstalledPrinter> EnumeratePrinters() {
    const DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
    DWORD needed = 0, count = 0;
    EnumPrintersW(flags, nullptr, 2, nullptr, 0, &needed, &count);
    std::vector<InstalledPrinter> printers;
    if (needed == 0) return printers;
    // PRINTER_INFO_2 holds pointers: the buffer must be aligned for them.
    std::vector<unsigned long long> buffer((needed + sizeof(unsigned long long) - 1) / sizeof(unsigned long long));
    auto* bytes = reinterpret_cast<BYTE*>(buffer.data());
    // A failure here gives an empty list.
    if (!EnumPrintersW(flags, nullptr, 2, bytes, needed, &needed, &count)) return printers;
    const auto* info = reinterpret_cast<const PRINTER_INFO_2W*>(bytes);
    for (DWORD i = 0; i < count; ++i) printers.push_back({Narrow(info[i].pPrinterName), Narrow(info[i].pPortName)});
    return printers;
}

std::vector<std::string> PrinterNames() {
    std::vector<std::string> names;
    for (const InstalledPrinter& p : EnumeratePrinters()) names.push_back(p.name);
    return names;
}

}  // namespace qv::win32
