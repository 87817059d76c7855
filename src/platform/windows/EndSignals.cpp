#include "platform/EndSignals.h"

// Without the rarely used parts, whose macros (ReplaceText and the like) clash with our names.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <csignal>

namespace qv {
namespace {

// Windows' C runtime numbers Ctrl+Break 21; <csignal> names it only there.
constexpr int kSigBreak = 21;
// The system ends the process about 5 s after a close, logoff or shutdown
// event in any case; holding the handler lets the main loop shut down first.
constexpr DWORD kShutdownHoldMs = 10000;

HANDLE gEndEvent = nullptr;
std::atomic<int> gEndSignal{0};

BOOL WINAPI OnConsoleEvent(DWORD type) {
    int sig = SIGTERM;
    if (type == CTRL_C_EVENT) sig = SIGINT;
    else if (type == CTRL_BREAK_EVENT) sig = kSigBreak;
    gEndSignal.store(sig);
    SetEvent(gEndEvent);
    // Returning from these three ends the process at once.
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) Sleep(kShutdownHoldMs);
    return TRUE;
}

}  // namespace

void HoldEndRequests() {
    if (gEndEvent) return;
    gEndEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (gEndEvent) SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

int WaitForEndRequest(int timeoutMs) {
    if (!gEndEvent) {
        Sleep(static_cast<DWORD>(timeoutMs));
        return 0;
    }
    if (WaitForSingleObject(gEndEvent, static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0) return 0;
    return gEndSignal.exchange(0);
}

}  // namespace qv
