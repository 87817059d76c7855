#pragma once
// Included by tests that open sockets: as root, the test process moves into
// a network namespace of its own whose only interface is loopback, so that
// nothing these tests send can reach another host even if the code under
// test went wrong. Without root they run as they are (they use loopback only).
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace qv::testing_support {

class OwnNetwork : public ::testing::Environment {
public:
    void SetUp() override {
        if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return;
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        if (ioctl(fd, SIOCGIFFLAGS, &ifr) == 0) {
            ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
            ioctl(fd, SIOCSIFFLAGS, &ifr);
        }
        close(fd);
    }
};

inline ::testing::Environment* const kOwnNetwork = ::testing::AddGlobalTestEnvironment(new OwnNetwork);

}  // namespace qv::testing_support
