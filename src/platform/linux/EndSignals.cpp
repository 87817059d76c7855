/*
 * Treats SIGINT, SIGTERM and SIGHUP as requests to end, collected by polling rather than by a
 * handler. HoldEndRequests blocks them so they stay pending, and WaitForEndRequest picks up one.
 */
#include "platform/EndSignals.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include "platform/linux/EndSignalSet.h"

namespace qv {

sigset_t EndSignalSet() {
    sigset_t endSignals;
    sigemptyset(&endSignals);
    sigaddset(&endSignals, SIGINT);
    sigaddset(&endSignals, SIGTERM);
    sigaddset(&endSignals, SIGHUP);
    return endSignals;
}

void HoldEndRequests() {
    const sigset_t endSignals = EndSignalSet();
    pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);
    // A write to a closed pipe or socket then fails with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
}

int WaitForEndRequest(int timeoutMs) {
    const sigset_t endSignals = EndSignalSet();
    // Example: 2500 ms becomes 2 s and 500000000 ns.
    timespec wait{timeoutMs / 1000, static_cast<long>(timeoutMs % 1000) * 1000000L};
    const int sig = sigtimedwait(&endSignals, nullptr, &wait);
    // A timeout or an interruption returns 0.
    return sig > 0 ? sig : 0;
}

}  // namespace qv
