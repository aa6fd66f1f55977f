// What the runner of several units makes of their lines: the JSON fields it
// reads, the unit key it adds, the exit code and the table.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "json_lines.h"
#include "units.h"

namespace {

// Checks how the lines of several units are read and combined. JSON lines are written by the
// tool's own functions and parsed back into a map of strings, then given a unit key; outcomes
// built by the Unit helper go through the overall exit code and the table. Expected texts are
// exact, down to the column spacing.
TEST(UnitsJson, ReadsTheFieldsOfTheToolsOwnLines)
{
    vou::JsonResult r;
    r.command = "push";
    r.exitCode = 14;
    // Quotes, a backslash and a newline must all survive being escaped and parsed back.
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
    // -1 stands for no status and is written as null. The map is reused, so the FD from the first
    // line has to be replaced.
    r.status = -1;
    ASSERT_TRUE(vou::ParseJsonFields(vou::JsonResultLine(r), f));
    EXPECT_EQ("null", f["status"]);
    ASSERT_TRUE(vou::ParseJsonFields(vou::JsonProgressLine(980, 2000, 1), f));
    EXPECT_EQ("980", f["bytes"]);
    EXPECT_EQ("2000", f["total"]);
    // Nothing, plain text, an object left open, and a key without a value.
    for (const char *bad : {"", "sent 50%", "{\"event\":\"result\"", "{\"a\"}"}) {
        EXPECT_FALSE(vou::ParseJsonFields(bad, f)) << bad;
    }
}

TEST(UnitsJson, UnitKeyLeadsEveryLine)
{
    EXPECT_EQ("{\"unit\":\"/dev/ttyACM1\",\"event\":\"progress\",\"bytes\":1}",
              vou::JsonWithUnit("{\"event\":\"progress\",\"bytes\":1}", "/dev/ttyACM1"));
    // An empty object gets no comma after the unit, and a quote in the unit's name is escaped.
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
    // The worst is the highest code, wherever it stands: {4, 14, 3} gives 14 from the middle, and
    // {0, 130, 12} gives 130.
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
    // The third unit keeps the default status of -1, which the table shows as --, while a status
    // of 0 shows as 00.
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

}  // namespace
