// SPDX-License-Identifier: LicenseRef-vou-board
#include "json_lines.h"

namespace vou {

std::string JsonString(const std::string &s)
{
    std::string out = "\"";
    for (const char c : s) {
        // Where char is signed, a UTF-8 byte of 0x80 or more is negative and would pass for a
        // control character below.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", u);
            out += esc;
        } else {
            out += c;  // UTF-8 passes as it is
        }
    }
    return out + "\"";
}

std::string JsonProgressLine(uint64_t bytes, uint64_t total, int resends)
{
    return "{\"event\":\"progress\",\"bytes\":" + std::to_string(bytes) + ",\"total\":" + std::to_string(total) +
           ",\"resends\":" + std::to_string(resends) + "}";
}

std::string JsonInstallLine(long long elapsedMs, int timeoutMs)
{
    return "{\"event\":\"install\",\"elapsed_ms\":" + std::to_string(elapsedMs) +
           ",\"timeout_ms\":" + std::to_string(timeoutMs) + "}";
}

std::string JsonResultLine(const JsonResult &r)
{
    // A bare null when there is no status, else two quoted hex digits: 0 gives "00", 0xF2 gives
    // "F2". The mask keeps it to two digits, which the buffer relies on.
    char status[8] = "null";
    if (r.status >= 0) {
        std::snprintf(status, sizeof status, "\"%02X\"", r.status & 0xFF);
    }
    std::string line = "{\"event\":\"result\",\"command\":" + JsonString(r.command) +
                       ",\"exit\":" + std::to_string(r.exitCode) + ",\"outcome\":" + JsonString(r.outcome) +
                       ",\"status\":" + status;
    if (r.push) {
        char secs[32];
        std::snprintf(secs, sizeof secs, "%.3f", r.seconds);
        line += ",\"bytes\":" + std::to_string(r.bytes) + ",\"seconds\":" + secs +
                ",\"resends\":" + std::to_string(r.resends);
    } else {
        // Two digits a byte; an empty reply still gives the key, with an empty string.
        std::string hex;
        for (uint8_t b : r.reply) {
            char x[3];
            std::snprintf(x, sizeof x, "%02x", b);
            hex += x;
        }
        line += ",\"reply\":\"" + hex + "\"";
    }
    return line + "}";
}

void JsonLines::Progress(uint64_t bytes, uint64_t total, int resends)
{
    // Whole percents, rounded down: 5 of 300 bytes is 1. A total of 0 counts as 100, which also
    // avoids dividing by zero. As lastPercent_ starts at -1, the first call prints even at 0
    // percent.
    const int percent = total > 0 ? static_cast<int>(100 * bytes / total) : 100;
    if (to_ == nullptr || percent == lastPercent_) {
        return;  // a line a percent is plenty for a script
    }
    lastPercent_ = percent;
    std::fprintf(to_, "%s\n", JsonProgressLine(bytes, total, resends).c_str());
    // Output to a pipe is buffered in blocks, so without the flush a script would see the lines
    // late.
    std::fflush(to_);
}

void JsonLines::Install(long long elapsedMs, int timeoutMs)
{
    if (to_ != nullptr) {
        std::fprintf(to_, "%s\n", JsonInstallLine(elapsedMs, timeoutMs).c_str());
        std::fflush(to_);
    }
}

void JsonLines::Result(const JsonResult &r)
{
    // The first result wins and later ones are dropped. With no output the flag stays unset, so
    // ResultGiven() remains false.
    if (to_ == nullptr || resultGiven_) {
        return;
    }
    resultGiven_ = true;
    std::fprintf(to_, "%s\n", JsonResultLine(r).c_str());
    std::fflush(to_);
}

}  // namespace vou
