// Several units on one workstation: simulated boards side by side
// (sim/boards.h), each with its own update service, pty and namespaces,
// against the host tool.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <memory>
#include <string>
#include <vector>

#include "boards.h"
#include "sandbox.h"
#include "simlink.h"

namespace {

const std::string kScript = "#!/bin/sh\necho finished > /mnt/userdata/mark\n";

std::string Archive(const std::string &image, const std::string &path)
{
    return sim::MakeArchive({{"uImage_DM810X_TI_EVM", image}, {"upgradefinish", kScript}}, path);
}

sbx::Result Tool(std::vector<std::string> args, int timeoutMs = 120000)
{
    args.insert(args.begin(), sbx::Program("vou-update"));
    return sbx::Run(args, {}, timeoutMs);
}

std::vector<std::string> Lines(const std::string &text, const std::string &with = "")
{
    std::vector<std::string> lines;
    for (size_t at = 0, nl; at < text.size(); at = nl + 1) {
        nl = text.find('\n', at);
        nl = nl == std::string::npos ? text.size() : nl;
        if (text.compare(at, nl - at, "") != 0 && text.substr(at, nl - at).find(with) != std::string::npos) {
            lines.push_back(text.substr(at, nl - at));
        }
    }
    return lines;
}

// Every unit answers at 10.77.0.1 on its own link; the host has two links to
// that address, and only ADDR%IFACE says which unit is meant.
TEST(UnitsOnTheNetwork, SameAddressBehindTwoInterfacesEachGetsItsOwnArchive)
{
    ASSERT_EQ("", sbx::EnterNetNamespace());
    sim::Board a(0, {.faults = {}, .unitEnv = {}, .hostInterface = "unita"});
    sim::Board b(1, {.faults = {}, .unitEnv = {}, .hostInterface = "unitb"});
    const std::string imageA = sim::UImage(sim::Filler(50000, 11)), imageB = sim::UImage(sim::Filler(50000, 22));
    ASSERT_FALSE(Archive(imageA, "/opt/tmp/a.tar.gz").empty());
    ASSERT_FALSE(Archive(imageB, "/opt/tmp/b.tar.gz").empty());

    const sbx::Result which = Tool({"-u", "10.77.0.1", "-r", "0", "-t", "200", "state"});
    EXPECT_EQ(1, which.status) << which.out << which.err;
    EXPECT_NE(std::string::npos, which.err.find("2 interfaces (unita, unitb)")) << which.err;
    EXPECT_NE(std::string::npos, which.err.find("-u 10.77.0.1%unita")) << which.err;

    const sbx::Result toB = Tool({"-u", "10.77.0.1%unitb", "push", "/opt/tmp/b.tar.gz"});
    EXPECT_EQ(0, toB.status) << toB.out << toB.err;
    const sbx::Result toA = Tool({"-u", "10.77.0.1%unita:9310", "push", "/opt/tmp/a.tar.gz"});
    EXPECT_EQ(0, toA.status) << toA.out << toA.err;
    EXPECT_TRUE(a.NandHolds(imageA)) << a.Output();
    EXPECT_TRUE(b.NandHolds(imageB)) << b.Output();
    EXPECT_EQ("finished\n", sbx::ReadFile(a.Path("/mnt/userdata/mark")));
    EXPECT_EQ("finished\n", sbx::ReadFile(b.Path("/mnt/userdata/mark")));

    const sbx::Result list = Tool({"list", "10.77.0.1%unitb", "10.77.0.1%unita"});
    EXPECT_EQ(0, list.status) << list.out << list.err;
    EXPECT_EQ(2u, Lines(list.out, "  unit: hardware ").size()) << list.out;
    EXPECT_EQ(1u, Lines(list.out, "-u 10.77.0.1%unitb").size()) << list.out;

    // Tying the socket to an interface takes no privilege on the workstation.
    const sbx::Result nobody = sbx::Run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                         "--inh-caps=-all", "--bounding-set=-all", sbx::Program("vou-update"), "-u",
                                         "10.77.0.1%unitb", "version"});
    EXPECT_EQ(0, nobody.status) << nobody.out << nobody.err;
    const sbx::Result missing = Tool({"-u", "10.77.0.1%unitc", "version"});
    EXPECT_EQ(3, missing.status) << missing.err;
    EXPECT_NE(std::string::npos, missing.err.find("unitc: no such network interface")) << missing.err;
}

// The workstation's end of a unit's network link removed while a push waits
// for the unit (its USB device unplugged: the interface is destroyed): the
// tool ends at once with exit 3 and says the link went away, bound to the
// interface by %IFACE or not. Time-outs of ten minutes show a tool that waits
// them out instead (the run is ended long before, with the kill's status).
struct NetPullCase {
    const char *name;
    const char *link;
    size_t heldBeforePull;  // bytes of the archive on the unit, 0: all of it
    bool duringInstall;     // pulled while the finishing script runs (it waits for the pull)
    const char *says;
};

// A finishing script that says it runs, then waits for the test's word.
const std::string kWaitingScript = "#!/bin/sh\ntouch /mnt/userdata/installing\n"
                                   "i=0; while [ ! -e /mnt/userdata/go ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
                                   "echo finished > /mnt/userdata/mark\n";

class NetPullTest : public ::testing::TestWithParam<NetPullCase> {};

TEST_P(NetPullTest, EndsAtOnceSayingTheLinkWentAway)
{
    const NetPullCase &c = GetParam();
    ASSERT_EQ("", sbx::EnterNetNamespace());
    sim::Board board(0, {.faults = {}, .unitEnv = {}, .hostInterface = "unitnet"});
    const std::string image = sim::UImage(sim::Filler(1500000, 44));
    // With the whole archive on the unit the install may start before the
    // pull lands, and in the sandbox it would end first: the script waits.
    const bool scriptWaits = c.duringInstall || c.heldBeforePull == 0;
    const std::string archive = sim::MakeArchive(
        {{"uImage_DM810X_TI_EVM", image}, {"upgradefinish", scriptWaits ? kWaitingScript : kScript}},
        "/opt/tmp/update.tar.gz");
    ASSERT_FALSE(archive.empty());
    const size_t pullAt = c.heldBeforePull > 0 ? c.heldBeforePull : archive.size();
    std::atomic<bool> done{false};
    std::atomic<bool> pulled{false};
    std::thread puller([&] {
        const std::string onUnit = board.Path("/mnt/userdata/tmp/usbupdate.tar.gz");
        const std::string installing = board.Path("/mnt/userdata/installing");
        while (!done) {
            struct stat st{};
            if (c.duringInstall ? sbx::Exists(installing)
                                : stat(onUnit.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) >= pullAt) {
                pulled = std::system("ip link del unitnet") == 0;
                return;
            }
            usleep(500);
        }
    });
    const sbx::Result r =
        Tool({"-u", c.link, "-t", "600000", "-f", "600000", "-r", "100", "--json", "push", "/opt/tmp/update.tar.gz"},
             60000);
    done = true;
    puller.join();
    sbx::PutFile(board.Path("/mnt/userdata/go"), "");
    ASSERT_TRUE(pulled) << r.out << r.err;
    EXPECT_EQ(3, r.status) << r.out << r.err;
    const std::vector<std::string> gone = Lines(r.err, "the unit's USB link went away (cable pulled or unit reset): ");
    ASSERT_EQ(1u, gone.size()) << r.err;
    EXPECT_NE(std::string::npos, gone[0].find("unitnet: ")) << gone[0];
    EXPECT_NE(std::string::npos, gone[0].find(c.says)) << gone[0];
    EXPECT_NE(std::string::npos, gone[0].find("push again")) << gone[0];
    EXPECT_EQ(1u, Lines(r.out, "\"exit\":3,").size()) << r.out;
    EXPECT_EQ(1u, Lines(r.out, "\"reason\":\"link-gone\"").size()) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Pulls, NetPullTest,
                         ::testing::Values(NetPullCase{"boundMidPush", "10.77.0.1%unitnet", 500000, false,
                                                       " blocks ("},
                                           NetPullCase{"unboundOnceAllIsThere", "10.77.0.1", 0, false, " blocks ("},
                                           NetPullCase{"boundDuringInstall", "10.77.0.1%unitnet", 0, true,
                                                       "the install's answer was lost"},
                                           NetPullCase{"unboundDuringInstall", "10.77.0.1", 0, true,
                                                       "the install's answer was lost"}),
                         [](const auto &p) { return std::string(p.param.name); });

// The table's row of a unit: its last line (its text comes before the table).
std::string Row(const std::string &table, const std::string &unit)
{
    std::string row;
    for (const std::string &line : Lines(table)) {
        row = line.rfind(unit + " ", 0) == 0 ? line : row;
    }
    return row;
}

// The writer moves a piece past a failing block: every block must fail.
const char kBadNand[] = "VOU_MTD_WRITE_EIO=0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,"
                        "29,30,31";

// A tty that answers whatever it is sent with a modem's words.
class ChattyTty {
public:
    explicit ChattyTty(const std::string &path) : pty_(sbx::BindPty(path))
    {
        thread_ = std::thread([this] {
            while (!stop_) {
                struct pollfd p = {pty_.master, POLLIN, 0};
                char buf[256];
                if (poll(&p, 1, 20) > 0 && read(pty_.master, buf, sizeof buf) > 0) {
                    (void)!write(pty_.master, "\r\nERROR\r\n", 9);
                }
            }
        });
    }
    ~ChattyTty()
    {
        stop_ = true;
        thread_.join();
        sbx::ClosePty(pty_);
    }

private:
    sbx::Pty pty_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// list asks every serial device that could be a unit: the live units are
// listed with how to address them, every other device with the reason.
// /sys/class/net as list sees it, for as long as it lives: `dir` laid over it.
struct SysClassNet {
    explicit SysClassNet(const std::string &dir)
    {
        bound = mount(dir.c_str(), "/sys/class/net", nullptr, MS_BIND, nullptr) == 0;
        EXPECT_TRUE(bound) << "bind " << dir << " over /sys/class/net: " << std::strerror(errno);
    }
    ~SysClassNet()
    {
        if (bound) {
            umount2("/sys/class/net", MNT_DETACH);
        }
    }
    bool bound = false;
};

TEST(UnitsList, FindsTheLiveUnitsAndNamesTheRest)
{
    // The machine's own network interfaces stay out of it (a USB network
    // adapter of this workstation would be asked too).
    ASSERT_EQ(0, std::system("rm -rf /tmp/nonet && mkdir -p /tmp/nonet"));
    const SysClassNet none("/tmp/nonet");
    sim::Board a(0), b(2);
    sbx::Pty dead = sbx::BindPty("/dev/ttyACM1");
    sbx::ClosePty(dead);
    ChattyTty modem("/dev/ttyUSB0");
    sbx::PutFile("/dev/ttyUSB1", "");
    sbx::Pty quiet = sbx::BindPty("/dev/ttyUSB2");

    const sbx::Result r = Tool({"-t", "300", "list"}, 30000);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(7u, lines.size()) << r.out;
    EXPECT_EQ(0u, lines[0].rfind("/dev/ttyACM0  unit: hardware ", 0)) << r.out;
    EXPECT_NE(std::string::npos, lines[0].find(", state 1  -d /dev/ttyACM0")) << r.out;
    EXPECT_EQ("/dev/ttyACM1  no unit: /dev/ttyACM1: Input/output error", lines[1]) << r.out;
    EXPECT_EQ(0u, lines[2].rfind("/dev/ttyACM2  unit: hardware ", 0)) << r.out;
    EXPECT_EQ(0u, lines[3].rfind("/dev/ttyUSB0  no unit: not a unit: garbled reply", 0)) << r.out;
    EXPECT_EQ(0u, lines[4].rfind("/dev/ttyUSB1  no unit: ", 0)) << r.out;
    EXPECT_NE(std::string::npos, lines[4].find("not a tty")) << r.out;
    EXPECT_EQ("/dev/ttyUSB2  no unit: silent: no answer within 300 ms", lines[5]) << r.out;
    EXPECT_EQ("2 of 6 links lead to a unit", lines[6]);

    // -q: the units' link options alone, for the next command line.
    const sbx::Result q = Tool({"-q", "-t", "300", "list"}, 30000);
    EXPECT_EQ("-d /dev/ttyACM0\n-d /dev/ttyACM2\n", q.out) << q.err;
    const sbx::Result j = Tool({"--json", "-t", "300", "list", "/dev/ttyACM2", "/dev/ttyUSB2"}, 30000);
    EXPECT_EQ(1u, Lines(j.out, "{\"event\":\"device\",\"link\":\"/dev/ttyACM2\",\"unit\":true,\"version\":\"hardware ")
                      .size()) << j.out;
    EXPECT_EQ(1u, Lines(j.out, "\"state\":1,\"address\":\"-d /dev/ttyACM2\"}").size()) << j.out;
    EXPECT_EQ(1u, Lines(j.out, "{\"event\":\"device\",\"link\":\"/dev/ttyUSB2\",\"unit\":false,\"reason\":\"silent: ")
                      .size()) << j.out;
    EXPECT_EQ(1u, Lines(j.out, "\"command\":\"list\",\"exit\":0,").size()) << j.out;

    // A control command on several units: each answer led by its unit.
    const sbx::Result state = Tool({"-d", "/dev/ttyACM0", "-d", "/dev/ttyACM2", "-d", "/dev/ttyUSB2", "-t", "300",
                                    "-r", "0", "state"}, 30000);
    EXPECT_EQ(4, state.status) << state.out << state.err;
    EXPECT_EQ(1u, Lines(state.err, "/dev/ttyACM0  device state: status 00, state 1").size()) << state.err;
    EXPECT_EQ(1u, Lines(state.err, "/dev/ttyACM2  device state: status 00, state 1").size()) << state.err;
    EXPECT_NE(std::string::npos, Row(state.out, "/dev/ttyUSB2").find("the unit does not answer")) << state.out;
    EXPECT_NE(std::string::npos, state.out.find("1 of 3 units failed: /dev/ttyUSB2 (exit 4)")) << state.out;
    sbx::ClosePty(quiet);
}

// list without links also asks behind every USB network interface, found by
// its driver. Two boards on veth pairs: the system's view of this network
// namespace (a sysfs of its own) is laid over /sys/class/net with one change,
// enx0a1b's entry given a device of the cdc_ether driver, as a USB network
// adapter has; usbplain, a veth named like a USB link (no device, as every
// veth), and a fake rndis_host entry with no interface behind it beside them.
TEST(UnitsList, FindsUnitsBehindUsbNetworkInterfacesByTheirDriver)
{
    ASSERT_EQ("", sbx::EnterNetNamespace());
    sim::Board usb(0, {.faults = {}, .unitEnv = {}, .hostInterface = "enx0a1b"});
    sim::Board plain(1, {.faults = {}, .unitEnv = {}, .hostInterface = "usbplain"});
    ASSERT_EQ(0, std::system("rm -rf /tmp/netsys /tmp/netfix && mkdir -p /tmp/netsys /tmp/netfix/drivers/cdc_ether "
                             "/tmp/netfix/drivers/rndis_host /tmp/netfix/net"));
    ASSERT_EQ(0, mount("sysfs", "/tmp/netsys", "sysfs", 0, nullptr)) << std::strerror(errno);
    struct Unmount {
        ~Unmount() { umount2("/tmp/netsys", MNT_DETACH); }
    } unmount;
    ASSERT_EQ(0, std::system("cd /tmp/netsys/class/net && for i in *; do [ $i = enx0a1b ] || "
                             "ln -s /tmp/netsys/class/net/$i /tmp/netfix/net/$i; done && "
                             "mkdir -p /tmp/netfix/net/enx0a1b/device /tmp/netfix/net/usbgone/device && "
                             "ln -s /tmp/netfix/drivers/cdc_ether /tmp/netfix/net/enx0a1b/device/driver && "
                             "ln -s /tmp/netfix/drivers/rndis_host /tmp/netfix/net/usbgone/device/driver"));
    ASSERT_TRUE(sbx::Exists("/tmp/netfix/net/usbplain/address")) << "the veth's own entry";
    const SysClassNet fixture("/tmp/netfix/net");
    ASSERT_TRUE(fixture.bound);

    const sbx::Result r = Tool({"-t", "300", "list"}, 30000);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(5u, lines.size()) << r.out;
    EXPECT_EQ(0u, lines[2].rfind("10.77.0.1%enx0a1b  unit: hardware ", 0)) << r.out;
    EXPECT_NE(std::string::npos, lines[2].find("  -u 10.77.0.1%enx0a1b")) << r.out;
    EXPECT_EQ("10.77.0.1%usbgone  no unit: usbgone: no such network interface", lines[3]) << r.out;
    EXPECT_EQ("3 of 4 links lead to a unit", lines[4]) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("usbplain")) << r.out;

    const sbx::Result q = Tool({"-q", "-t", "300", "list"}, 30000);
    EXPECT_EQ("-d /dev/ttyACM0\n-d /dev/ttyACM1\n-u 10.77.0.1%enx0a1b\n", q.out) << q.err;
}

// Four units at once: one with a bad NAND, one unplugged part-way through
// (its pty closed), two that take the archive. Each gets its own session and
// outcome; the exit code is the worst one's.
TEST(UnitsAtOnce, PushToFourReportsEachUnitAndTheWorstOutcome)
{
    sim::Board good0(0), badNand(1, {.faults = {}, .unitEnv = {kBadNand}, .hostInterface = ""});
    sim::LinkFaults pull;
    pull.killAfterBlocks = 40;
    sim::Board unplugged(2, {.faults = pull, .unitEnv = {}, .hostInterface = ""}), good3(3);
    unplugged.Cable().onKill = [&unplugged] { unplugged.Cable().Unplug(); };
    const std::string image = sim::UImage(sim::Filler(200000, 33));
    ASSERT_FALSE(Archive(image, "/opt/tmp/update.tar.gz").empty());

    const sbx::Result r = Tool({"-d", "/dev/ttyACM0", "-d", "/dev/ttyACM1", "-d", "/dev/ttyACM2", "-d",
                                "/dev/ttyACM3", "-t", "500", "-r", "1", "--json", "push", "/opt/tmp/update.tar.gz"});
    EXPECT_EQ(14, r.status) << r.out << r.err;
    EXPECT_TRUE(good0.NandHolds(image)) << good0.Output();
    EXPECT_TRUE(good3.NandHolds(image)) << good3.Output();
    EXPECT_EQ("finished\n", sbx::ReadFile(good3.Path("/mnt/userdata/mark")));
    EXPECT_FALSE(sbx::Exists(unplugged.Path("/mnt/userdata/mark")));

    // Every JSON line names its unit but the summary at the end.
    const std::vector<std::string> json = Lines(r.out);
    ASSERT_FALSE(json.empty()) << r.err;
    for (size_t i = 0; i + 1 < json.size(); ++i) {
        EXPECT_EQ(0u, json[i].rfind("{\"unit\":\"/dev/ttyACM", 0)) << json[i];
    }
    const std::vector<std::string> results = Lines(r.out, "\"event\":\"result\"");
    ASSERT_EQ(5u, results.size()) << r.out;
    for (const char *unit : {"/dev/ttyACM0", "/dev/ttyACM3"}) {
        EXPECT_EQ(1u, Lines(r.out, std::string("{\"unit\":\"") + unit + "\",\"event\":\"result\",\"command\":"
                                       "\"push\",\"exit\":0,").size()) << unit << r.out;
    }
    EXPECT_EQ(1u, Lines(r.out, "{\"unit\":\"/dev/ttyACM1\",\"event\":\"result\",\"command\":\"push\",\"exit\":14,")
                      .size()) << r.out;
    EXPECT_EQ(1u, Lines(results[4], "\"exit\":14,").size()) << results[4];
    EXPECT_EQ(1u, Lines(results[4], "\"failed\":[\"/dev/ttyACM1\",\"/dev/ttyACM2\"]").size()) << results[4];

    // The table (on standard error under --json): outcome, status byte.
    EXPECT_NE(std::string::npos, Row(r.err, "/dev/ttyACM0").find("success  ")) << r.err;
    EXPECT_NE(std::string::npos, Row(r.err, "/dev/ttyACM0").find(" 00  ")) << r.err;
    EXPECT_NE(std::string::npos, Row(r.err, "/dev/ttyACM1").find("NAND write failed")) << r.err;
    EXPECT_NE(std::string::npos, Row(r.err, "/dev/ttyACM1").find(" FD  ")) << r.err;
    EXPECT_NE(std::string::npos, Row(r.err, "/dev/ttyACM2").find(" --  ")) << r.err;
    // The unplugged one: its cable went, and the tool says so in its row,
    // its message and its result line.
    EXPECT_NE(std::string::npos, Row(r.err, "/dev/ttyACM2").find("link failure: the unit's USB link went away"))
        << r.err;
    EXPECT_EQ(1u, Lines(r.err, "/dev/ttyACM2  vou-update: the unit's USB link went away (cable pulled or unit reset): "
                               "/dev/ttyACM2: ").size()) << r.err;
    EXPECT_EQ(1u, Lines(r.out, "{\"unit\":\"/dev/ttyACM2\",\"event\":\"result\",\"command\":\"push\",\"exit\":3,")
                      .size()) << r.out;
    EXPECT_EQ(1u, Lines(r.out, "\"reason\":\"link-gone\"").size()) << r.out;
    EXPECT_NE(std::string::npos, Row(r.err, "/dev/ttyACM3").find("success  ")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("2 of 4 units failed: /dev/ttyACM1 (exit 14), /dev/ttyACM2 (exit ")) << r.err;
}

// An archive the checks refuse is refused once, before any unit's session:
// no unit sees a load start (which would create its archive file).
TEST(UnitsAtOnce, ARefusedArchiveReachesNoUnit)
{
    sim::Board a(0), b(1);
    std::string image = sim::UImage(sim::Filler(30000, 66));
    image[64 + 100] = static_cast<char>(image[64 + 100] ^ 1);
    ASSERT_FALSE(Archive(image, "/opt/tmp/update.tar.gz").empty());
    const sbx::Result r = Tool({"-d", "/dev/ttyACM0", "-d", "/dev/ttyACM1", "push", "/opt/tmp/update.tar.gz"});
    EXPECT_EQ(2, r.status) << r.out << r.err;
    EXPECT_EQ(1u, Lines(r.err, "refused, nothing sent").size()) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("damaged data (data CRC")) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("units failed")) << r.err;
    for (sim::Board *board : {&a, &b}) {
        EXPECT_FALSE(sbx::Exists(board->Path("/mnt/userdata/tmp/usbupdate.tar.gz"))) << board->Output();
    }
}

// On a terminal each unit keeps one line, redrawn in place: the cursor goes
// back up over the units' lines, the screen below is cleared and they are
// drawn again.
TEST(UnitsAtOnce, ProgressLinesAreRedrawnOnATerminal)
{
    sim::Board a(0), b(1);
    ASSERT_FALSE(Archive(sim::UImage(sim::Filler(300000, 55)), "/opt/tmp/update.tar.gz").empty());
    sbx::Result r;
    const std::string screen = sbx::Screen("/dev/ttyUSB9", [&] {
        r = sbx::Run({"/bin/sh", "-c",
                      "exec \"$0\" -d /dev/ttyACM0 -d /dev/ttyACM1 push /opt/tmp/update.tar.gz 2>/dev/ttyUSB9",
                      sbx::Program("vou-update")});
    });
    EXPECT_EQ(0, r.status) << r.out << screen;
    size_t redraws = 0;
    for (size_t at = 0; (at = screen.find("\033[2A\r\033[J", at)) != std::string::npos; ++at) {
        ++redraws;
    }
    EXPECT_GE(redraws, 3u) << screen;
    EXPECT_EQ(std::string::npos, screen.find("sent 25%")) << screen;  // no scrolled progress lines
    const std::string last = screen.substr(screen.rfind("\033[2A\r\033[J") + 8);
    EXPECT_NE(std::string::npos, last.find("/dev/ttyACM0  done: success")) << last;
    EXPECT_NE(std::string::npos, last.find("/dev/ttyACM1  done: success")) << last;
}

// SIGINT stops every push under way and still ends with the table.
TEST(UnitsAtOnce, InterruptStopsEveryPush)
{
    sim::LinkFaults paced;
    paced.bytesPerSecond = 11520;  // 115200 8N1: a push of seconds
    sim::Board a(0, {.faults = paced, .unitEnv = {}, .hostInterface = ""});
    sim::Board b(1, {.faults = paced, .unitEnv = {}, .hostInterface = ""});
    ASSERT_FALSE(Archive(sim::UImage(sim::Filler(150000, 44)), "/opt/tmp/update.tar.gz").empty());
    // (A Process keeps no standard error: the text goes to a file.)
    sbx::Process tool({"/bin/sh", "-c",
                       "exec \"$0\" -d /dev/ttyACM0 -d /dev/ttyACM1 --json push /opt/tmp/update.tar.gz 2>/tmp/units.err",
                       sbx::Program("vou-update")});
    ASSERT_TRUE(tool.WaitForOutput("{\"unit\":\"/dev/ttyACM0\",\"event\":\"progress\",\"bytes\":9", 30000))
        << tool.out();
    ASSERT_TRUE(tool.WaitForOutput("{\"unit\":\"/dev/ttyACM1\",\"event\":\"progress\",\"bytes\":9", 30000))
        << tool.out();
    tool.Signal(SIGINT);
    EXPECT_EQ(130, tool.Wait(10000)) << tool.out() << sbx::ReadFile("/tmp/units.err");
    const std::string table = sbx::ReadFile("/tmp/units.err");
    EXPECT_NE(std::string::npos, Row(table, "/dev/ttyACM0").find("ended by Interrupt")) << table;
    EXPECT_NE(std::string::npos, Row(table, "/dev/ttyACM1").find("ended by Interrupt")) << table;
    const std::vector<std::string> results = Lines(tool.out(), "\"event\":\"result\"");
    ASSERT_FALSE(results.empty()) << tool.out();
    EXPECT_EQ(1u, Lines(results.back(), "\"exit\":130,").size()) << results.back();
    EXPECT_EQ(1u, Lines(results.back(), "\"failed\":[\"/dev/ttyACM0\",\"/dev/ttyACM1\"]").size()) << results.back();
}

// Two links to one unit, its serial device and its network address: the
// unit keeps one transfer, so a load start over the other link restarts it.
// The session whose transfer was taken over stops and says so, and not that
// the push should be run again: the unit installs what the other sends. One
// tool given both links refuses to run two sessions on the unit.
TEST(UnitsOnTheNetwork, TransferTakenOverByTheUnitsOtherLinkIsToldApart)
{
    ASSERT_EQ("", sbx::EnterNetNamespace());
    sim::LinkFaults paced;
    paced.bytesPerSecond = 11520;  // the serial session: seconds long
    sim::Board board(0, {.faults = paced, .unitEnv = {}, .hostInterface = "unita"});
    const std::string big = sim::UImage(sim::Filler(150000, 71)), small = sim::UImage(sim::Filler(236, 72));  // a one-block archive
    ASSERT_FALSE(Archive(big, "/opt/tmp/big.tar.gz").empty());
    ASSERT_FALSE(Archive(small, "/opt/tmp/small.tar.gz").empty());
    sbx::Process first({"/bin/sh", "-c", "exec \"$0\" -d /dev/ttyACM0 --json push /opt/tmp/big.tar.gz 2>/tmp/first.err",
                        sbx::Program("vou-update")});
    ASSERT_TRUE(first.WaitForOutput("\"event\":\"progress\",\"bytes\":4900,", 30000)) << first.out();

    const sbx::Result second = Tool({"-u", "10.77.0.1%unita", "push", "/opt/tmp/small.tar.gz"});
    EXPECT_EQ(0, second.status) << second.out << second.err;
    EXPECT_EQ(6, first.Wait(60000)) << first.out();
    const std::string err = sbx::ReadFile("/tmp/first.err");
    EXPECT_NE(std::string::npos, err.find("the unit's transfer was restarted by another session")) << err;
    EXPECT_EQ(std::string::npos, err.find("run the push again")) << err;
    EXPECT_TRUE(board.NandHolds(small)) << board.Output();

    // The blocks the first session had on the paced line still reach the
    // unit (and are refused): the serial link answers once they are through.
    ASSERT_TRUE(sim::WaitForUnit(200, {"-d", "/dev/ttyACM0"})) << board.Output();

    // Both links in one run: the tool finds they reach one unit before any
    // push and refuses the run, naming both; nothing is installed, and the
    // unit is left with no transfer open and no archive.
    const sbx::Result both = Tool({"-d", "/dev/ttyACM0", "-u", "10.77.0.1%unita", "push", "/opt/tmp/big.tar.gz"});
    EXPECT_EQ(1, both.status) << both.out << both.err << board.Output();
    EXPECT_NE(std::string::npos,
              both.err.find("-d /dev/ttyACM0 and -u 10.77.0.1%unita reach the same unit: one session a unit"))
        << both.err;
    EXPECT_EQ(std::string::npos, (both.out + both.err).find("run the push again")) << both.out << both.err;
    EXPECT_TRUE(board.NandHolds(small)) << board.Output();
    struct stat st;
    EXPECT_NE(0, stat(board.Path("/mnt/userdata/tmp/usbupdate.tar.gz").c_str(), &st)) << "archive left on the unit";

    // Another unit's link among them changes nothing: a unit that does not
    // answer (nothing behind the address) is no second link of this one.
    const sbx::Result others = Tool({"-u", "10.77.0.1%unita", "-u", "10.77.0.9%unita", "--timeout", "200",
                                     "--retries", "0", "push", "/opt/tmp/big.tar.gz"});
    EXPECT_EQ(std::string::npos, others.err.find("reach the same unit")) << others.out << others.err;
    EXPECT_NE(std::string::npos, Row(others.out, "10.77.0.1%unita").find(" success ")) << others.out << others.err;
    EXPECT_TRUE(board.NandHolds(big)) << board.Output();
}

}  // namespace
