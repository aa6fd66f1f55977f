// SPDX-License-Identifier: LicenseRef-vou-board
// The Wireshark dissector (wire/wireshark/vou.lua) writes the command set out
// again in Lua. Its tables are read here from its text and held to the C++
// values: the port, the frame's constants, the command sets, commands and
// status bytes with their names, and the offsets at which its payload
// decoders read. A value changed on one side alone fails here.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dissector_text.h"
#include "frame.h"
#include "wire/cmdset.h"

namespace {

const std::string kText = kEmbeddedText;

unsigned Number(const std::string &s)
{
    return static_cast<unsigned>(std::stoul(s, nullptr, 0));
}

// The value of `local NAME = <number>`.
std::optional<unsigned> Constant(const std::string &name)
{
    std::smatch m;
    if (!std::regex_search(kText, m, std::regex("\\blocal\\s+" + name + "\\s*=\\s*(0[xX][0-9A-Fa-f]+|[0-9]+)\\b"))) {
        return std::nullopt;
    }
    return Number(m[1]);
}

// The text of the table `local NAME = { ... }`, braces included; empty when
// there is none.
std::string Table(const std::string &name)
{
    std::smatch m;
    if (!std::regex_search(kText, m, std::regex("\\blocal\\s+" + name + "\\s*=\\s*\\{"))) {
        return {};
    }
    const size_t open = static_cast<size_t>(m.position(0) + m.length(0)) - 1;
    int depth = 0;
    for (size_t i = open; i < kText.size(); ++i) {
        depth += kText[i] == '{' ? 1 : kText[i] == '}' ? -1 : 0;
        if (depth == 0) {
            return kText.substr(open, i - open + 1);
        }
    }
    return {};
}

// One entry `[key] = "name"` or `[key] = { "name", request, reply }`.
struct Entry {
    std::string name, request = {}, reply = {};
    bool operator==(const Entry &) const = default;
};
using Entries = std::map<unsigned, Entry>;

void PrintTo(const Entry &e, std::ostream *os)
{
    *os << '"' << e.name << '"';
    if (!e.request.empty() || !e.reply.empty()) {
        *os << ", " << e.request << ", " << e.reply;
    }
}

// The entries of the table NAME; a key given twice fails the test (Lua
// would keep the last one silently).
Entries TableEntries(const std::string &name)
{
    const std::string table = Table(name);
    EXPECT_FALSE(table.empty()) << "no table " << name << " in " << kEmbeddedFile;
    static const std::regex entry(
        "\\[\\s*(0[xX][0-9A-Fa-f]+|[0-9]+)\\s*\\]\\s*=\\s*"
        "(?:\"([^\"]*)\"|\\{\\s*\"([^\"]*)\"\\s*,\\s*(\\w+)\\s*,\\s*(\\w+)\\s*\\})");
    Entries entries;
    for (auto it = std::sregex_iterator(table.begin(), table.end(), entry); it != std::sregex_iterator(); ++it) {
        const std::smatch &m = *it;
        const Entry e = m[2].matched ? Entry{m[2], "", ""} : Entry{m[3], m[4], m[5]};
        EXPECT_TRUE(entries.emplace(Number(m[1]), e).second) << name << ": key " << m[1] << " twice";
    }
    return entries;
}

// The body of `local function NAME(...)`, up to its closing `end` at the
// start of a line.
std::string Function(const std::string &name)
{
    std::smatch m;
    if (!std::regex_search(kText, m, std::regex("\\blocal\\s+function\\s+" + name + "\\s*\\("))) {
        return {};
    }
    const size_t from = static_cast<size_t>(m.position(0));
    const size_t end = kText.find("\nend\n", from);
    return end == std::string::npos ? std::string() : kText.substr(from, end - from);
}

// Where a payload decoder reads: p(offset, width), width 0 for p(offset)
// (to the end), and every length it compares p:len() with.
using Ranges = std::set<std::pair<uint32_t, uint32_t>>;
struct Reads {
    Ranges ranges;
    std::set<uint32_t> lengths;
};

Reads DecoderReads(const std::string &body)
{
    static const std::regex range("\\bp\\(\\s*([0-9]+)\\s*(?:,\\s*([0-9]+)\\s*)?\\)");
    static const std::regex length("\\bp:len\\(\\)\\s*(?:<|<=|>|>=|==|~=)\\s*([0-9]+)");
    Reads r;
    for (auto it = std::sregex_iterator(body.begin(), body.end(), range); it != std::sregex_iterator(); ++it) {
        r.ranges.emplace(Number((*it)[1]), (*it)[2].matched ? Number((*it)[2]) : 0u);
    }
    for (auto it = std::sregex_iterator(body.begin(), body.end(), length); it != std::sregex_iterator(); ++it) {
        r.lengths.insert(Number((*it)[1]));
    }
    return r;
}

// ---- Port and frame --------------------------------------------------------

TEST(Dissector, PortAndFrameConstantsAreTheCppOnes)
{
    const std::pair<const char *, unsigned> cases[] = {
        {"UDP_PORT", kUsbNetPort},
        {"START", PRO_FRAME_HEAD},
        {"HEADER_LEN", PRO_HEADER_LEN},
        {"MIN_LEN", PRO_MIN_FRAME_LEN},
        {"CRC8_START", PRO_CRC8_START},
        {"CRC16_START", PRO_CRC16_START},
    };
    for (const auto &[name, value] : cases) {
        EXPECT_EQ(std::optional<unsigned>(value), Constant(name)) << name;
    }
    // The port is where the dissector is registered, not just a name.
    EXPECT_NE(std::string::npos, kText.find("DissectorTable.get(\"udp.port\"):add(UDP_PORT, vou)"));
}

TEST(Dissector, NodesOfTheUnitAndItsPeerAreNamed)
{
    const Entries nodes = TableEntries("node_vals");
    const std::pair<unsigned, const char *> cases[] = {{PRO_NODE_UNIT, "unit"}, {PRO_NODE_PEER, "peer node"}};
    for (const auto &[node, name] : cases) {
        ASSERT_TRUE(nodes.contains(node)) << "node " << node;
        EXPECT_EQ(name, nodes.at(node).name) << "node " << node;
    }
}

// ---- Command sets, commands, status bytes -----------------------------------

TEST(Dissector, StatusBytesAreExactlyTheCppOnes)
{
    const Entries expected = {
        {kStatusOk, {"success"}},
        {kStatusFail, {"failure"}},
        {kStatusOutOfOrder, {"data block out of order"}},
        {kStatusNoArchive, {"no complete archive, or digest mismatch"}},
        {kStatusUnpack, {"unpacking failed"}},
        {kStatusNandWrite, {"NAND write failed"}},
        {kStatusNandVerify, {"NAND verification failed"}},
        {kStatusScript, {"finishing script failed"}},
    };
    ASSERT_EQ(8u, expected.size()) << "two status constants share a byte";
    EXPECT_EQ(expected, TableEntries("status_vals"));
}

// The command set's commands: set, id, name, request and reply decoders.
struct Command {
    uint8_t set, id;
    Entry entry;
};
const Command kCommands[] = {
    {kSetUpdate, kCmdGetVersion, {"version", "nil", "version_rep"}},
    {kSetUpdate, kCmdGetProductInfo, {"product information", "nil", "product_rep"}},
    {kSetUpdate, kCmdEnterLoader, {"enter loader", "nil", "status"}},
    {kSetUpdate, kCmdGetDeviceState, {"device state", "nil", "state_rep"}},
    {kSetUpdate, kCmdLoadStart, {"load start", "load_start_req", "load_start_rep"}},
    {kSetUpdate, kCmdLoadData, {"load data", "load_data_req", "load_data_rep"}},
    {kSetUpdate, kCmdLoadFinish, {"finish", "finish_req", "status"}},
    {kSetUpdate, kCmdReboot, {"reboot", "reboot_req", "status"}},
    {kSetUpdate, kCmdFwUpgradeCtrl, {"firmware-upgrade control", "fwctl_req", "status"}},
    {kSetParam, kCmdParamSet, {"parameter write", "param_set_req", "status"}},
    {kSetParam, kCmdParamGet, {"parameter read", "param_get_req", "param_get_rep"}},
};

TEST(Dissector, CommandSetsAreNamed)
{
    const Entries sets = TableEntries("set_vals");
    const std::pair<uint8_t, const char *> cases[] = {{kSetUpdate, "update"}, {kSetParam, "parameters"}};
    for (const auto &[set, name] : cases) {
        ASSERT_TRUE(sets.contains(set)) << "set " << unsigned{set};
        EXPECT_EQ(name, sets.at(set).name) << "set " << unsigned{set};
    }
}

// Within the update and parameter sets the dissector knows exactly these
// commands, under these ids, names and decoders; other sets (the buzzer's)
// are not the command set's and are left alone.
TEST(Dissector, CommandsOfTheCommandSetAreExactlyTheCppOnes)
{
    Entries expected;
    for (const Command &c : kCommands) {
        EXPECT_TRUE(expected.emplace(c.set * 256u + c.id, c.entry).second) << c.entry.name << ": id taken twice";
    }
    Entries actual;
    for (const auto &[key, entry] : TableEntries("commands")) {
        const unsigned set = key >> 8;
        if (set == kSetUpdate || set == kSetParam) {
            actual.emplace(key, entry);
        }
    }
    EXPECT_EQ(expected, actual);
}

// ---- Payload layouts --------------------------------------------------------

// A decoder of a payload whose layout the command set gives: every place it
// reads and every length it checks. Replies put their fields after the
// status byte; widths are the fields' sizes on the wire.
struct Layout {
    const char *decoder;
    Ranges ranges;
    std::set<uint32_t> lengths;
};

// The dissector shows a load start as soon as its selector is there, a byte
// short of what the unit takes.
const Layout kLayouts[] = {
    {"load_start_req", {{kLoadStartSizeAt, 4}, {kLoadStartSelectorAt, 1}}, {kLoadStartSelectorAt + 1}},
    {"load_start_rep", {{1, 2}}, {kLoadStartReplyLen}},
    {"load_data_req", {{kLoadDataIndexAt, 4}, {kLoadDataLenAt, 2}, {kLoadDataHeadLen, 0}}, {kLoadDataHeadLen}},
    {"load_data_rep", {{1, 4}}, {kLoadDataReplyLen}},
    {"finish_req", {{kFinishDigestAt, kDigestLen}}, {kFinishLen}},
    {"reboot_req", {{kRebootDelayAt, 4}}, {kRebootLen}},
    {"product_rep",
     {{kProductNameAt, kProductNameLen},
      {kProductHwNameAt, kProductNameLen},
      {kProductHwIdAt, 4},
      {kProductAppVersionAt, 4}},
     {kProductReplyLen}},
};

void PrintTo(const Layout &l, std::ostream *os)
{
    *os << l.decoder;
}

class DissectorLayout : public ::testing::TestWithParam<Layout> {};

TEST_P(DissectorLayout, ReadsWhereTheCommandSetPutsTheFields)
{
    const Layout &l = GetParam();
    const std::string body = Function(l.decoder);
    ASSERT_FALSE(body.empty()) << "no function " << l.decoder << " in " << kEmbeddedFile;
    const Reads reads = DecoderReads(body);
    EXPECT_EQ(l.ranges, reads.ranges);
    EXPECT_EQ(l.lengths, reads.lengths);
}

INSTANTIATE_TEST_SUITE_P(Decoders, DissectorLayout, ::testing::ValuesIn(kLayouts),
                         [](const auto &p) { return std::string(p.param.decoder); });

}  // namespace
