// The USB network link of the board services in a network namespace of the
// test's own: "usb0" and "eth1" are tun devices made here (the test holds
// their descriptors and plays the hosts on both networks by writing and
// reading raw IPv4 packets), so nothing reaches any network of the machine.
// Also the stock version handler against a version file in the sandbox.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "board_internal.h"
#include "libcommon.h"
#include "sandbox.h"

#include "test_bytes.h"
#include "test_frames.h"

namespace {

using testbytes::Bytes;

constexpr uint16_t kPort = 9310;
const char kUsbAddr[] = "10.77.0.1";
const char kUsbHost[] = "10.77.0.2";
const char kEthAddr[] = "10.88.0.1";
const char kEthHost[] = "10.88.0.2";

ino_t NetNamespace()
{
    struct stat st{};
    return stat("/proc/self/ns/net", &st) == 0 ? st.st_ino : 0;
}

// Moves this process into a new network namespace; false if it is not one.
bool EnterOwnNetNamespace()
{
    const ino_t before = NetNamespace();
    if (before == 0 || unshare(CLONE_NEWNET) != 0) {
        return false;
    }
    const ino_t after = NetNamespace();
    return after != 0 && after != before;
}

int MakeTun(const char *name)
{
    if (!sbx::Exists("/dev/net/tun")) {
        mkdir("/dev/net", 0755);
        if (mknod("/dev/net/tun", S_IFCHR | 0600, makedev(10, 200)) != 0) {
            return -1;
        }
    }
    const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    struct ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool Sh(const std::string &cmd)
{
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

uint16_t Checksum(const uint8_t *p, size_t n)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) {
        sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    }
    if (n % 2 != 0) {
        sum += static_cast<uint32_t>(p[n - 1] << 8);
    }
    while (sum >> 16 != 0) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum);
}

// An IPv4 UDP packet (no UDP checksum, allowed over IPv4).
Bytes UdpPacket(const char *src, uint16_t sport, const char *dst, uint16_t dport, const Bytes &data)
{
    Bytes p(28 + data.size(), 0);
    const auto total = static_cast<uint16_t>(p.size());
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(total >> 8);
    p[3] = static_cast<uint8_t>(total);
    p[6] = 0x40;  // don't fragment
    p[8] = 64;
    p[9] = 17;
    inet_pton(AF_INET, src, p.data() + 12);
    inet_pton(AF_INET, dst, p.data() + 16);
    const uint16_t sum = Checksum(p.data(), 20);
    p[10] = static_cast<uint8_t>(sum >> 8);
    p[11] = static_cast<uint8_t>(sum);
    p[20] = static_cast<uint8_t>(sport >> 8);
    p[21] = static_cast<uint8_t>(sport);
    p[22] = static_cast<uint8_t>(dport >> 8);
    p[23] = static_cast<uint8_t>(dport);
    const auto udpLen = static_cast<uint16_t>(8 + data.size());
    p[24] = static_cast<uint8_t>(udpLen >> 8);
    p[25] = static_cast<uint8_t>(udpLen);
    std::memcpy(p.data() + 28, data.data(), data.size());
    return p;
}

struct Seen {
    enum Kind { kNothing, kUdp, kPortUnreachable } kind = kNothing;
    std::string from;
    uint16_t sport = 0;
    Bytes data;
};

// Reads packets the unit sends out of a tun device until a UDP datagram or
// an ICMP port-unreachable shows up (other traffic, IPv6 chatter say, is
// passed over), or up to timeoutMs.
Seen Await(int tunFd, int timeoutMs = 5000)
{
    Seen seen;
    for (int waited = 0; waited < timeoutMs; waited += 50) {
        struct pollfd pfd = {tunFd, POLLIN, 0};
        if (poll(&pfd, 1, 50) <= 0) {
            continue;
        }
        uint8_t buf[2048];
        const ssize_t n = read(tunFd, buf, sizeof buf);
        if (n < 28 || (buf[0] >> 4) != 4) {
            continue;
        }
        const size_t ihl = (buf[0] & 0x0Fu) * 4u;
        char from[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, buf + 12, from, sizeof from);
        seen.from = from;
        if (buf[9] == 17 && static_cast<size_t>(n) >= ihl + 8) {
            seen.kind = Seen::kUdp;
            seen.sport = static_cast<uint16_t>(buf[ihl] << 8 | buf[ihl + 1]);
            seen.data.assign(buf + ihl + 8, buf + n);
            return seen;
        }
        if (buf[9] == 1 && buf[ihl] == 3 && buf[ihl + 1] == 3) {
            seen.kind = Seen::kPortUnreachable;
            return seen;
        }
    }
    seen.kind = Seen::kNothing;
    return seen;
}

Bytes Frame(uint8_t sender, uint8_t receiver, uint16_t seq, uint8_t ack, uint8_t set, uint8_t id,
            const Bytes &payload)
{
    return testframes::BuildFrame({sender, receiver, 2, set, id, ack, seq}, payload);
}

// The version reply, written out byte by byte: status 00, then the record: 0,
// "DE01" in 16 bytes, hardware id 0x02010000, the version (d, c, b, a),
// FF 03 00 00, 01.
Bytes VersionReplyPayload(const Bytes &version)
{
    Bytes want = {0x00, 0x00, 'D', 'E', '0', '1', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x01, 0x02};
    want.insert(want.end(), version.begin(), version.end());
    want.insert(want.end(), {0xFF, 0x03, 0x00, 0x00, 0x01});
    return want;
}

// The product reply: status 00, "VOU-DM810X" and "DE01" in 16 bytes each,
// hardware id 0x02010000, the version (d, c, b, a).
Bytes ProductReplyPayload(const Bytes &version)
{
    Bytes want = {0x00, 'V', 'O', 'U', '-', 'D', 'M', '8', '1', '0', 'X', 0, 0, 0, 0, 0, 0,
                  'D',  'E', '0', '1', 0,   0,   0,   0,   0,   0,   0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x01, 0x02};
    want.insert(want.end(), version.begin(), version.end());
    return want;
}

// Calls a stock handler as the engine does, for a frame to this unit.
Bytes CallStock(int (*handler)(ProCmdContext *), uint8_t cmdId)
{
    uint8_t frame[13] = {0x55, 0x0D, 0x04, 0, 0x21, 13, 0, 0, 0, 0x00, cmdId, 0, 0};
    uint8_t reply[1010];
    ProCmdContext ctx{};
    ctx.pucFrame = frame;
    ctx.pucData = frame + 11;
    ctx.pucReplyBuf = reply;
    ctx.ulReplyBufSize = sizeof reply;
    if (handler(&ctx) != 0) {
        return {};
    }
    return Bytes(reply, reply + ctx.ulReplyLen);
}

// The stock handlers against fixture version files (literal bytes expected,
// not what the library's own functions make of the file).
TEST(StockHandlers, VersionAndProductRepliesFromTheVersionFile)
{
    struct Case {
        const char *file;  // null: no version file
        Bytes version;
    };
    const Case cases[] = {
        {"1.2.3.4\n", {0x04, 0x03, 0x02, 0x01}},
        {"10.20.300.7\nsecond line\n", {0x07, 0x2C, 0x14, 0x0A}},  // each number cut to 8 bits
        {nullptr, {0x00, 0x00, 0x00, 0x00}},
        {"not a version\n", {0x00, 0x00, 0x00, 0x00}},
    };
    const char *path = "/opt/dvr_rdk/ti810x/etc/version";
    for (const auto &c : cases) {
        unlink(path);
        if (c.file != nullptr) {
            sbx::PutFile(path, c.file);
        }
        const std::string what = c.file != nullptr ? c.file : "(no file)";
        EXPECT_EQ(VersionReplyPayload(c.version), CallStock(Common_Get_Version, 0x01)) << what;
        EXPECT_EQ(ProductReplyPayload(c.version), CallStock(Common_Get_Product_Info, 0xFF)) << what;
    }
    unlink(path);
}

// The engine on the link, answering with the stock handlers, on a thread.
struct Service {
    Service()
    {
        EXPECT_EQ(0, Pro_Init(&state, 0, UsbNet_Command_Recv, UsbNet_Command_Send, 0, 1024, 1024, 0, Dispatch));
        thread = std::thread([this] {
            while (!stop.load()) {
                Pro_CheckRec(&state);
            }
        });
    }
    ~Service()
    {
        stop.store(true);
        thread.join();
        board_detail::Pro_Release(&state);
    }
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;
    static int Dispatch(ProCmdContext *ctx)
    {
        if (ctx->pucFrame[9] == 0x00 && ctx->pucFrame[10] == 0x01) {
            return Common_Get_Version(ctx);
        }
        if (ctx->pucFrame[9] == 0x00 && ctx->pucFrame[10] == 0xFF) {
            return Common_Get_Product_Info(ctx);
        }
        return -3;
    }
    ProState state{};
    std::atomic<bool> stop{false};
    std::thread thread;
};

class UsbNetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(EnterOwnNetNamespace()) << "no network namespace of our own: not going on";
        ASSERT_TRUE(Sh("ip link set lo up"));
    }
    void TearDown() override
    {
        for (int fd : {usb0_, eth1_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    void MakeLinks(bool usbAddress = true)
    {
        usb0_ = MakeTun("usb0");
        eth1_ = MakeTun("eth1");
        ASSERT_GE(usb0_, 0);
        ASSERT_GE(eth1_, 0);
        if (usbAddress) {
            ASSERT_TRUE(Sh(std::string("ip addr add ") + kUsbAddr + "/24 dev usb0"));
        }
        ASSERT_TRUE(Sh(std::string("ip addr add ") + kEthAddr + "/24 dev eth1"));
        ASSERT_TRUE(Sh("ip link set usb0 up"));
        ASSERT_TRUE(Sh("ip link set eth1 up"));
    }
    void Inject(int tun, const char *src, const char *dst, const Bytes &data)
    {
        const Bytes p = UdpPacket(src, 40000, dst, kPort, data);
        ASSERT_EQ(static_cast<ssize_t>(p.size()), write(tun, p.data(), p.size()));
    }
    int usb0_ = -1;
    int eth1_ = -1;
};

// Each TEST runs in a process of its own (ctest), so the link's state starts
// unbound in each.
TEST_F(UsbNetTest, AnswersOnUsb0Only)
{
    sbx::PutFile("/opt/dvr_rdk/ti810x/etc/version", "1.2.3.4\n");
    MakeLinks();
    ASSERT_EQ(0, UsbNet_Init());
    EXPECT_NE(0, UsbNet_Is_Valid());
    EXPECT_EQ(0, UsbNet_Init());  // already bound
    const Bytes early = Frame(13, 0x21, 1, 1, 0, 1, {});
    EXPECT_EQ(-1, UsbNet_Command_Send(early.data(), static_cast<int>(early.size())));  // nobody to answer yet

    Service service;
    // The other network's address: nothing listens there.
    Inject(eth1_, kEthHost, kEthAddr, Frame(0x21, 13, 1, 0, 0, 0x01, {}));
    EXPECT_EQ(Seen::kPortUnreachable, Await(eth1_).kind);
    // usb0's address, but arriving from the other network: not taken either.
    Inject(eth1_, kEthHost, kUsbAddr, Frame(0x21, 13, 2, 0, 0, 0x01, {}));
    EXPECT_EQ(Seen::kPortUnreachable, Await(eth1_).kind);
    // usb0's address from the host on usb0: the reply, from port 9310.
    Inject(usb0_, kUsbHost, kUsbAddr, Frame(0x21, 13, 3, 0, 0, 0x01, {}));
    const Seen reply = Await(usb0_);
    ASSERT_EQ(Seen::kUdp, reply.kind);
    EXPECT_EQ(kUsbAddr, reply.from);
    EXPECT_EQ(kPort, reply.sport);
    const Bytes want = Frame(13, 0x21, 3, 1, 0x00, 0x01, VersionReplyPayload({0x04, 0x03, 0x02, 0x01}));
    EXPECT_EQ(want, reply.data);
    ASSERT_EQ(44u, reply.data.size());
    EXPECT_EQ((Bytes{0x04, 0x03, 0x02, 0x01}), Bytes(reply.data.begin() + 33, reply.data.begin() + 37));
}

// Replies go to the sender of the last datagram; two frames in one datagram
// get two replies; an unknown command gets none.
TEST_F(UsbNetTest, RepliesGoToTheLastSender)
{
    MakeLinks();
    ASSERT_TRUE(Sh("ip addr add 10.77.0.3/24 dev usb0"));
    ASSERT_EQ(0, UsbNet_Init());
    Service service;
    const Bytes product = Frame(0x21, 13, 7, 0, 0, 0xFF, {});
    const Bytes unknown = Frame(0x21, 13, 8, 0, 0, 0x55, {});
    const Bytes version = Frame(0x21, 13, 9, 0, 0, 0x01, {});
    Bytes both = unknown;
    both.insert(both.end(), product.begin(), product.end());
    both.insert(both.end(), version.begin(), version.end());
    Inject(usb0_, "10.77.0.9", kUsbAddr, both);
    Seen first = Await(usb0_);
    ASSERT_EQ(Seen::kUdp, first.kind);
    EXPECT_EQ(7, first.data[6]);
    EXPECT_EQ(0xFF, first.data[10]);
    Seen second = Await(usb0_);
    ASSERT_EQ(Seen::kUdp, second.kind);
    EXPECT_EQ(9, second.data[6]);
    // A second host on the same link gets its own answer.
    Inject(usb0_, "10.77.0.20", kUsbAddr, Frame(0x21, 13, 10, 0, 0, 0x01, {}));
    uint8_t buf[2048];
    ssize_t n = 0;
    for (int i = 0; i < 100 && n <= 0; ++i) {
        struct pollfd pfd = {usb0_, POLLIN, 0};
        if (poll(&pfd, 1, 50) > 0) {
            n = read(usb0_, buf, sizeof buf);
            if (n > 0 && ((buf[0] >> 4) != 4 || buf[9] != 17)) {
                n = 0;
            }
        }
    }
    ASSERT_GT(n, 28);
    char to[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, buf + 16, to, sizeof to);
    EXPECT_STREQ("10.77.0.20", to);
    EXPECT_EQ(10, buf[28 + 6]);
}

TEST_F(UsbNetTest, NoUsb0OrNoAddressLeavesTheLinkUnusable)
{
    uint8_t buf[64];
    EXPECT_EQ(-1, UsbNet_Init());  // no usb0 at all
    EXPECT_EQ(0, UsbNet_Is_Valid());
    EXPECT_EQ(-1, UsbNet_Command_Recv(buf, sizeof buf));
    EXPECT_EQ(-1, UsbNet_Command_Send(buf, 13));
    MakeLinks(false);  // usb0 without an IPv4 address
    EXPECT_EQ(-1, UsbNet_Init());
    EXPECT_EQ(0, UsbNet_Is_Valid());
    ASSERT_TRUE(Sh(std::string("ip addr add ") + kUsbAddr + "/24 dev usb0"));
    EXPECT_EQ(0, UsbNet_Init());
    EXPECT_NE(0, UsbNet_Is_Valid());
}

// The receive function waits for a datagram instead of spinning: a handful
// of calls span a datagram that comes a while later, and it is taken whole.
// With nothing coming it gives up (-1) instead of holding the channel's
// thread for ever.
TEST_F(UsbNetTest, RecvWaitsForADatagramAndGivesUpWithoutOne)
{
    MakeLinks();
    ASSERT_EQ(0, UsbNet_Init());
    auto quiet = std::make_shared<std::promise<int>>();
    std::future<int> quietResult = quiet->get_future();
    std::thread([quiet] {
        uint8_t buf[1024];
        quiet->set_value(UsbNet_Command_Recv(buf, sizeof buf));
    }).detach();
    ASSERT_EQ(std::future_status::ready, quietResult.wait_for(std::chrono::seconds(10)))
        << "UsbNet_Command_Recv still waits with nothing on the link";
    EXPECT_EQ(-1, quietResult.get());

    const Bytes request = Frame(0x21, 13, 5, 0, 0, 0x01, {});
    std::atomic<int> calls{0}, got{0};
    std::thread receiver([&] {
        uint8_t buf[1024];
        int n = -1;
        for (; n < 0 && calls.load() < 100000; ++calls) {
            n = UsbNet_Command_Recv(buf, sizeof buf);
        }
        got.store(n);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Inject(usb0_, kUsbHost, kUsbAddr, request);
    receiver.join();
    EXPECT_EQ(static_cast<int>(request.size()), got.load());
    // 300 ms of waits of 100 ms: a few calls; a receive that does not wait
    // makes thousands.
    EXPECT_LT(calls.load(), 50);
}

TEST_F(UsbNetTest, SocketIsCloseOnExec)
{
    MakeLinks();
    ASSERT_EQ(0, UsbNet_Init());
    int sockets = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        char link[64], target[128];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = readlink(link, target, sizeof target - 1);
        if (n <= 0) {
            continue;
        }
        target[n] = '\0';
        if (std::strncmp(target, "socket:", 7) == 0) {
            ++sockets;
            EXPECT_NE(0, fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
        }
    }
    EXPECT_EQ(1, sockets);
}

}  // namespace
