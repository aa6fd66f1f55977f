// SPDX-License-Identifier: GPL-2.0
// Captures of the simulated board read back through tshark and our Lua
// dissector (host/wireshark/vou.lua): the host tool's own capture of a push,
// the cable's capture with a corrupted frame, a refused finish, the tap
// between the tool and the unit, and the USB network link.
//
// tshark runs as root here: Debian's init.lua sets
// run_user_scripts_when_superuser = true, so -X lua_script: is honoured.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "libcommon.h"
#include "sandbox.h"
#include "simlink.h"

namespace {

constexpr const char *kArchive = "/opt/tmp/update.tar.gz";
constexpr const char *kScript = "#!/bin/sh\nexit 0\n";

using Rows = std::vector<std::vector<std::string>>;

std::string Dissector()
{
    const char *src = std::getenv("VOU_SOURCE_DIR");
    return std::string(src != nullptr ? src : ".") + "/host/wireshark/vou.lua";
}

// tshark's -T fields output, one row a packet, one column a field ("" when
// absent; repeated fields joined with ',').
Rows Tshark(const std::string &pcap, const std::vector<std::string> &fields, const std::string &filter = "")
{
    std::vector<std::string> argv{"/usr/bin/tshark", "-n", "-r", pcap, "-X", "lua_script:" + Dissector(),
                                  "-T", "fields", "-E", "separator=|", "-E", "occurrence=a", "-E", "aggregator=,"};
    for (const auto &f : fields) {
        argv.insert(argv.end(), {"-e", f});
    }
    if (!filter.empty()) {
        argv.insert(argv.end(), {"-Y", filter});
    }
    const sbx::Result r = sbx::Run(argv, {}, 60000);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("Lua: Error")) << r.err;
    Rows rows;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> cols;
        std::istringstream cells(line);
        for (std::string c; std::getline(cells, c, '|');) {
            cols.push_back(c);
        }
        cols.resize(fields.size());
        rows.push_back(cols);
    }
    return rows;
}

std::string Md5Hex(const std::string &bytes)
{
    uint8_t d[16];
    CalMD5(reinterpret_cast<const uint8_t *>(bytes.data()), static_cast<uint32_t>(bytes.size()), d);
    std::string s;
    char x[4];
    for (uint8_t b : d) {
        std::snprintf(x, sizeof x, "%02x", b);
        s += x;
    }
    return s;
}

class CaptureTest : public ::testing::Test {
protected:
    void Up(const sim::LinkFaults &faults = {}, const std::string &cablePcap = "")
    {
        sbx::PutFile("/opt/dvr_rdk/ti810x/etc/version", "1.2.3.4\n");
        unit_ = std::make_unique<sim::Unit>();
        relay_ = std::make_unique<sim::Relay>(faults);
        std::string err;
        if (!cablePcap.empty()) {
            ASSERT_TRUE(relay_->Record(cablePcap, err)) << err;
        }
        relay_->Start();
        unit_->Start();
        ASSERT_TRUE(sim::WaitForUnit()) << unit_->Output();
    }
    void TearDown() override
    {
        relay_.reset();
        unit_.reset();
        sbx::UndoBinds();
    }
    std::string Archive(size_t imageSize)
    {
        return sim::MakeArchive({{"uImage_DM810X_TI_EVM", sim::Filler(imageSize, 5)}, {"upgradefinish", kScript}});
    }
    std::unique_ptr<sim::Unit> unit_;
    std::unique_ptr<sim::Relay> relay_;
};

// The tool's own capture of a clean push: every request and reply, decoded.
TEST_F(CaptureTest, PushCaptureDecodesEveryCommandAndReply)
{
    Up();
    const std::string archive = Archive(3000);
    ASSERT_FALSE(archive.empty());
    const sbx::Result r = sim::RunTool({"--pcap", "/tmp/push.pcap", "-w", "1", "push", kArchive});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    const Rows rows = Tshark("/tmp/push.pcap", {"vou_cap.direction", "vou_cap.kind", "vou.cmd_set", "vou.cmd_id",
                                                "vou.command", "vou.ack", "vou.hcheck.status", "vou.fcheck.status",
                                                "vou.status", "vou.load.size", "vou.load.block_size",
                                                "vou.load.index", "vou.load.data_len", "vou.load.last",
                                                "vou.finish.md5"});
    const size_t blocks = (archive.size() + 979) / 980;
    ASSERT_EQ(2 * (blocks + 2), rows.size());
    for (const auto &row : rows) {
        EXPECT_EQ("0", row[1]);                       // kind: a whole frame
        EXPECT_EQ("1", row[6]);                       // header check good
        EXPECT_EQ("1", row[7]);                       // frame check good
    }
    EXPECT_EQ((std::vector<std::string>{"0", "0", "0x00", "0x08", "load start", "0", "1", "1", "",
                                        std::to_string(archive.size()), "", "", "", "", ""}),
              rows[0]);
    EXPECT_EQ((std::vector<std::string>{"1", "0", "0x00", "0x08", "load start", "1", "1", "1", "0x00", "", "980",
                                        "", "", "", ""}),
              rows[1]);
    for (size_t b = 0; b < blocks; ++b) {
        const auto &req = rows[2 + 2 * b], &rep = rows[3 + 2 * b];
        const size_t len = b + 1 < blocks ? 980 : archive.size() - 980 * b;
        EXPECT_EQ("load data", req[4]);
        EXPECT_EQ(std::to_string(b), req[11]);
        EXPECT_EQ(std::to_string(len), req[12]);
        EXPECT_EQ("0x00", rep[8]);
        EXPECT_EQ(std::to_string(b), rep[13]);
    }
    const auto &fin = rows[rows.size() - 2], &finRep = rows.back();
    EXPECT_EQ("finish", fin[4]);
    EXPECT_EQ(Md5Hex(archive), fin[14]);
    EXPECT_EQ("0x00", finRep[8]);
}

}  // namespace
