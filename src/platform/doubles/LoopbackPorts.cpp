#include "platform/doubles/LoopbackPorts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qv {
int BindAnyLoopbackPort(int* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

int FreeLoopbackPort() {
    int port = 0;
    close(BindAnyLoopbackPort(&port));
    return port;
}

BusyLoopbackPort::BusyLoopbackPort() {
    fd_ = BindAnyLoopbackPort(&port);
    listen(fd_, 1);
}

BusyLoopbackPort::~BusyLoopbackPort() {
    if (fd_ >= 0) close(fd_);
}

}  // namespace qv
