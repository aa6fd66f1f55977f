// SPDX-License-Identifier: LicenseRef-vou-board
// The lines of vou-update --json, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "json_lines.h"

namespace {

// Calls the JSON formatters with hand-made values and compares each returned string with a
// literal, so that a change in key order, spacing, letter case or number format fails. The first
// test covers string escaping alone; the second covers the progress and install lines and then
// result lines with different fields set.
TEST(JsonLines, StringsAreEscaped)
{
    EXPECT_EQ(R"("a \"b\" \\ c")", vou::JsonString("a \"b\" \\ c"));
    EXPECT_EQ(R"("line\u000aand\u0009tab\u001f")", vou::JsonString("line\nand\ttab\x1f"));
    // Bytes above 0x7F pass through unescaped: E2 80 94 is one UTF-8 character.
    EXPECT_EQ("\"mismatch \xE2\x80\x94 send it again\"", vou::JsonString("mismatch \xE2\x80\x94 send it again"));
}

TEST(JsonLines, ProgressAndResultLines)
{
    EXPECT_EQ(R"({"event":"progress","bytes":980,"total":2000,"resends":1})", vou::JsonProgressLine(980, 2000, 1));
    EXPECT_EQ(R"({"event":"install","elapsed_ms":2500,"timeout_ms":120000})", vou::JsonInstallLine(2500, 120000));
    // The status becomes two uppercase hex digits, seconds get three decimals (1.5 gives 1.500),
    // and a push shows no reply.
    vou::JsonResult push{.command = "push", .exitCode = 12, .outcome = "install failed", .status = 0xF2,
                         .push = true, .bytes = 2000, .seconds = 1.5, .resends = 2, .reply = {}};
    EXPECT_EQ(R"({"event":"result","command":"push","exit":12,"outcome":"install failed","status":"F2",)"
              R"("bytes":2000,"seconds":1.500,"resends":2})",
              vou::JsonResultLine(push));
    // Status 0 is an answer and prints "00"; the reply is lowercase hex, two digits a byte.
    vou::JsonResult state{.command = "state", .exitCode = 0, .outcome = "success", .status = 0,
                          .reply = {0x00, 0x00, 0x01, 0xAB}};
    EXPECT_EQ(R"({"event":"result","command":"state","exit":0,"outcome":"success","status":"00","reply":"000001ab"})",
              vou::JsonResultLine(state));
    // With no status set the line says null, and the empty reply is still printed.
    vou::JsonResult none{.command = "version", .exitCode = 4, .outcome = "no answer", .reply = {}};
    EXPECT_EQ(R"({"event":"result","command":"version","exit":4,"outcome":"no answer","status":null,"reply":""})",
              vou::JsonResultLine(none));
    vou::JsonResult gone{.command = "push", .exitCode = 3, .outcome = "the unit's USB link went away", .push = true,
                         .bytes = 980, .reason = "link-gone", .reply = {}};
    EXPECT_EQ(R"({"event":"result","command":"push","exit":3,"outcome":"the unit's USB link went away","status":null,)"
              R"("bytes":980,"seconds":0.000,"resends":0,"reason":"link-gone"})",
              vou::JsonResultLine(gone));
}

}  // namespace
