// SPDX-License-Identifier: LicenseRef-vou-board
// vou-update --json against the simulated board: standard output holds JSON
// lines only (each read back by Python's json module), progress first, one
// result last, with the exit code the tool returns without --json.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sandbox.h"
#include "simlink.h"

namespace {

constexpr const char *kArchive = "/opt/tmp/update.tar.gz";

// Each line parsed; prints the progress count, the last progress's bytes and
// total, then the result's fields, '|'-separated.
constexpr const char *kReader = R"(
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1]).read().splitlines()]
prog = [l for l in lines if l["event"] == "progress"]
res = lines[-1]
assert res["event"] == "result" and all(l["event"] in ("progress", "install") for l in lines[:-1])
# The install lines follow the transfer's, their time never going back.
events = [l["event"] for l in lines[:-1]]
install = [l for l in lines if l["event"] == "install"]
assert events == sorted(events, key=lambda e: e == "install"), events
assert all(a["elapsed_ms"] <= b["elapsed_ms"] for a, b in zip(install, install[1:])), install
assert all(l["timeout_ms"] == 120000 for l in install), install
last = prog[-1] if prog else {"bytes": "", "total": ""}
print("|".join(str(x) for x in [len(prog), last["bytes"], last["total"], res["command"], res["exit"],
      res["status"], res.get("bytes", ""), res.get("resends", ""), res.get("reply", ""), res["outcome"],
      len(install)]))
)";

std::vector<std::string> Fields(const std::string &line)
{
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t bar; (bar = line.find('|', at)) != std::string::npos; at = bar + 1) {
        out.push_back(line.substr(at, bar - at));
    }
    out.push_back(line.substr(at, line.find('\n', at) - at));
    return out;
}

struct JsonCase {
    const char *name;
    int tamperBlock;  // -1: none
    bool archive;     // false: the archive is missing
    std::vector<std::string> args;
    int exitCode;
    const char *status;   // as Python prints it: None for null
    const char *outcome;  // a part of it
};

void PrintTo(const JsonCase &c, std::ostream *os)
{
    *os << c.name;
}

class JsonTest : public ::testing::TestWithParam<JsonCase> {
protected:
    void TearDown() override
    {
        relay_.reset();
        unit_.reset();
        sbx::UndoBinds();
    }
    std::unique_ptr<sim::Unit> unit_;
    std::unique_ptr<sim::Relay> relay_;
};

TEST_P(JsonTest, OneResultLineWithTheExitCode)
{
    const JsonCase &c = GetParam();
    sim::LinkFaults f;
    f.tamperBlock = c.tamperBlock;
    unit_ = std::make_unique<sim::Unit>();
    relay_ = std::make_unique<sim::Relay>(f);
    relay_->Start();
    unit_->Start();
    ASSERT_TRUE(sim::WaitForUnit()) << unit_->Output();
    const std::string archive =
        c.archive ? sim::MakeArchive({{"uImage_DM810X_TI_EVM", sim::UImage(sim::Filler(30000, 3))}, {"upgradefinish", "#!/bin/sh\n"}})
                  : "";
    std::vector<std::string> args{"--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const sbx::Result r = sim::RunTool(args);
    EXPECT_EQ(c.exitCode, r.status) << r.out << r.err;
    sbx::PutFile("/tmp/lines.json", r.out);
    sbx::PutFile("/tmp/reader.py", kReader);
    const sbx::Result parsed = sbx::Run({"/usr/bin/python3", "/tmp/reader.py", "/tmp/lines.json"});
    ASSERT_EQ(0, parsed.status) << parsed.err << "\nstdout was:\n" << r.out;
    const std::vector<std::string> v = Fields(parsed.out);
    ASSERT_EQ(11u, v.size()) << parsed.out;
    EXPECT_EQ(c.args.front(), v[3]);
    EXPECT_EQ(std::to_string(c.exitCode), v[4]);
    EXPECT_EQ(c.status, v[5]);
    EXPECT_NE(std::string::npos, v[9].find(c.outcome)) << v[9];
    if (c.args.front() == "push" && c.archive) {
        EXPECT_GT(std::stoi(v[0]), 1);                    // progress lines came first
        EXPECT_EQ(std::to_string(archive.size()), v[1]);  // up to all of the archive
        EXPECT_EQ(std::to_string(archive.size()), v[2]);
        EXPECT_EQ(std::to_string(archive.size()), v[6]);
        EXPECT_EQ("0", v[7]);
        EXPECT_NE("0", v[10]) << "no install line while the unit installed";
    } else {
        EXPECT_EQ("0", v[10]);
    }
    if (c.args.front() == "state") {
        EXPECT_EQ("000001000000", v[8]);  // the reply's payload
    }
    // The text a person reads is still there, on standard error.
    EXPECT_FALSE(r.err.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Runs, JsonTest,
    ::testing::Values(JsonCase{"pushInstalls", -1, true, {"push", kArchive}, 0, "00", "installed"},
                      JsonCase{"pushRefusedAtFinish", 2, true, {"push", kArchive}, 12, "F2", "status F2"},
                      JsonCase{"missingArchive", -1, false, {"push", "/opt/tmp/none.tar.gz"}, 2, "None",
                               "bad input"},
                      JsonCase{"state", -1, true, {"state"}, 0, "00", "success"}),
    [](const auto &p) { return std::string(p.param.name); });

}  // namespace
