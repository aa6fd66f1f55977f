// SPDX-License-Identifier: LicenseRef-vou-board
// vou-update --json: one JSON object a line on standard output, for scripts.
//
//   {"event":"progress","bytes":B,"total":T,"resends":R}
//   {"event":"install","elapsed_ms":E,"timeout_ms":T}   (push: every block
//    confirmed, the unit installs; about once a second until it answers)
//   {"event":"result","command":C,"exit":E,"outcome":TEXT,"status":"F2"|null,
//    "bytes":B,"seconds":S,"resends":R}                      (push)
//   {"event":"result","command":C,"exit":E,"outcome":TEXT,"status":"00"|null,
//    "reply":"HEX"}                                          (other commands)
//
// "status" is the unit's status byte (a push: the finish's), null when the
// unit gave none; "exit" is the tool's exit code. Exactly one result line
// ends every run. With several units (units.h) each unit's lines begin with
// "unit":LINK, and the run ends with one result line without it:
//
//   {"event":"result","command":C,"exit":E,"outcome":TEXT,"units":N,
//    "failed":[LINK...]}
#ifndef VOU_HOST_JSON_LINES_H
#define VOU_HOST_JSON_LINES_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vou {

// A string as a JSON string literal, quotes included.
std::string JsonString(const std::string &s);

struct JsonResult {
    std::string command;
    int exitCode = 0;
    std::string outcome;
    int status = -1;  // <0: none
    bool push = false;
    uint64_t bytes = 0;
    double seconds = 0;
    int resends = 0;
    std::vector<uint8_t> reply;
};

std::string JsonProgressLine(uint64_t bytes, uint64_t total, int resends);
std::string JsonInstallLine(long long elapsedMs, int timeoutMs);
std::string JsonResultLine(const JsonResult &r);

// Where the lines go; off when null.
class JsonLines {
public:
    explicit JsonLines(FILE *to = nullptr) : to_(to) {}
    bool On() const { return to_ != nullptr; }
    void Progress(uint64_t bytes, uint64_t total, int resends);
    void Install(long long elapsedMs, int timeoutMs);
    void Result(const JsonResult &r);
    bool ResultGiven() const { return resultGiven_; }

private:
    FILE *to_;
    bool resultGiven_ = false;
    int lastPercent_ = -1;
};

}  // namespace vou

#endif
