// Several units at once: one session each, in a process of its own, so that
// a unit that fails, hangs or is unplugged neither stops nor slows the others.
// The parent gathers what each says: progress lines (redrawn in place on a
// terminal), its JSON lines with a "unit" key, and the final table.
#ifndef VOU_HOST_UNITS_H
#define VOU_HOST_UNITS_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vou {

// A link as the command line gives it: -d PATH or -u ADDR[%IFACE][:PORT].
struct UnitLink {
    bool serial = true;
    std::string target;  // the unit's name in every line and in the table
};

struct UnitOutcome {
    std::string unit;
    int exitCode = 0;
    std::string outcome;  // the unit's own words (its result line)
    int status = -1;      // its status byte; <0: none
    double seconds = 0;
    int resends = 0;
    uint64_t bytes = 0, total = 0;
    long long installMs = -1;  // the unit installs (its "install" lines): for so long
    int installTimeoutMs = 0;
    bool finished = false;
    int signal = 0;       // it was ended by this signal
    std::string reason;   // its result line's reason ("link-gone"), if any
};

// The session with one unit, run in the unit's own process: its standard
// output carries that session's JSON lines (one result line among them), its
// standard error the text. Returns the exit code.
using UnitJob = std::function<int(const UnitLink &)>;

struct UnitsOptions {
    std::string command;
    FILE *json = nullptr;  // --json: the units' lines, each with its unit key, then one summary result
    bool quiet = false;  // no progress display
    // The outcome column of an exit code (the tool's --help words).
    std::function<std::string(int)> exitText;
};

// Runs `job` for every link at once and waits for all of them; SIGINT or
// SIGTERM stop every session. Prints the table on standard output and returns
// UnitsExit of the outcomes.
int RunOnUnits(const std::vector<UnitLink> &links, const UnitsOptions &options, const UnitJob &job);

class Link;

// Two of the links that reach one unit: `other` reaches the unit that the
// earlier link `first` reaches too (indexes into the links given).
struct SameUnit {
    size_t first, other;
};
// Which links reach a unit an earlier one reaches (the unit keeps one
// transfer for all its links, so two sessions on it would reset each
// other's). Found with what a push sends anyway, before any push: a load
// start of a one-byte archive on every link, so that every unit that
// answers has a transfer open and nothing written; then, link by link, the
// block of it on one link, and a block no transfer holds asked on each
// later link: the unit that got the block answers FF (no transfer open),
// every other F0. Each unit is left as after a push whose digest did not
// match: a finish that cannot match closes the transfer and removes the
// archive. A null link, or one that does not answer, reaches no other.
std::vector<SameUnit> LinksToOneUnit(const std::vector<Link *> &links, int timeoutMs);

// The exit code of several units: 0 when every one succeeded, otherwise the
// worst outcome's, the highest code (a unit ended by a signal: 128 + it).
int UnitsExit(const std::vector<UnitOutcome> &outcomes);
// The final table: unit, outcome, status byte, seconds, resends; then which
// units failed.
std::string UnitsTable(const std::vector<UnitOutcome> &outcomes, const std::function<std::string(int)> &exitText);

// The fields of one flat JSON object line (strings unescaped, other values
// as written); false when the line is not one.
bool ParseJsonFields(const std::string &line, std::map<std::string, std::string> &fields);
// The line with "unit" as its first key.
std::string JsonWithUnit(const std::string &line, const std::string &unit);

}  // namespace vou

#endif
