#pragma once
// The Linux end signals as a set, for a front end that watches them on a
// signalfd instead of waiting in WaitForEndRequest.
#include <signal.h>

namespace qv {

// SIGINT, SIGTERM and SIGHUP.
sigset_t EndSignalSet();

}  // namespace qv
