// The interface part of -u ADDR%IFACE[:PORT], and which interfaces reach an address.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "ifaces.h"

namespace {

// One row of the table below: `given` is the text passed in, `address` the string SplitInterface
// must return, and `iface` what its out parameter must hold afterwards.
struct SplitCase {
    const char *given, *address, *iface;
};

TEST(SplitInterface, TakesTheZoneOutAndKeepsThePort)
{
    for (const SplitCase &c : {SplitCase{"10.77.0.1", "10.77.0.1", ""},
                               SplitCase{"10.77.0.1:9400", "10.77.0.1:9400", ""},
                               SplitCase{"10.77.0.1%usb1", "10.77.0.1", "usb1"},
                               SplitCase{"10.77.0.1%usb1:9400", "10.77.0.1:9400", "usb1"},
                               SplitCase{"10.77.0.1%enx0a1b2c3d4e5f", "10.77.0.1", "enx0a1b2c3d4e5f"},
                               SplitCase{"10.77.0.1%", "10.77.0.1", ""}}) {
        std::string iface = "stale";
        EXPECT_EQ(c.address, vou::SplitInterface(c.given, iface)) << c.given;
        EXPECT_EQ(c.iface, iface) << c.given;
    }
}

TEST(InterfacesReaching, LoopbackReachesItsNetworkOnly)
{
    in_addr local{}, other{};
    inet_pton(AF_INET, "127.0.0.9", &local);
    inet_pton(AF_INET, "203.0.113.7", &other);  // documentation network
    const auto via = vou::InterfacesReaching(local);
    EXPECT_NE(via.end(), std::find(via.begin(), via.end(), "lo"));
    const auto none = vou::InterfacesReaching(other);
    EXPECT_EQ(none.end(), std::find(none.begin(), none.end(), "lo"));
}

TEST(BindToInterface, RefusesAnInterfaceThatIsNotThere)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    std::string error;
    EXPECT_FALSE(vou::BindToInterface(fd, "nosuchif9", error));
    EXPECT_NE(std::string::npos, error.find("nosuchif9: no such network interface")) << error;
    // Forty characters exceed what Linux allows for an interface name (15 and a terminating zero),
    // so this must fail too.
    EXPECT_FALSE(vou::BindToInterface(fd, std::string(40, 'x'), error));
    close(fd);
}

}  // namespace
