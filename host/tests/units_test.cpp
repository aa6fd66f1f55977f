// What the runner of several units makes of their lines: the JSON fields it
// reads, the unit key it adds, the exit code and the table.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "json_lines.h"
#include "test_frames.h"
#include "units.h"
#include "updater.h"

namespace {

// The line is built by the same code that prints it, so writer and reader are checked against each
// other. The outcome holds quotes, a backslash and a newline and must come back unchanged, which
// needs escaping and unescaping to match.
TEST(UnitsJson, ReadsTheFieldsOfTheToolsOwnLines)
{
    vou::JsonResult r;
    r.command = "push";
    r.exitCode = 14;
    r.outcome = "install failed (status FD): \"NAND\" \\ write\n";
    r.status = 0xFD;
    r.push = true;
    r.bytes = 4096;
    r.seconds = 1.5;
    r.resends = 2;
    std::map<std::string, std::string> f;
    ASSERT_TRUE(vou::ParseJsonFields(vou::JsonResultLine(r), f));
    EXPECT_EQ("result", f["event"]);
    EXPECT_EQ("14", f["exit"]);
    EXPECT_EQ(r.outcome, f["outcome"]);
    EXPECT_EQ("FD", f["status"]);
    EXPECT_EQ("2", f["resends"]);
    // The map still holds FD from the first parse, so a reused map must have its old value
    // replaced. A status of -1 means none and is read back as the text null.
    r.status = -1;
    ASSERT_TRUE(vou::ParseJsonFields(vou::JsonResultLine(r), f));
    EXPECT_EQ("null", f["status"]);
    ASSERT_TRUE(vou::ParseJsonFields(vou::JsonProgressLine(980, 2000, 1), f));
    EXPECT_EQ("980", f["bytes"]);
    EXPECT_EQ("2000", f["total"]);
    // Refused in turn: an empty line, plain text, an object that is never closed, and a key
    // without a value.
    for (const char *bad : {"", "sent 50%", "{\"event\":\"result\"", "{\"a\"}"}) {
        EXPECT_FALSE(vou::ParseJsonFields(bad, f)) << bad;
    }
}

TEST(UnitsJson, UnitKeyLeadsEveryLine)
{
    EXPECT_EQ("{\"unit\":\"/dev/ttyACM1\",\"event\":\"progress\",\"bytes\":1}",
              vou::JsonWithUnit("{\"event\":\"progress\",\"bytes\":1}", "/dev/ttyACM1"));
    // An object without fields must not end up with a comma after the unit, and a quote in the
    // unit's name is escaped.
    EXPECT_EQ("{\"unit\":\"a\\\"b\"}", vou::JsonWithUnit("{}", "a\"b"));
}

vou::UnitOutcome Unit(const char *name, int exitCode, int status = -1)
{
    vou::UnitOutcome u;
    u.unit = name;
    u.exitCode = exitCode;
    u.status = status;
    return u;
}

TEST(UnitsExit, ZeroOnlyWhenEveryUnitSucceededElseTheWorst)
{
    struct Case {
        std::vector<int> codes;
        int exit;
    };
    // The highest code wins wherever it stands: {4, 14, 3} gives 14 from the middle, so neither
    // the first nor the last failure decides.
    for (const Case &c : {Case{{0}, 0}, Case{{0, 0, 0}, 0}, Case{{0, 4, 0}, 4}, Case{{14, 4}, 14},
                          Case{{4, 14, 3}, 14}, Case{{0, 130, 12}, 130}, Case{{3, 0}, 3}}) {
        std::vector<vou::UnitOutcome> outcomes;
        for (int code : c.codes) {
            outcomes.push_back(Unit("u", code));
        }
        EXPECT_EQ(c.exit, vou::UnitsExit(outcomes)) << ::testing::PrintToString(c.codes);
    }
}

TEST(UnitsTable, OneRowAUnitAndWhoFailed)
{
    auto words = [](int code) { return code == 0 ? std::string("success") : "exit " + std::to_string(code); };
    // Status 0x00 is an answer and prints as 00, while the third unit keeps the default -1 and
    // prints as --. The longest name, 14 characters, sets the width of the first column.
    std::vector<vou::UnitOutcome> outcomes = {Unit("/dev/ttyACM0", 0, 0x00), Unit("10.77.0.1%usb1", 14, 0xFD),
                                              Unit("/dev/ttyACM2", 4)};
    outcomes[1].seconds = 2.5;
    outcomes[1].resends = 3;
    const std::string table = vou::UnitsTable(outcomes, words);
    EXPECT_NE(std::string::npos, table.find("unit            outcome  status  seconds  resends\n")) << table;
    EXPECT_NE(std::string::npos, table.find("/dev/ttyACM0    success  00         0.00        0\n")) << table;
    EXPECT_NE(std::string::npos, table.find("10.77.0.1%usb1  exit 14  FD         2.50        3\n")) << table;
    EXPECT_NE(std::string::npos, table.find("/dev/ttyACM2    exit 4   --         0.00        0\n")) << table;
    EXPECT_NE(std::string::npos,
              table.find("2 of 3 units failed: 10.77.0.1%usb1 (exit 14), /dev/ttyACM2 (exit 4)\n"))
        << table;
    EXPECT_NE(std::string::npos, vou::UnitsTable({outcomes[0]}, words).find("all 1 units succeeded")) << table;
}

// A unit's one transfer record, as its load start, load data and finish
// keep it, whichever of its links carries the request.
struct UnitRecord {
    uint8_t sender = 0;
    int state = 0;  // 0 idle, 1 receiving, 2 received, 3 finished
    bool fileOpen = false, archive = false;
    uint32_t size = 0, count = 0;
    // Index of the last block written, -1 before the first, so the one block accepted next is
    // always last + 1.
    int32_t last = -1;
    std::vector<uint8_t> file;
    int requests = 0;

    // The reply payload; empty: refused without reply.
    std::vector<uint8_t> Answer(uint8_t from, uint8_t id, const std::vector<uint8_t> &p)
    {
        ++requests;
        if (id == 0x08) {
            GetINT32LittleEnd(&size, p.data() + 1);
            *this = {from, 1, true, true, size, (size + 979) / 980, -1, {}, requests};
            // Status 00, then the block size in little-endian order: 0x03D4 is 980.
            return {0x00, 0xD4, 0x03};
        }
        // Checked after the load start, which alone can change the sender: once another sender has
        // taken the record over, the earlier one gets silence.
        if (from != sender) {
            return {};
        }
        if (id == 0x09) {
            uint32_t raw = 0;
            GetINT32LittleEnd(&raw, p.data() + 1);
            const auto idx = static_cast<int32_t>(raw);
            uint8_t st = 0x00;
            // The comparison is signed: index 0xFFFFFFFF becomes -1, passes as below the count
            // and, with a file open, gets F0 from the next check instead of FF.
            if (!fileOpen || idx >= static_cast<int32_t>(count)) {
                st = 0xFF;
            } else if (idx != last + 1) {
                st = 0xF0;
            } else {
                // The last block may be short: of 2000 bytes, block 2 holds 2000 - 1960 = 40. The
                // data starts at payload byte 7, after a leading byte, the four index bytes and
                // the two length bytes.
                const uint32_t len = std::min<uint32_t>(980, size - 980 * raw);
                file.insert(file.end(), p.begin() + 7, p.begin() + 7 + len);
                last = idx;
                if (raw + 1 == count) {
                    fileOpen = false;
                    state = 2;
                }
            }
            std::vector<uint8_t> r = {st, 0, 0, 0, 0};
            // Sent with refusals too, so the host learns where the record stands; before the first
            // block it reads FF FF FF FF.
            PutINT32LittleEnd(r.data() + 1, static_cast<uint32_t>(last));
            return r;
        }
        if (id == 0x0A && state == 2) {
            uint8_t d[16];
            CalMD5(file.data(), static_cast<uint32_t>(file.size()), d);
            // The transfer ends whether or not the digest matches, so a second finish finds state
            // 3 and gets F2.
            state = 3;
            archive = false;
            return {static_cast<uint8_t>(std::memcmp(d, p.data() + 1, 16) == 0 ? 0x00 : 0xF2)};
        }
        // A finish before the last block also lands here and changes nothing: the transfer stays
        // open.
        return {static_cast<uint8_t>(0xF2)};
    }
};

// One of a unit's links (its serial device, its network address): requests
// reach the unit's one record, replies come back on this link alone.
struct UnitLinkEnd : vou::Link {
    UnitRecord *unit = nullptr;  // null: a unit that never answers
    std::deque<uint8_t> toHost;

    bool Send(const vou::Bytes &frame) override
    {
        // Silence is not a link failure: the send succeeds and no reply is ever queued.
        if (unit == nullptr) {
            return true;
        }
        const std::vector<uint8_t> r =
            unit->Answer(frame[4], frame[10], std::vector<uint8_t>(frame.begin() + 11, frame.end() - 2));
        if (!r.empty()) {
            // The reply swaps the request's two address bytes and returns its 16-bit number from
            // bytes 6 and 7, so it can be matched to the request.
            const ProSendHeader head = {frame[5], frame[4], 1, frame[9], frame[10], 1,
                                        static_cast<uint16_t>(frame[6] | (frame[7] << 8))};
            const testbytes::Bytes out = testframes::BuildFrame(head, r);
            toHost.insert(toHost.end(), out.begin(), out.end());
        }
        return true;
    }
    // Never waits: replies are queued inside Send, so an empty queue returns 0 at once. Bytes
    // beyond cap stay for the next call.
    int Recv(uint8_t *buf, int cap, int) override
    {
        int n = 0;
        for (; n < cap && !toHost.empty(); ++n) {
            buf[n] = toHost.front();
            toHost.pop_front();
        }
        return n;
    }
};

// Links given in order, each to the unit of that number (-1: a link to no
// unit that answers; -2: a link that could not be opened).
struct SameUnitCase {
    const char *name;
    std::vector<int> unitOf;
    int priorState;  // every unit's record before the search: 0 fresh, 1 a transfer of its own open
    // Expected pairs, in order: the first link to a unit with each later one. Links {2, 0, 2, 2}
    // give {0, 2} and {0, 3}, but not {2, 3}.
    std::vector<std::pair<size_t, size_t>> same;
};

class LinksToOneUnitTest : public ::testing::TestWithParam<SameUnitCase> {};

TEST_P(LinksToOneUnitTest, FindsEveryLinkToAUnitAnEarlierOneReachesAndLeavesNoTransferOpen)
{
    const SameUnitCase &c = GetParam();
    // Sized once, because the link ends keep pointers into this vector.
    std::vector<UnitRecord> units(4);
    for (UnitRecord &u : units) {
        if (c.priorState == 1) {  // another push left it with two blocks of ten written
            u = {1, 1, true, true, 9800, 10, 1, std::vector<uint8_t>(1960, 7), 0};
        }
    }
    std::vector<std::unique_ptr<UnitLinkEnd>> ends;
    std::vector<vou::Link *> links;
    for (const int u : c.unitOf) {
        ends.push_back(std::make_unique<UnitLinkEnd>());
        ends.back()->unit = u >= 0 ? &units[static_cast<size_t>(u)] : nullptr;
        links.push_back(u == -2 ? nullptr : ends.back().get());
    }
    std::vector<std::pair<size_t, size_t>> found;
    for (const vou::SameUnit &s : vou::LinksToOneUnit(links, 50)) {
        found.emplace_back(s.first, s.other);
    }
    EXPECT_EQ(c.same, found);
    for (size_t u = 0; u < units.size(); ++u) {
        // A unit no link reached keeps its prior state, perhaps an open transfer, so it is left
        // out of the checks. For the others, state 3 can only follow a complete file and a finish.
        if (units[u].requests == 0) {
            continue;
        }
        // As after a push whose digest did not match: nothing open, nothing kept.
        EXPECT_EQ(3, units[u].state) << "unit " << u;
        EXPECT_FALSE(units[u].fileOpen) << "unit " << u;
        EXPECT_FALSE(units[u].archive) << "unit " << u;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Links, LinksToOneUnitTest,
    ::testing::Values(
        SameUnitCase{"serialAndNetworkOfOneUnit", {0, 0}, 0, {{0, 1}}},
        SameUnitCase{"twoUnits", {0, 1}, 0, {}},
        SameUnitCase{"twoUnitsEachWithATransferOfItsOwn", {0, 1}, 1, {}},
        SameUnitCase{"oneUnitWithATransferOfItsOwn", {0, 0}, 1, {{0, 1}}},
        SameUnitCase{"theSecondUnitTwiceAmongOthers", {0, 1, 2, 1}, 0, {{1, 3}}},
        SameUnitCase{"oneUnitByThreeLinks", {2, 0, 2, 2}, 1, {{0, 2}, {0, 3}}},
        SameUnitCase{"twoUnitsTwiceEach", {0, 1, 1, 0}, 0, {{0, 3}, {1, 2}}},
        SameUnitCase{"silentAndUnopenedLinksReachNone", {-1, 0, -2, -1, 0}, 0, {{1, 4}}}),
    [](const auto &p) { return std::string(p.param.name); });

}  // namespace
