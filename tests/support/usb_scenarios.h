// What a USB cable pull and replug must leave working, as one table of
// scenarios run against any cable between the host tool and the unit: the
// sandbox's stand-ins (a pty relay and a veth pair) or a real USB gadget in a
// guest (dummy_hcd). Both tiers run the same table and expect the same
// outcomes, so a stand-in that drifts from the real drivers fails.
//
// Header only, the standard library alone: a tier implements UsbCable and
// calls RunUsbScenarios. Each scenario gives one result line,
//   "NAME: passed" or "NAME: failed, WHY".
//
// Throughout, the unit's service must print exactly one reopen line
// (kReopenLine) per serial pull and the watchdog must never expire.
#ifndef VOU_USB_SCENARIOS_H
#define VOU_USB_SCENARIOS_H

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace usbsc {

enum class Link { kSerial, kNetwork };

inline const char *LinkName(Link link)
{
    return link == Link::kSerial ? "serial" : "network";
}

struct ToolRun {
    int status = -1;  // the host tool's exit code (128 + signal when killed)
    std::string output;  // its standard output and error
};

// The host tool's exit codes the table expects (its own values, written
// here again as an independent check).
constexpr int kToolOk = 0;
constexpr int kToolLinkFailure = 3;

// The line the unit's service prints when it reopens its serial port.
constexpr const char *kReopenLine = "++++++++++++++++++++++++ reset , /dev/ttyGS0";

// The finishing script's marks on the unit, written when the script starts
// and when it ends: /mnt/userdata/usbsc-TAG-started and -done, TAG one of
// each push.
inline std::string FinishMark(const std::string &tag, const char *what)
{
    return "/mnt/userdata/usbsc-" + tag + "-" + what;
}

// One cable between the host tool and one unit, with both links (the serial
// gadget and the network gadget) behind it. Every call may block; none is
// called from two threads at once except RunTool (a push runs on its own
// thread while the table waits for a mark and pulls).
class UsbCable {
public:
    virtual ~UsbCable() = default;
    // A short name for the result lines ("sandbox", "dummy_hcd").
    virtual std::string Name() = 0;
    // Pulls the cable: both links go away at once. False with `why` set when
    // the pull could not be done.
    virtual bool Pull(std::string &why) = 0;
    // Plugs it in again; returns once the host side sees the device and the
    // network interface again (both usable by the host tool).
    virtual bool Replug(std::string &why) = 0;
    // Arms one pull during the next push over `link`, once the unit has
    // taken about `blocks` load-data blocks of it; the push then ends on its
    // own. The cable decides how (a relay counting frames, a watcher of the
    // transfer). Replug is called afterwards as after Pull.
    virtual bool ArmPullAfterBlocks(Link link, int blocks, std::string &why) = 0;
    // The host tool's arguments that choose `link` as it is now:
    // {"-d", TTY} or {"-u", "ADDR%IFACE"} (IFACE may change after a replug).
    virtual std::vector<std::string> LinkArgs(Link link) = 0;
    // Everything the unit's service printed so far.
    virtual std::string UnitOutput() = 0;
    // Whether the unit's NAND (/dev/mtd2) begins with `image`.
    virtual bool NandHolds(const std::string &image) = 0;
    // Whether a file exists on the unit.
    virtual bool UnitHasFile(const std::string &path) = 0;
    // Whether the unit's watchdog expired (the unit would have reset).
    virtual bool WatchdogExpired() = 0;
    // The host tool's path.
    virtual std::string ToolPath() = 0;
    // Packs an update archive (uImage_DM810X_TI_EVM = image, upgradefinish =
    // finishScript, executable) where the host tool can read it; its path,
    // or empty when packing failed.
    virtual std::string MakeArchive(const std::string &name, const std::string &image,
                                    const std::string &finishScript) = 0;
    // Runs the host tool with argv (argv[0] is ToolPath()) to its end.
    virtual ToolRun RunTool(const std::vector<std::string> &argv) = 0;
    // Sleeps for a while between polls of UnitHasFile (the table never
    // asserts on time: it waits for events, up to `polls` polls).
    virtual void Pause() = 0;
};

struct ScenarioResult {
    std::string name;
    bool passed = false;
    std::string why;  // empty when passed

    std::string Line() const { return name + (passed ? ": passed" : ": failed, " + why); }
};

// ---------------------------------------------------------------------------
// The table's pieces.

// Deterministic bytes that do not compress (an image of `size` bytes).
inline std::string ScenarioImage(size_t size, uint32_t seed)
{
    std::string s(size, '\0');
    uint32_t x = seed | 1u;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

// The finishing script (POSIX sh, BusyBox applets): marks its start and its
// end; the slow one sleeps between the two so that a pull lands during it.
inline std::string FinishScript(const std::string &tag, int sleepSeconds)
{
    std::string s = "#!/bin/sh\necho started > " + FinishMark(tag, "started") + "\n";
    if (sleepSeconds > 0) {
        s += "sleep " + std::to_string(sleepSeconds) + "\n";
    }
    return s + "echo done > " + FinishMark(tag, "done") + "\n";
}

// What a scenario runs against: the cable and the counts it keeps.
class ScenarioRun {
public:
    explicit ScenarioRun(UsbCable &cable) : cable_(cable) {}

    UsbCable &cable() { return cable_; }
    int serialPulls() const { return serialPulls_; }

    ToolRun Tool(Link link, const std::vector<std::string> &args)
    {
        std::vector<std::string> argv{cable_.ToolPath()};
        const std::vector<std::string> linkArgs = cable_.LinkArgs(link);
        argv.insert(argv.end(), linkArgs.begin(), linkArgs.end());
        argv.insert(argv.end(), args.begin(), args.end());
        return cable_.RunTool(argv);
    }

    // `state` answered on `link` (a few tries: the host side may still be
    // settling after a replug).
    bool StateAnswers(Link link, std::string &why)
    {
        ToolRun last;
        for (int i = 0; i < 10; ++i) {
            last = Tool(link, {"-t", "500", "-r", "1", "state"});
            if (last.status == kToolOk) {
                return true;
            }
        }
        why = std::string("state over ") + LinkName(link) + ": exit " + std::to_string(last.status) + ": " +
              Tail(last.output);
        return false;
    }

    // A push of a fresh image over `link`, then NAND checked.
    bool PushChecked(Link link, uint32_t seed, std::string &why)
    {
        const std::string image = ScenarioImage(60000 + seed % 7 * 1000, seed);
        const std::string archive = cable_.MakeArchive("usbsc-" + std::to_string(seed), image, FinishScript(std::to_string(seed), 0));
        if (archive.empty()) {
            why = "the archive could not be packed";
            return false;
        }
        const ToolRun push = Tool(link, {"push", archive});
        if (push.status != kToolOk) {
            why = std::string("push over ") + LinkName(link) + ": exit " + std::to_string(push.status) + ": " +
                  Tail(push.output);
            return false;
        }
        if (!cable_.NandHolds(image)) {
            why = std::string("push over ") + LinkName(link) + " succeeded but NAND does not hold the image";
            return false;
        }
        return true;
    }

    bool Pull(std::string &why)
    {
        if (!cable_.Pull(why)) {
            why = "pull: " + why;
            return false;
        }
        ++serialPulls_;
        pulled_ = true;
        return true;
    }

    // Plugs the cable in again and waits until the serial link answers: the
    // unit has its port back before anything else happens (a pull before
    // that would meet a port the unit never reopened).
    bool Replug(std::string &why)
    {
        if (!cable_.Replug(why)) {
            why = "replug: " + why;
            return false;
        }
        pulled_ = false;
        if (!StateAnswers(Link::kSerial, why)) {
            why = "after the replug: " + why;
            return false;
        }
        return true;
    }

    // An armed pull fired during a push: counted as a serial pull too.
    void CountArmedPull()
    {
        ++serialPulls_;
        pulled_ = true;
    }

    // A scenario that failed with the cable out: plugged in again for the
    // next one (and so that each pull counted meets its reopening).
    void PlugBackIn()
    {
        std::string why;
        if (pulled_) {
            (void)Replug(why);
        }
    }

    bool WaitForFile(const std::string &path, int polls)
    {
        for (int i = 0; i < polls; ++i) {
            if (cable_.UnitHasFile(path)) {
                return true;
            }
            cable_.Pause();
        }
        return cable_.UnitHasFile(path);
    }

    static std::string Tail(const std::string &text)
    {
        std::string t = text.size() > 300 ? "..." + text.substr(text.size() - 300) : text;
        for (char &c : t) {
            c = c == '\n' ? '|' : c;
        }
        return t;
    }

private:
    UsbCable &cable_;
    int serialPulls_ = 0;
    bool pulled_ = false;
};

struct Scenario {
    const char *name;
    std::function<bool(ScenarioRun &, std::string &why)> run;
};

constexpr Link kLinks[] = {Link::kSerial, Link::kNetwork};

inline bool PushesOverEachLink(ScenarioRun &r, std::string &why)
{
    uint32_t seed = 100;
    for (const Link link : kLinks) {
        if (!r.PushChecked(link, ++seed, why)) {
            return false;
        }
    }
    return true;
}

inline bool PullWhileIdle(ScenarioRun &r, std::string &why)
{
    if (!r.Pull(why) || !r.Replug(why)) {
        return false;
    }
    uint32_t seed = 200;
    for (const Link link : kLinks) {
        if (!r.StateAnswers(link, why) || !r.PushChecked(link, ++seed, why)) {
            return false;
        }
    }
    return true;
}

inline bool PullHalfWayThroughAPush(ScenarioRun &r, std::string &why)
{
    uint32_t seed = 300;
    for (const Link link : kLinks) {
        const std::string image = ScenarioImage(600000, ++seed);
        const std::string archive = r.cable().MakeArchive("usbsc-cut", image, FinishScript(std::to_string(seed), 0));
        if (archive.empty()) {
            why = "the archive could not be packed";
            return false;
        }
        if (!r.cable().ArmPullAfterBlocks(link, 200, why)) {
            why = "arming the pull: " + why;
            return false;
        }
        // Few retries: a tool that does not see the device go must not
        // hold the table up for long.
        const ToolRun cut = r.Tool(link, {"-r", "1", "push", archive});
        r.CountArmedPull();
        if (cut.status == kToolOk) {
            why = std::string("a push cut by a pull over ") + LinkName(link) + " reported success";
            return false;
        }
        if (!r.Replug(why)) {
            return false;
        }
        const ToolRun again = r.Tool(link, {"push", archive});
        if (again.status != kToolOk || !r.cable().NandHolds(image)) {
            why = std::string("the push sent again over ") + LinkName(link) + ": exit " +
                  std::to_string(again.status) + (r.cable().NandHolds(image) ? "" : ", NAND lacks the image") +
                  ": " + ScenarioRun::Tail(again.output);
            return false;
        }
    }
    return true;
}

inline bool ThreePullsInARow(ScenarioRun &r, std::string &why)
{
    uint32_t seed = 400;
    for (int i = 0; i < 3; ++i) {
        if (!r.Pull(why) || !r.Replug(why)) {
            return false;
        }
        for (const Link link : kLinks) {
            if (!r.PushChecked(link, ++seed, why)) {
                why = "after pull " + std::to_string(i + 1) + ": " + why;
                return false;
            }
        }
    }
    return true;
}

inline bool PullWhileInstalling(ScenarioRun &r, std::string &why)
{
    uint32_t seed = 500;
    for (const Link link : kLinks) {
        const std::string image = ScenarioImage(50000, ++seed);
        const std::string tag = std::to_string(seed);
        const std::string archive = r.cable().MakeArchive("usbsc-slow", image, FinishScript(tag, 3));
        if (archive.empty()) {
            why = "the archive could not be packed";
            return false;
        }
        ToolRun push;
        std::thread pusher([&] { push = r.Tool(link, {"-f", "15000", "push", archive}); });
        const bool started = r.WaitForFile(FinishMark(tag, "started"), 600);
        std::string pullWhy;
        const bool pulled = started && r.Pull(pullWhy);
        pusher.join();
        const std::string over = std::string(" over ") + LinkName(link);
        if (!started) {
            why = "the finishing script never started" + over + ": exit " + std::to_string(push.status);
            return false;
        }
        if (!pulled) {
            why = pullWhy;
            return false;
        }
        if (!r.WaitForFile(FinishMark(tag, "done"), 600) || !r.cable().NandHolds(image)) {
            why = "the install did not complete on the unit" + over;
            return false;
        }
        if (push.status != kToolLinkFailure) {
            why = "the host tool ended with exit " + std::to_string(push.status) + over + ", not " +
                  std::to_string(kToolLinkFailure) + ": " + ScenarioRun::Tail(push.output);
            return false;
        }
        if (!r.Replug(why) || !r.StateAnswers(link, why)) {
            return false;
        }
    }
    return true;
}

// The table, in the order it runs: each scenario leaves the cable plugged in.
inline const std::vector<Scenario> &UsbScenarios()
{
    static const std::vector<Scenario> table = {
        {"pushes over each link", PushesOverEachLink},
        {"pull while idle, then state and a push over each link", PullWhileIdle},
        {"pull half way through a push on each link, push again", PullHalfWayThroughAPush},
        {"three pulls in a row, a push after each", ThreePullsInARow},
        {"pull while the unit installs", PullWhileInstalling},
    };
    return table;
}

// Counts the lines of `output` that begin with `line`.
inline int CountLines(const std::string &output, const std::string &line)
{
    int n = 0;
    for (size_t at = 0; at < output.size();) {
        size_t nl = output.find('\n', at);
        nl = nl == std::string::npos ? output.size() : nl;
        n += output.compare(at, line.size(), line) == 0 ? 1 : 0;
        at = nl + 1;
    }
    return n;
}

// Runs every scenario (all of them, whatever fails), then the checks that
// hold throughout; one result each, in order. `report` gets each line as it
// is known.
inline std::vector<ScenarioResult> RunUsbScenarios(UsbCable &cable,
                                                   const std::function<void(const std::string &)> &report = {})
{
    std::vector<ScenarioResult> results;
    ScenarioRun run(cable);
    auto add = [&](ScenarioResult result) {
        if (report) {
            report(cable.Name() + ": " + result.Line());
        }
        results.push_back(std::move(result));
    };
    for (const Scenario &s : UsbScenarios()) {
        ScenarioResult result{s.name, false, {}};
        result.passed = s.run(run, result.why);
        run.PlugBackIn();
        add(std::move(result));
    }
    // Every pull has met its reopening once the serial link answers; its
    // line may still be on its way to UnitOutput.
    std::string why;
    (void)run.StateAnswers(Link::kSerial, why);
    for (int i = 0; i < 40 && CountLines(cable.UnitOutput(), kReopenLine) < run.serialPulls(); ++i) {
        cable.Pause();
    }
    ScenarioResult watchdog{"the watchdog never expires", !cable.WatchdogExpired(), {}};
    if (!watchdog.passed) {
        watchdog.why = "the unit's watchdog expired";
    }
    add(std::move(watchdog));
    const int reopens = CountLines(cable.UnitOutput(), kReopenLine);
    ScenarioResult lines{"one reopen line per serial pull", reopens == run.serialPulls(), {}};
    if (!lines.passed) {
        lines.why = std::to_string(reopens) + " reopen lines for " + std::to_string(run.serialPulls()) + " pulls";
    }
    add(std::move(lines));
    return results;
}

}  // namespace usbsc

#endif
