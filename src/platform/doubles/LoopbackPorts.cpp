/*
 * Tests get loopback ports by binding a listener to port 0, so the system picks one, and then
 * reading the chosen port back.
 */
#include "platform/doubles/LoopbackPorts.h"

#include "platform/Network.h"

namespace qv {

NativeSocket BindAnyLoopbackPort(int* port) {
    TcpListener bound;
    bound.Bind(TcpListener::Interfaces::Loopback, 0);
    *port = bound.Port();
    return bound.Release();
}

int FreeLoopbackPort() {
    TcpListener bound;
    bound.Bind(TcpListener::Interfaces::Loopback, 0);
    return bound.Port();
}

BusyLoopbackPort::BusyLoopbackPort() {
    listener_.Bind(TcpListener::Interfaces::Loopback, 0);
    listener_.Listen(1);
    port = listener_.Port();
}

BusyLoopbackPort::~BusyLoopbackPort() = default;

}  // namespace qv
