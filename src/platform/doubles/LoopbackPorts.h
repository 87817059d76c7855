#pragma once
// Loopback ports for tests: one free right now, or one held busy by a
// listening socket for as long as the object lives.
#include "platform/Network.h"

namespace qv {

int FreeLoopbackPort();

// A TCP socket on 127.0.0.1 bound to a port the system chose, not yet
// listening; its port in *port. The caller closes it.
NativeSocket BindAnyLoopbackPort(int* port);

class BusyLoopbackPort {
public:
    BusyLoopbackPort();
    ~BusyLoopbackPort();
    BusyLoopbackPort(const BusyLoopbackPort&) = delete;
    BusyLoopbackPort& operator=(const BusyLoopbackPort&) = delete;

    int port = 0;

private:
    TcpListener listener_;
};

}  // namespace qv
