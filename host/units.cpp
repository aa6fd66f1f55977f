#include "units.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "json_lines.h"
#include "updater.h"

namespace vou {

namespace {

using Clock = std::chrono::steady_clock;

// Set by the handler and read by WatchUnits; volatile sig_atomic_t is the type a signal handler
// may write while the main flow reads it.
volatile sig_atomic_t g_stopSignal = 0;

// Just notes the signal. Passing it on to the children is left to the loop in WatchUnits, which
// knows which of them still run.
void OnStopSignal(int sig)
{
    g_stopSignal = sig;
}

// One unit's session: its process, the two pipes it writes and what they said.
struct Child {
    UnitLink link;
    pid_t pid = -1;
    // A descriptor is -1 before the start and again once its pipe has ended; WatchUnits polls the
    // others and stops when none is left.
    int fds[2] = {-1, -1};  // its JSON lines, its text
    // Bytes read from each pipe that do not yet make a whole line.
    std::string pending[2];
    UnitOutcome out;
    Clock::time_point start;
    // Set by the first result line: later ones are ignored, and Reap then knows that the outcome
    // came from the unit itself.
    bool resultSeen = false;
};

// Creates both pipes, forks, and runs the job in the child, which never returns from here. On
// failure the descriptors opened so far are closed and c.fds stays at -1, so the watch loop passes
// this child by.
bool StartChild(Child &c, const UnitJob &job, std::string &error)
{
    int json[2], text[2];
    if (pipe2(json, O_CLOEXEC) != 0) {
        error = c.link.target + ": pipe: " + std::strerror(errno);
        return false;
    }
    if (pipe2(text, O_CLOEXEC) != 0) {
        error = c.link.target + ": pipe: " + std::strerror(errno);
        close(json[0]);
        close(json[1]);
        return false;
    }
    // Text still buffered at the fork would be copied into the child and written a second time
    // from there.
    std::fflush(stdout);
    std::fflush(stderr);
    c.start = Clock::now();
    c.pid = fork();
    if (c.pid == 0) {
        // The child inherits the parent's handler, which would just set a flag in the child's own
        // memory. With the default action back, the SIGINT sent by WatchUnits ends the session
        // unless the job handles it.
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        // The job can write to plain stdout and stderr: they are now the pipes. dup2 also leaves
        // close-on-exec off on the copies, so programs the job starts keep them.
        if (dup2(json[1], STDOUT_FILENO) < 0 || dup2(text[1], STDERR_FILENO) < 0) {
            _exit(127);
        }
        const int rc = job(c.link);
        std::fflush(stdout);
        std::fflush(stderr);
        // _exit skips the exit handlers and static destructors copied from the parent, and does
        // not flush stdio either, hence the two flushes before it.
        _exit(rc);
    }
    // The parent has to drop its write ends: a pipe reports its end when no writer is left, and
    // children forked later would inherit these too.
    close(json[1]);
    close(text[1]);
    if (c.pid < 0) {
        error = c.link.target + ": fork: " + std::strerror(errno);
        close(json[0]);
        close(text[0]);
        return false;
    }
    c.fds[0] = json[0];
    c.fds[1] = text[0];
    return true;
}

std::string Bar(const UnitOutcome &o)
{
    if (o.total == 0) {
        return "working";
    }
    if (o.installMs >= 0) {
        return "installing on the unit: " + std::to_string(o.installMs / 1000) + " s of at most " +
               std::to_string(o.installTimeoutMs / 1000) + " s";
    }
    const int pct = static_cast<int>(100 * o.bytes / o.total), width = 24, filled = pct * width / 100;
    char s[128];
    std::snprintf(s, sizeof s, "[%.*s%*s] %3d%%  %llu of %llu bytes  %d resend%s", filled, "########################",
                  width - filled, "", pct, static_cast<unsigned long long>(o.bytes),
                  static_cast<unsigned long long>(o.total), o.resends, o.resends == 1 ? "" : "s");
    return s;
}

// The progress display on standard error: one line a unit, redrawn in place
// on a terminal; elsewhere the units' text and every quarter of a push as
// lines of their own, each led by its unit.
class Display {
public:
    // The children must all have their names by now, as the column width is the longest target and
    // quarter_ gets one entry for each child.
    Display(const std::vector<Child> &children, const UnitsOptions &o)
        : children_(children), o_(o), tty_(isatty(STDERR_FILENO) != 0 && !o.quiet)
    {
        for (const Child &c : children) {
            width_ = std::max(width_, c.link.target.size());
        }
        quarter_.assign(children.size(), 0);
    }
    // The text takes the place of the erased display, which is then drawn again below it, so
    // messages scroll up above the bars. Off a terminal, Erase and Draw do nothing and just the
    // line is printed.
    void Text(size_t i, const std::string &line)
    {
        Erase();
        std::fprintf(stderr, "%-*s  %s\n", static_cast<int>(width_), children_[i].link.target.c_str(), line.c_str());
        Draw(true);
    }
    void Progress(size_t i)
    {
        const UnitOutcome &o = children_[i].out;
        // Whole quarters sent: 1300 of 2000 bytes give 5200 / 2000 = 2, printed as 50%. A jump
        // over several quarters prints the last one alone.
        const int q = o.total > 0 ? static_cast<int>(4 * o.bytes / o.total) : 0;
        if (!tty_ && !o_.quiet && q > quarter_[i]) {
            quarter_[i] = q;
            std::fprintf(stderr, "%-*s  sent %d%% (%llu of %llu bytes)\n", static_cast<int>(width_),
                         children_[i].link.target.c_str(), 25 * q, static_cast<unsigned long long>(o.bytes),
                         static_cast<unsigned long long>(o.total));
        }
        Draw(false);
    }
    void Draw(bool now)
    {
        // Redraws are held to one in 100 ms, which keeps fast progress lines from flooding the
        // terminal; `now` passes that limit for changes that must show at once.
        if (!tty_ || (!now && Clock::now() - last_ < std::chrono::milliseconds(100))) {
            return;
        }
        last_ = Clock::now();
        Erase();
        for (const Child &c : children_) {
            const std::string state = !c.out.finished ? Bar(c.out)
                                      : c.out.exitCode == 0 ? "done: " + o_.exitText(0)
                                                            : "failed (exit " + std::to_string(c.out.exitCode) +
                                                                  "): " + o_.exitText(c.out.exitCode);
            std::fprintf(stderr, "%-*s  %s\n", static_cast<int>(width_), c.link.target.c_str(), state.c_str());
        }
        drawn_ = children_.size();
    }

private:
    void Erase()
    {
        if (drawn_ > 0) {
            // Moves the cursor up over the drawn lines, back to the first column, and clears from
            // there to the end of the screen. This relies on drawn_ being exactly the number of
            // lines written since.
            std::fprintf(stderr, "\033[%zuA\r\033[J", drawn_);
            drawn_ = 0;
        }
    }
    // References, so that each redraw shows the current outcomes; the vector and the options must
    // outlive the display.
    const std::vector<Child> &children_;
    const UnitsOptions &o_;
    bool tty_;
    size_t width_ = 4, drawn_ = 0;
    std::vector<int> quarter_;
    Clock::time_point last_{};
};

long long Number(const std::map<std::string, std::string> &f, const char *key)
{
    // A missing key counts as 0, and so does a value with no leading number, such as null.
    const auto it = f.find(key);
    return it == f.end() ? 0 : std::strtoll(it->second.c_str(), nullptr, 10);
}

// One JSON line of a unit: passed on with its unit key, and read for the table.
void OnJsonLine(Child &c, const std::string &line, const UnitsOptions &o)
{
    if (o.json != nullptr) {
        std::fprintf(o.json, "%s\n", JsonWithUnit(line, c.link.target).c_str());
        std::fflush(o.json);
    }
    std::map<std::string, std::string> f;
    if (!ParseJsonFields(line, f)) {
        return;
    }
    if (f.count("resends") != 0) {
        c.out.resends = static_cast<int>(Number(f, "resends"));
    }
    if (f["event"] == "progress") {
        c.out.bytes = static_cast<uint64_t>(Number(f, "bytes"));
        c.out.total = static_cast<uint64_t>(Number(f, "total"));
    } else if (f["event"] == "install") {
        c.out.installMs = Number(f, "elapsed_ms");
        c.out.installTimeoutMs = static_cast<int>(Number(f, "timeout_ms"));
    } else if (f["event"] == "result" && !c.resultSeen) {
        c.resultSeen = true;
        c.out.exitCode = static_cast<int>(Number(f, "exit"));
        c.out.outcome = f["outcome"];
        c.out.reason = f["reason"];
        c.out.status = f["status"] == "null" || f["status"].empty() ? -1
                                                                    : static_cast<int>(std::strtol(f["status"].c_str(),
                                                                                                   nullptr, 16));
    }
}

// Reads what a unit's pipe holds; false at its end.
bool Drain(Child &c, int which, Display &display, size_t index, const UnitsOptions &o)
{
    char buf[4096];
    const ssize_t n = read(c.fds[which], buf, sizeof buf);
    // Neither error means the end of the pipe; the caller polls again.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        return true;
    }
    if (n > 0) {
        c.pending[which].append(buf, static_cast<size_t>(n));
    }
    std::string &p = c.pending[which];
    // Takes whole lines and leaves the rest for the next read: from "ab\ncd" it takes "ab" and
    // keeps "cd". At the end of the pipe (n <= 0) the remainder counts as a last line even without
    // its newline.
    for (size_t nl; (nl = p.find('\n')) != std::string::npos || (n <= 0 && !p.empty());) {
        const std::string line = p.substr(0, nl);
        p.erase(0, nl == std::string::npos ? p.size() : nl + 1);
        if (which == 0) {
            OnJsonLine(c, line, o);
            display.Progress(index);
        } else if (!line.empty()) {
            display.Text(index, line);
        }
    }
    return n > 0;
}

// The unit's process has ended: its exit code, or the signal that ended it.
void Reap(Child &c, const UnitsOptions &o)
{
    int status = 0;
    // The stop handler is installed without SA_RESTART, so a signal can interrupt this wait.
    while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
    }
    c.out.seconds = std::chrono::duration<double>(Clock::now() - c.start).count();
    c.out.finished = true;
    // A death by signal overrides any result line. The code is 128 plus the number, as shells
    // report it: SIGINT, 2, gives 130.
    if (WIFSIGNALED(status)) {
        c.out.signal = WTERMSIG(status);
        c.out.exitCode = 128 + c.out.signal;
        c.out.outcome = std::string("ended by ") + strsignal(c.out.signal);
    } else if (!c.resultSeen || WEXITSTATUS(status) != c.out.exitCode) {
        // The result line's outcome stands while it agrees with the process. If it said exit 0 but
        // the process ended with 3, the 3 and its text replace it.
        c.out.exitCode = WEXITSTATUS(status);
        c.out.outcome = o.exitText(c.out.exitCode);
    }
}

void WatchUnits(std::vector<Child> &children, const UnitsOptions &o, Display &display)
{
    bool stopsSent = false;
    for (;;) {
        if (g_stopSignal != 0 && !stopsSent) {
            stopsSent = true;  // each session ends as one alone would
            for (const Child &c : children) {
                // A child that failed to start is marked finished with pid -1, and kill with -1
                // would signal every process it may; a reaped pid could belong to another process
                // by now.
                if (!c.out.finished) {
                    kill(c.pid, SIGINT);
                }
            }
        }
        // Rebuilt on each pass because pipes close along the way; owner[k] names the child and the
        // pipe behind fds[k].
        std::vector<struct pollfd> fds;
        std::vector<std::pair<size_t, int>> owner;
        for (size_t i = 0; i < children.size(); ++i) {
            for (int w = 0; w < 2; ++w) {
                if (children[i].fds[w] >= 0) {
                    fds.push_back({children[i].fds[w], POLLIN, 0});
                    owner.emplace_back(i, w);
                }
            }
        }
        if (fds.empty()) {
            return;
        }
        // The 100 ms limit bounds how long a stop signal that lands just before the call goes
        // unnoticed. revents starts at 0, so a time-out reads nothing below.
        poll(fds.data(), fds.size(), 100);
        for (size_t k = 0; k < fds.size(); ++k) {
            if (fds[k].revents == 0) {
                continue;
            }
            Child &c = children[owner[k].first];
            if (!Drain(c, owner[k].second, display, owner[k].first, o)) {
                close(c.fds[owner[k].second]);
                c.fds[owner[k].second] = -1;
                // Both pipes must have ended first: by then the result line has been read, and
                // Reap can compare it with the real exit code.
                if (c.fds[0] < 0 && c.fds[1] < 0) {
                    Reap(c, o);
                    display.Draw(true);
                }
            }
        }
        display.Draw(false);
    }
}

// The table's last line: who failed.
std::string Summary(const std::vector<UnitOutcome> &outcomes)
{
    // Builds, for example, "2 of 5 units failed: a (exit 3), b (exit 130)".
    std::string failed;
    size_t count = 0;
    for (const UnitOutcome &u : outcomes) {
        if (u.exitCode != kExitOk) {
            failed += (count++ > 0 ? ", " : "") + u.unit + " (exit " + std::to_string(u.exitCode) + ")";
        }
    }
    if (count == 0) {
        return "all " + std::to_string(outcomes.size()) + " units succeeded";
    }
    return std::to_string(count) + " of " + std::to_string(outcomes.size()) + " units failed: " + failed;
}

}  // namespace

int UnitsExit(const std::vector<UnitOutcome> &outcomes)
{
    // Starting from success makes an empty list a success too; codes 0, 4 and 130 give 130.
    int worst = kExitOk;
    for (const UnitOutcome &u : outcomes) {
        worst = std::max(worst, u.exitCode);
    }
    return worst;
}

std::string UnitsTable(const std::vector<UnitOutcome> &outcomes, const std::function<std::string(int)> &exitText)
{
    size_t unitWidth = 4, outcomeWidth = 7;
    std::vector<std::string> words;
    for (const UnitOutcome &u : outcomes) {
        words.push_back(u.signal != 0 ? u.outcome
                        : u.reason == kLinkGoneReason ? exitText(u.exitCode) + ": " + kLinkGoneWords
                                                      : exitText(u.exitCode));
        unitWidth = std::max(unitWidth, u.unit.size());
        outcomeWidth = std::max(outcomeWidth, words.back().size());
    }
    char line[512];
    std::snprintf(line, sizeof line, "%-*s  %-*s  status  seconds  resends\n", static_cast<int>(unitWidth), "unit",
                  static_cast<int>(outcomeWidth), "outcome");
    std::string table = line;
    for (size_t i = 0; i < outcomes.size(); ++i) {
        const UnitOutcome &u = outcomes[i];
        char status[8] = "--";
        if (u.status >= 0) {
            std::snprintf(status, sizeof status, "%02X", u.status & 0xFF);
        }
        std::snprintf(line, sizeof line, "%-*s  %-*s  %-6s  %7.2f  %7d\n", static_cast<int>(unitWidth),
                      u.unit.c_str(), static_cast<int>(outcomeWidth), words[i].c_str(), status, u.seconds, u.resends);
        table += line;
    }
    return table + Summary(outcomes) + "\n";
}

namespace {

// A JSON string at `p` (after its opening quote), unescaped; `p` ends past it.
bool ReadJsonString(const std::string &s, size_t &p, std::string &out)
{
    for (; p < s.size(); ++p) {
        if (s[p] == '"') {
            ++p;
            return true;
        }
        if (s[p] != '\\' || ++p >= s.size()) {
            out += s[p];
            continue;
        }
        const char e = s[p];
        if (e == 'u' && p + 4 < s.size()) {
            out += static_cast<char>(std::strtol(s.substr(p + 1, 4).c_str(), nullptr, 16));
            p += 4;
        } else {
            out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
        }
    }
    return false;
}

}  // namespace

// Walks the line once with p as its cursor; {"event":"progress","bytes":4096} gives event =
// progress and bytes = 4096. Blanks between tokens are not skipped. Pairs read before a fault stay
// in `fields` even when the result is false.
bool ParseJsonFields(const std::string &line, std::map<std::string, std::string> &fields)
{
    size_t p = 0;
    if (line.empty() || line[p++] != '{') {
        return false;
    }
    while (p < line.size() && line[p] == '"') {
        std::string key, value;
        ++p;
        if (!ReadJsonString(line, p, key) || p >= line.size() || line[p++] != ':') {
            return false;
        }
        if (p < line.size() && line[p] == '"') {
            ++p;
            if (!ReadJsonString(line, p, value)) {
                return false;
            }
        } else {
            // A bare value runs to the next comma or closing brace. Inside brackets these are part
            // of the value, so [1,2] is kept whole.
            int depth = 0;
            for (; p < line.size() && (depth > 0 || (line[p] != ',' && line[p] != '}')); ++p) {
                depth += line[p] == '[' ? 1 : line[p] == ']' ? -1 : 0;
                value += line[p];
            }
        }
        fields[key] = value;
        if (p < line.size() && line[p] == ',') {
            ++p;
        }
    }
    return p < line.size() && line[p] == '}';
}

std::string JsonWithUnit(const std::string &line, const std::string &unit)
{
    if (line.empty() || line[0] != '{') {
        return line;
    }
    // {"a":1} becomes {"unit":"x","a":1}. The comma is left out for the two characters {}, which
    // have no key to follow.
    return "{\"unit\":" + JsonString(unit) + (line.size() > 2 ? "," : "") + line.substr(1);
}

namespace {

constexpr uint8_t kMarkByte = 0x5A;  // the one-byte archive of the search

bool Asked(Session &s, uint8_t cmd, const Bytes &payload, Bytes &reply, int timeoutMs)
{
    std::string err;
    return s.Ask(kSetUpdate, cmd, payload, reply, timeoutMs, 2, err) == kExitOk && !reply.empty();
}

// The last block index of a load data reply; -2 when it is none.
int64_t LastBlock(const Bytes &reply)
{
    if (reply.size() != kLoadDataReplyLen) {
        return -2;
    }
    uint32_t last = 0;
    GetINT32LittleEnd(&last, reply.data() + kLoadDataIndexAt);
    return static_cast<int32_t>(last);
}

}  // namespace

std::vector<SameUnit> LinksToOneUnit(const std::vector<Link *> &links, int timeoutMs)
{
    std::vector<std::unique_ptr<Session>> sessions;
    std::vector<size_t> unit(links.size());
    std::vector<bool> open(links.size(), false);
    for (size_t k = 0; k < links.size(); ++k) {
        unit[k] = k;
        sessions.push_back(links[k] != nullptr ? std::make_unique<Session>(*links[k]) : nullptr);
        Bytes reply;
        open[k] = sessions[k] && Asked(*sessions[k], kCmdLoadStart, LoadStartPayload(1), reply, timeoutMs) &&
                  reply[0] == kStatusOk;
    }
    std::vector<SameUnit> same;
    const uint8_t mark = kMarkByte;
    for (size_t i = 0; i < links.size(); ++i) {
        Bytes reply;
        if (!open[i] || unit[i] != i || !Asked(*sessions[i], kCmdLoadData, LoadDataPayload(0, &mark, 1), reply, timeoutMs) ||
            reply[0] != kStatusOk) {
            continue;
        }
        for (size_t j = i + 1; j < links.size(); ++j) {
            if (open[j] && unit[j] == j &&
                Asked(*sessions[j], kCmdLoadData, LoadDataPayload(kProbeBlock, nullptr, 0), reply, timeoutMs) &&
                reply[0] == kStatusFail && LastBlock(reply) == 0) {
                unit[j] = i;
                same.push_back({i, j});
            }
        }
    }
    uint8_t digest[kDigestLen];
    CalMD5(&mark, 1, digest);
    digest[0] ^= 0xFF;  // one that cannot match
    for (size_t i = 0; i < links.size(); ++i) {
        Bytes reply;
        if (open[i] && unit[i] == i) {
            Asked(*sessions[i], kCmdLoadFinish, FinishPayload(digest), reply, timeoutMs);
        }
    }
    return same;
}

int RunOnUnits(const std::vector<UnitLink> &links, const UnitsOptions &o, const UnitJob &job)
{
    struct sigaction stop{}, oldInt{}, oldTerm{};
    stop.sa_handler = OnStopSignal;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGINT, &stop, &oldInt);
    sigaction(SIGTERM, &stop, &oldTerm);
    std::vector<Child> children(links.size());
    for (size_t i = 0; i < links.size(); ++i) {
        children[i].link = links[i];
        children[i].out.unit = links[i].target;
        std::string error;
        if (!StartChild(children[i], job, error)) {
            std::fprintf(stderr, "vou-update: %s\n", error.c_str());
            children[i].out = {links[i].target, kExitLink, error, -1, 0, 0, 0, 0, -1, 0, true, 0, ""};
        }
    }
    Display display(children, o);
    display.Draw(true);
    WatchUnits(children, o, display);
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    std::vector<UnitOutcome> outcomes;
    for (const Child &c : children) {
        outcomes.push_back(c.out);
    }
    const int rc = UnitsExit(outcomes);
    const std::string table = UnitsTable(outcomes, o.exitText);
    std::fputs(table.c_str(), stdout);
    std::fflush(stdout);
    if (o.json != nullptr) {
        std::string failed;
        for (const UnitOutcome &u : outcomes) {
            failed += u.exitCode != 0 ? (failed.empty() ? "" : ",") + JsonString(u.unit) : "";
        }
        std::fprintf(o.json, "{\"event\":\"result\",\"command\":%s,\"exit\":%d,\"outcome\":%s,\"units\":%zu,\"failed\":[%s]}\n",
                    JsonString(o.command).c_str(), rc, JsonString(Summary(outcomes)).c_str(), outcomes.size(),
                    failed.c_str());
        std::fflush(o.json);
    }
    return rc;
}

}  // namespace vou
