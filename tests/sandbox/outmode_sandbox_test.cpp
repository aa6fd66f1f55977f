// outmode against the board's fixed paths: the display driver's sysfs
// attributes on a tmpfs laid over /sys/devices/platform/vpss, a sparse file
// at /dev/mem holding both output mode registers, and /dev/fracclk answered
// by the ioctl interposer (dev_fracclk.cpp), whose log shows the value the
// module would have handed to the display driver.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox.h"

namespace {

using namespace std::string_literals;

// Runs outmode as a child process and compares its exit status, its output, the four attribute
// files, the two register words and the logged ioctls with the expected values. SetUp builds the
// board and TearDown takes it apart; tests that need a clean board for every row call the pair
// themselves inside their loop. Taken together the tests pin the tool's order of work: open
// /dev/fracclk, check the arguments, switch both displays off, issue the ioctl, write the timings,
// switch the chosen display on, then change the registers.
const std::string kVpss = "/sys/devices/platform/vpss";
const std::string kMemImage = "/tmp/mem.img";
constexpr off_t kHdmiReg = 0x48106000;
constexpr off_t kSdiReg = 0x4810A000;
// One page (0x1000) past the SDI register, so a page mapped at either register lies wholly inside
// the file.
constexpr off_t kMemSize = 0x4810B000;

// Register words before each run: bit 15 set in the HDMI word, clear in the
// SDI word, other bits that must come back unchanged.
constexpr uint32_t kHdmiBefore = 0xA5A5ABCDU;
// The two words start with opposite bit 15, so whichever way the colorbar is set one of them has
// to change: 0 turns the HDMI word into 0xA5A52BCD, 1 turns the SDI word into 0x1234D678.
constexpr uint32_t kSdiBefore = 0x12345678U;
const std::string kUntouched = "untouched";

std::string Attr(int display, const char *name)
{
    return kVpss + "/display" + std::to_string(display) + "/" + name;
}

// Reads the image file and not /dev/mem, so it still works while a test has the device node
// removed or replaced. A failed read is recorded by EXPECT and gives 0; ASSERT cannot be used in a
// function that returns a value.
uint32_t ReadWord(off_t offset)
{
    uint32_t word = 0;
    const int fd = open(kMemImage.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(static_cast<ssize_t>(sizeof word), pread(fd, &word, sizeof word, offset));
    close(fd);
    return word;
}

void WriteWord(off_t offset, uint32_t word)
{
    const int fd = open(kMemImage.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(static_cast<ssize_t>(sizeof word), pwrite(fd, &word, sizeof word, offset));
    close(fd);
}

// "<path> <request> <note> <result>" of each answered ioctl.
std::vector<std::string> Ioctls()
{
    // The first two log fields are read only to be skipped: the pid differs from run to run and
    // would spoil an exact comparison. Fields are split at white space.
    std::vector<std::string> calls;
    for (const auto &line : sbx::IoctlLog()) {
        std::istringstream fields(line);
        std::string ns, pid, path, request, note, result;
        fields >> ns >> pid >> path >> request >> note >> result;
        calls.push_back(path + " " + request + " " + note + " " + result);
    }
    return calls;
}

// The log entry of an ioctl that succeeded, hence the closing 0: SetFracm("129120") gives
// "/dev/fracclk 0x40045600 fracm=129120 0". The value is text because the log shows it signed, as
// in "-1".
std::string SetFracm(const std::string &value)
{
    return "/dev/fracclk 0x40045600 fracm=" + value + " 0";
}

class OutmodeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Inside the sandbox's own mount namespace: nothing here reaches the
        // machine. Sysfs takes no new directory, so a machine without the
        // display driver gets a tmpfs one level up to hold the mount point.
        if (!sbx::Exists(kVpss)) {
            ASSERT_EQ(0, mount("tmpfs", "/sys/devices/platform", "tmpfs", MS_NOSUID, "mode=0755,size=1m"))
                << std::strerror(errno);
            ASSERT_EQ(0, mkdir(kVpss.c_str(), 0755));
        }
    }

    void SetUp() override
    {
        // A new tmpfs for every test, so no attribute survives from the one before. It covers
        // whatever the directory held, and TearDown uncovers that again.
        ASSERT_EQ(0, mount("tmpfs", kVpss.c_str(), "tmpfs", MS_NOSUID, "mode=0755,size=1m")) << std::strerror(errno);
        for (int display : {0, 1}) {
            sbx::PutFile(Attr(display, "enabled"), kUntouched);
            sbx::PutFile(Attr(display, "timings"), kUntouched);
        }
        sbx::PutFile("/dev/fracclk", "");
        // Large enough for both registers, sparse.
        const int fd = open(kMemImage.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, ftruncate(fd, kMemSize));
        close(fd);
        WriteWord(kHdmiReg, kHdmiBefore);
        WriteWord(kSdiReg, kSdiBefore);
        // The empty file is only there as a target for the bind, which needs an existing path. The
        // image has to be complete before this point, since the tool reaches it through the bind.
        sbx::PutFile("/dev/mem", "", 0600);
        sbx::Bind(kMemImage, "/dev/mem");
        // Ioctls() reads the whole log, so entries of an earlier run have to go before the next
        // one starts.
        unlink("/tmp/ioctl.log");
    }

    void TearDown() override
    {
        // The binds go first: one may sit on a file inside the vpss tmpfs, and a path that is
        // still a mount point cannot be unlinked. The results of the later calls are ignored
        // because a test may already have removed a node itself.
        sbx::UndoBinds();
        umount2(kVpss.c_str(), MNT_DETACH);
        unlink("/dev/mem");
        unlink("/dev/fracclk");
        unlink(kMemImage.c_str());
    }

    // The program's full path becomes argv[0], which the usage text repeats. The extra settings
    // follow the interposer's own in the environment, and tests use them to make the ioctl fail.
    static sbx::Result Outmode(const std::vector<std::string> &args, const std::vector<std::string> &extraEnv = {})
    {
        std::vector<std::string> argv{sbx::Program("outmode")};
        argv.insert(argv.end(), args.begin(), args.end());
        auto env = sbx::InterposerEnv();
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        return sbx::Run(argv, env);
    }

    // Display attributes as "<enabled0>|<timings0>|<enabled1>|<timings1>".
    static std::string Displays()
    {
        return sbx::ReadFile(Attr(0, "enabled")) + "|" + sbx::ReadFile(Attr(0, "timings")) + "|" +
               sbx::ReadFile(Attr(1, "enabled")) + "|" + sbx::ReadFile(Attr(1, "timings"));
    }
};

// Builds the same layout as Displays(), so one comparison covers all four attributes and a
// mismatch prints them side by side.
std::string Expected(const std::string &enabled0, const std::string &timings0, const std::string &enabled1,
                     const std::string &timings1)
{
    return enabled0 + "|" + timings0 + "|" + enabled1 + "|" + timings1;
}

// The s suffix keeps the zero byte: the tool writes the string's terminator along with its text,
// so the file holds two bytes. A plain literal turned into a string would stop after the digit and
// never match.
const std::string kOff = "0\0"s;
const std::string kOn = "1\0"s;
const std::string kNothingChanged = Expected(kUntouched, kUntouched, kUntouched, kUntouched);

// One successful run: the arguments and the whole state of the board afterwards. Status 0 and
// empty output are common to the rows and checked in the loop.
struct Programmed {
    std::vector<std::string> args;
    std::string displays;
    uint32_t hdmiReg;
    uint32_t sdiReg;
    std::vector<std::string> ioctls;
};

TEST_F(OutmodeTest, ProgramsTheChosenDisplay)
{
    // The colorbar goes into bit 15 of both registers, whichever display was chosen; the masks
    // leave the other 31 bits as they were.
    const uint32_t hdmiOff = kHdmiBefore & ~0x8000U, sdiOff = kSdiBefore;
    const uint32_t hdmiOn = kHdmiBefore, sdiOn = kSdiBefore | 0x8000U;
    // The timings can be checked by multiplying out: 1080p-60 has 1920+88+148+44 = 2200 by
    // 1080+4+36+5 = 1125, and 2200 * 1125 * 60 is 148500 thousand. The number after the last comma
    // is 0 for the interlaced modes and 1 for the progressive ones. Both 0x2E478 and octal 0562170
    // are 189560, and 262144 is passed on although the usage text gives 262143 as the maximum.
    const Programmed runs[] = {
        {{"hdmi", "1080p-60", "0", "0"},
         Expected(kOn, "148500,1920/88/148/44,1080/4/36/5,1\0"s, kOff, kUntouched), hdmiOff, sdiOff,
         {SetFracm("0")}},
        {{"sdi", "1080I-50", "129120", "1"},
         Expected(kOff, kUntouched, kOn, "74250,1920/528/148/44,1080/2/15/5,0\0"s), hdmiOn, sdiOn,
         {SetFracm("129120")}},
        {{"hdmi", "480P", "189560", "1"},
         Expected(kOn, "27000,720/16/60/62,480/9/30/6,1\0"s, kOff, kUntouched), hdmiOn, sdiOn,
         {SetFracm("189560")}},
        {{"hdmi", "576p", "0", "0"},
         Expected(kOn, "27000,720/12/68/64,576/5/39/5,1\0"s, kOff, kUntouched), hdmiOff, sdiOff,
         {SetFracm("0")}},
        {{"sdi", "720p-25", "0", "0"},
         Expected(kOff, kUntouched, kOn, "74250,1280/2420/220/40,720/5/20/5,1\0"s), hdmiOff, sdiOff,
         {SetFracm("0")}},
        {{"sdi", "720P-60", "0", "0"},
         Expected(kOff, kUntouched, kOn, "74250,1280/110/220/40,720/5/20/5,1\0"s), hdmiOff, sdiOff,
         {SetFracm("0")}},
        {{"sdi", "1080p-24", "0", "1"},
         Expected(kOff, kUntouched, kOn, "74250,1920/638/148/44,1080/4/36/5,1\0"s), hdmiOn, sdiOn,
         {SetFracm("0")}},
        {{"hdmi", "1080P-50", "0", "0"},
         Expected(kOn, "148500,1920/528/148/44,1080/4/36/5,1\0"s, kOff, kUntouched), hdmiOff, sdiOff,
         {SetFracm("0")}},
        // fracm: base 0, unchecked; no number gives 0.
        {{"hdmi", "720p-50", "0x2E478", "0"},
         Expected(kOn, "74250,1280/440/220/40,720/5/20/5,1\0"s, kOff, kUntouched), hdmiOff, sdiOff,
         {SetFracm("189560")}},
        {{"hdmi", "720p-30", "0562170", "0"},
         Expected(kOn, "74250,1280/1760/220/40,720/5/20/5,1\0"s, kOff, kUntouched), hdmiOff, sdiOff,
         {SetFracm("189560")}},
        {{"sdi", "1080i-60", "abc", "0"},
         Expected(kOff, kUntouched, kOn, "74250,1920/88/148/44,1080/2/15/5,0\0"s), hdmiOff, sdiOff,
         {SetFracm("0")}},
        {{"sdi", "1080p-25", "262144", "0"},
         Expected(kOff, kUntouched, kOn, "74250,1920/528/148/44,1080/4/36/5,1\0"s), hdmiOff, sdiOff,
         {SetFracm("262144")}},
        {{"sdi", "1080P-30", "-5", "0"},
         Expected(kOff, kUntouched, kOn, "74250,1920/88/148/44,1080/4/36/5,1\0"s), hdmiOff, sdiOff,
         {SetFracm("-5")}},
        // The board's unsigned long is 32 bits: an overflowing number saturates.
        {{"sdi", "1080p-50", "4294967297", "0"},
         Expected(kOff, kUntouched, kOn, "148500,1920/528/148/44,1080/4/36/5,1\0"s), hdmiOff, sdiOff,
         {SetFracm("-1")}},
    };
    for (const auto &run : runs) {
        // The framework has already called SetUp once, so each pass takes that board down before
        // building another. The framework's own TearDown then matches the last SetUp.
        TearDown();  // a fresh board for each run
        SetUp();
        const std::string label = run.args[0] + " " + run.args[1] + " " + run.args[2] + " " + run.args[3];
        const auto r = Outmode(run.args);
        EXPECT_EQ(0, r.status) << label;
        EXPECT_EQ("", r.out) << label;
        EXPECT_EQ("", r.err) << label;
        EXPECT_EQ(run.displays, Displays()) << label;
        EXPECT_EQ(run.hdmiReg, ReadWord(kHdmiReg)) << label;
        EXPECT_EQ(run.sdiReg, ReadWord(kSdiReg)) << label;
        // The whole list is compared, so a second ioctl would fail the row as surely as a wrong
        // value.
        EXPECT_EQ(run.ioctls, Ioctls()) << label;
    }
}

// One refused run and the message expected on standard output. The status is always 255, which is
// how a parent sees an exit value of -1.
struct Refused {
    std::vector<std::string> args;
    std::string out;
};

TEST_F(OutmodeTest, RefusedArgumentsChangeNothing)
{
    // The mode has to match exactly, case included, while the resolution takes p or P but no
    // trailing space. 480p and 576p are refused for sdi alone. The colorbar is printed after
    // conversion, so 0x10 shows as 16.
    const Refused runs[] = {
        {{"sdi", "480p", "0", "0"}, "wrong resolution : 480p (mode : sdi)\n"},
        {{"sdi", "576P", "0", "0"}, "wrong resolution : 576P (mode : sdi)\n"},
        {{"hdmi", "1080p-61", "0", "0"}, "wrong resolution : 1080p-61 (mode : hdmi)\n"},
        {{"hdmi", "1080P-60 ", "0", "0"}, "wrong resolution : 1080P-60  (mode : hdmi)\n"},
        {{"HDMI", "720p-60", "0", "0"}, "wrong mode : HDMI\n"},
        {{"Sdi", "720p-60", "0", "0"}, "wrong mode : Sdi\n"},
        {{"", "720p-60", "0", "0"}, "wrong mode : \n"},
        {{"hdmi", "720p-60", "0", "2"}, "wrong colorbar : 2\n"},
        {{"hdmi", "720p-60", "0", "-1"}, "wrong colorbar : -1\n"},
        {{"hdmi", "720p-60", "0", "0x10"}, "wrong colorbar : 16\n"},
        // The board's 32-bit strtoul saturates; it does not wrap to 0.
        {{"hdmi", "720p-60", "0", "4294967296"}, "wrong colorbar : -1\n"},
    };
    // The board is not rebuilt between rows, because a refused run must leave it as it was. A row
    // that did change something would make the rows after it fail as well.
    for (const auto &run : runs) {
        const auto r = Outmode(run.args);
        EXPECT_EQ(255, r.status) << run.out;
        EXPECT_EQ(run.out, r.out);
        EXPECT_EQ("", r.err) << run.out;
        EXPECT_EQ(kNothingChanged, Displays()) << run.out;
        EXPECT_EQ(kHdmiBefore, ReadWord(kHdmiReg)) << run.out;
        EXPECT_EQ(kSdiBefore, ReadWord(kSdiReg)) << run.out;
        EXPECT_TRUE(Ioctls().empty()) << run.out;
    }
}

TEST_F(OutmodeTest, WrongArgumentCountPrintsUsage)
{
    // The usage text repeats argv[0], here the full path that Outmode() passes. It goes to
    // standard error, unlike the refusals, which go to standard output.
    const std::string program = sbx::Program("outmode");
    const std::string usage =
        "\nUsage:\t" + program +
        " [mode] [resolution] [fracm] [colorbar]\n"
        "\t[mode] : hdmi, sdi\n"
        "\t[resolution] : 480p/576p(hdmi only), 720p-25/30/50/60, 1080i-50/60, 1080p-24/25/30/50/60\n"
        "\t[fracm] : 74.176M nearly 189560, 148.35M nearly 129120, others is 0; max is 262143\n"
        "\t[colorbar] : 0 is off, 1 is on\n\n";
    for (const auto &args : std::vector<std::vector<std::string>>{
             {}, {"hdmi"}, {"hdmi", "1080p-60", "0"}, {"hdmi", "1080p-60", "0", "0", "0"}}) {
        const auto r = Outmode(args);
        EXPECT_EQ(255, r.status) << args.size();
        EXPECT_EQ("", r.out) << args.size();
        EXPECT_EQ(usage, r.err) << args.size();
        EXPECT_EQ(kNothingChanged, Displays());
        EXPECT_TRUE(Ioctls().empty());
    }
}

// Without the module every four-argument run stops at the node, whatever
// the arguments say.
TEST_F(OutmodeTest, ModuleAbsent)
{
    unlink("/dev/fracclk");
    // The second and third rows would be refused for their mode or resolution if the node could be
    // opened. Getting the same message for them shows that the open comes before the argument
    // checks.
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"hdmi", "1080p-60", "0", "0"}, {"bogus", "1080p-60", "0", "0"}, {"sdi", "480p", "0", "7"}}) {
        const auto r = Outmode(args);
        EXPECT_EQ(255, r.status) << args[0];
        EXPECT_EQ("open /dev/fracclk failed\n", r.out) << args[0];
        EXPECT_EQ(kNothingChanged, Displays());
        EXPECT_EQ(kHdmiBefore, ReadWord(kHdmiReg));
        EXPECT_EQ(kSdiBefore, ReadWord(kSdiReg));
    }
}

// The order of the attribute writes, as the files saw them closed after
// writing: both displays off, then the chosen one's timings, then it on.
TEST_F(OutmodeTest, WritesTheAttributesInOrder)
{
    // Arguments, extra environment and the attributes in the order they must be closed after
    // writing.
    struct Order {
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::vector<std::string> writes;
    };
    const Order runs[] = {
        {{"hdmi", "1080p-60", "0", "0"}, {}, {"display0/enabled", "display1/enabled", "display0/timings", "display0/enabled"}},
        {{"sdi", "720p-50", "0", "1"}, {}, {"display0/enabled", "display1/enabled", "display1/timings", "display1/enabled"}},
        // The ioctl fails after both displays are off.
        {{"sdi", "720p-50", "0", "1"}, {"VOU_FRACCLK_FAIL=22"}, {"display0/enabled", "display1/enabled"}},
    };
    for (const auto &run : runs) {
        TearDown();
        SetUp();
        // Watching starts only after SetUp, so the files SetUp itself writes do not count and the
        // watches sit on the new files. Without IN_NONBLOCK the read loop below would hang once
        // the queue is empty; with it, read fails and ends the loop.
        const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::vector<std::pair<int, std::string>> watches;
        for (const char *name : {"display0/enabled", "display0/timings", "display1/enabled", "display1/timings"}) {
            const int wd = inotify_add_watch(fd, (kVpss + "/" + name).c_str(), IN_CLOSE_WRITE);
            ASSERT_GE(wd, 0);
            watches.emplace_back(wd, name);
        }
        // Only the writes matter here, so the result is dropped. The events wait in the queue
        // until the run is over. The kernel merges identical events that follow each other unread,
        // so two writes in a row to one attribute would show as one.
        Outmode(run.args, run.env);

        std::vector<std::string> seen;
        alignas(inotify_event) char buf[4096];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
            for (ssize_t off = 0; off < n;) {
                inotify_event event{};
                std::memcpy(&event, buf + off, sizeof event);
                for (const auto &w : watches) {
                    if (w.first == event.wd) {
                        seen.push_back(w.second);
                    }
                }
                // Events vary in length: the header is followed by len bytes of name. For watches
                // on single files len is 0, but the step has to include it to stay on event
                // boundaries.
                off += static_cast<ssize_t>(sizeof event + event.len);
            }
        }
        close(fd);
        EXPECT_EQ(run.writes, seen) << run.args[0] << " " << run.args[1];
    }
}

TEST_F(OutmodeTest, FailedIoctlLeavesBothDisplaysDisabled)
{
    // The ioctl comes after both displays are switched off and before anything else is written, so
    // its failure leaves them off, with timings and registers untouched. The refused call is still
    // logged, with result -1.
    const auto r = Outmode({"hdmi", "1080p-60", "189560", "1"}, {"VOU_FRACCLK_FAIL=22"});
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("set fracm failed\n", r.out);
    EXPECT_EQ(Expected(kOff, kUntouched, kOff, kUntouched), Displays());
    EXPECT_EQ(kHdmiBefore, ReadWord(kHdmiReg));
    EXPECT_EQ(kSdiBefore, ReadWord(kSdiReg));
    EXPECT_EQ(std::vector<std::string>{"/dev/fracclk 0x40045600 fail=22 -1"}, Ioctls());
}

TEST_F(OutmodeTest, MemoryDeviceFailures)
{
    // The display is fully programmed before /dev/mem is opened, so both failures below end with
    // status 255 and yet leave HDMI running with its new timings.
    const std::string programmed = Expected(kOn, "74250,1280/110/220/40,720/5/20/5,1\0"s, kOff, kUntouched);

    // The bind has to be undone before the node can be unlinked. The image file stays, which is
    // why ReadWord still works further down.
    sbx::UndoBinds();
    unlink("/dev/mem");
    auto r = Outmode({"hdmi", "720p-60", "0", "1"});
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("open /dev/mem failed\n", r.out);
    EXPECT_EQ(programmed, Displays());

    // A node that cannot be mapped.
    sbx::PutFile("/dev/mem", "", 0600);
    // /dev/null opens for reading and writing but does not support mmap, so the run gets past the
    // open and stops at the mapping.
    sbx::Bind("/dev/null", "/dev/mem");
    r = Outmode({"hdmi", "720p-60", "0", "1"});
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("mmap hdmi mode reg failed\n", r.out);
    EXPECT_EQ(programmed, Displays());
    EXPECT_EQ(kHdmiBefore, ReadWord(kHdmiReg));
    EXPECT_EQ(kSdiBefore, ReadWord(kSdiReg));
}

TEST_F(OutmodeTest, SysfsFailuresArePrintedAndTheRunGoesOn)
{
    // No display 1 at all: its attribute cannot be opened.
    ASSERT_EQ(0, unlink(Attr(1, "enabled").c_str()));
    // Both files have to go before rmdir, which removes only an empty directory.
    ASSERT_EQ(0, unlink(Attr(1, "timings").c_str()));
    ASSERT_EQ(0, rmdir((kVpss + "/display1").c_str()));
    // Display 0's timings refuse every write (as the driver does with a
    // timing it cannot parse); the refusal shows only when the stream is
    // flushed.
    sbx::Bind("/dev/full", Attr(0, "timings"));

    const auto r = Outmode({"hdmi", "1080i-50", "129120", "0"});
    EXPECT_EQ(0, r.status);
    // The failed open of display 1 is reported once: its timings are never written when hdmi is
    // chosen. The second message appears although opening the file succeeded, since /dev/full
    // fails only the write.
    EXPECT_EQ("Failed to open /sys/devices/platform/vpss/display1/enabled for writing\n"
              "Failed to write sysfs variable /sys/devices/platform/vpss/display0/timings to "
              "74250,1920/528/148/44,1080/2/15/5,0\n",
              r.out);
    // Displays() cannot be used here: it would read display 0's timings, now /dev/full, which
    // supplies zero bytes without end.
    EXPECT_EQ(kOn, sbx::ReadFile(Attr(0, "enabled")));
    EXPECT_EQ(kHdmiBefore & ~0x8000U, ReadWord(kHdmiReg));
    EXPECT_EQ(std::vector<std::string>{SetFracm("129120")}, Ioctls());
}

}  // namespace
