// The serial port on real pseudo-terminals of this machine (harmless: a pty
// pair belongs to the test alone). The console pair and TIOCMGET answers are
// tested in the sandbox.
#include "serial.h"
#include "serial_internal.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// The names of libcommon's header stand for these values, which stored
// configurations and callers of the plain ints rely on.
static_assert(SERIAL_BAUD_9600 == 0 && SERIAL_BAUD_19200 == 1 && SERIAL_BAUD_38400 == 2 && SERIAL_BAUD_115200 == 3 &&
              SERIAL_BAUD_230400 == 4);
static_assert(SERIAL_DATA_BITS_7 == 0 && SERIAL_DATA_BITS_8 == 1 && SERIAL_STOP_BITS_1 == 0 && SERIAL_STOP_BITS_2 == 1);
static_assert(SERIAL_PARITY_NONE == 0 && SERIAL_PARITY_ODD == 1 && SERIAL_PARITY_EVEN == 2);

namespace {

int OpenDescriptors()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (readdir(d) != nullptr) {
        ++n;
    }
    closedir(d);
    return n;
}

class PtyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(0, grantpt(master_));
        ASSERT_EQ(0, unlockpt(master_));
        slave_ = ptsname(master_);
        // Keep the slave open so the master never sees a hang-up between
        // opens, and so settings can be preset and read back.
        hold_ = open(slave_.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(hold_, 0);
    }
    void TearDown() override
    {
        close(hold_);
        close(master_);
    }
    struct termios Attr() const
    {
        struct termios t{};
        tcgetattr(hold_, &t);
        return t;
    }
    void Preset(void (*change)(struct termios &))
    {
        struct termios t = Attr();
        change(t);
        ASSERT_EQ(0, tcsetattr(hold_, TCSANOW, &t));
    }
    std::string ReadMaster()
    {
        std::string got;
        char buf[256];
        fcntl(master_, F_SETFL, O_NONBLOCK);
        // The pty hands the bytes on from a kernel worker: wait generously.
        for (int tries = 0; tries < 5000 && got.empty(); ++tries) {
            ssize_t n;
            while ((n = read(master_, buf, sizeof buf)) > 0) {
                got.append(buf, static_cast<size_t>(n));
            }
            if (got.empty()) {
                usleep(1000);
            }
        }
        return got;
    }

    int master_ = -1;
    int hold_ = -1;
    std::string slave_;
};

TEST_F(PtyTest, DefaultArgumentsGiveRaw115200_8N1)
{
    Preset([](struct termios &t) {
        t.c_lflag |= ICANON | ECHO | ECHOE | ISIG;
        t.c_oflag |= OPOST | ONLCR | OCRNL;
        t.c_iflag |= IXON | IXOFF | IXANY | ICRNL | INLCR | INPCK;
        t.c_cflag |= CSTOPB | PARENB | PARODD;
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 5;
    });
    SerialHandle *h = Serial_Create(slave_.c_str(), 3, 1, 0, 0);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(0, h->slResetCnt);

    struct termios t{};
    ASSERT_EQ(0, tcgetattr(h->slFd, &t));
    EXPECT_EQ(B115200, cfgetispeed(&t));
    EXPECT_EQ(B115200, cfgetospeed(&t));
    EXPECT_EQ(static_cast<tcflag_t>(CS8), t.c_cflag & CSIZE);
    EXPECT_EQ(0u, t.c_cflag & (CSTOPB | PARENB));
    EXPECT_EQ(static_cast<tcflag_t>(CLOCAL | CREAD), t.c_cflag & (CLOCAL | CREAD));
    EXPECT_EQ(0u, t.c_lflag & (ICANON | ECHO | ECHOE | ISIG));
    EXPECT_EQ(0u, t.c_oflag & (OPOST | ONLCR | OCRNL));
    EXPECT_EQ(0u, t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | INPCK));
    EXPECT_EQ(0, t.c_cc[VMIN]);
    EXPECT_EQ(0, t.c_cc[VTIME]);
    EXPECT_NE(0, fcntl(h->slFd, F_GETFD) & FD_CLOEXEC);
    EXPECT_NE(0, fcntl(h->slFd, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(0, Serial_Delete(h));
}

struct FormatCase {
    const char *name;
    int baud, dataBits, stopBits, parity;
    speed_t speed;      // expected speed
    tcflag_t size;      // expected CSIZE field
    tcflag_t cflagSet;  // of CSTOPB|PARENB|PARODD (preset: CSTOPB|PARENB|PARODD)
    bool inpck;         // preset: INPCK set
};

class FormatTest : public ::testing::TestWithParam<FormatCase> {};

// The coding of the arguments, on a termios record preset with speed 38400,
// two stop bits, odd parity with input checking, and cooked-mode flags.
// "No parity" clears PARENB and INPCK only: PARODD stays as it was.
TEST_P(FormatTest, CodingOfTheCharacterFormat)
{
    const FormatCase &c = GetParam();
    struct termios t{};
    t.c_cflag = CS6 | CSTOPB | PARENB | PARODD | CRTSCTS | HUPCL;
    cfsetispeed(&t, B38400);
    cfsetospeed(&t, B38400);
    t.c_iflag = INPCK | ISTRIP | IXON | ICRNL | BRKINT;
    t.c_lflag = ICANON | ECHO | IEXTEN;
    t.c_oflag = OPOST | ONLCR;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 3;
    lc_detail::ApplySettings(t, c.baud, c.dataBits, c.stopBits, c.parity);
    EXPECT_EQ(c.speed, cfgetispeed(&t));
    EXPECT_EQ(c.speed, cfgetospeed(&t));
    EXPECT_EQ(c.size, t.c_cflag & CSIZE);
    EXPECT_EQ(c.cflagSet, t.c_cflag & (CSTOPB | PARENB | PARODD));
    EXPECT_EQ(c.inpck, (t.c_iflag & INPCK) != 0);
    // Raw mode applies whatever the format; what it does not name is kept.
    EXPECT_EQ(static_cast<tcflag_t>(CLOCAL | CREAD), t.c_cflag & (CLOCAL | CREAD));
    EXPECT_EQ(static_cast<tcflag_t>(CRTSCTS | HUPCL), t.c_cflag & (CRTSCTS | HUPCL));
    EXPECT_EQ(static_cast<tcflag_t>(ISTRIP | BRKINT), t.c_iflag & ~static_cast<tcflag_t>(INPCK));
    EXPECT_EQ(static_cast<tcflag_t>(IEXTEN), t.c_lflag);
    EXPECT_EQ(0u, t.c_oflag);
    EXPECT_EQ(0, t.c_cc[VMIN]);
    EXPECT_EQ(0, t.c_cc[VTIME]);
}

constexpr tcflag_t kAll = CSTOPB | PARENB | PARODD;

INSTANTIATE_TEST_SUITE_P(
    Serial, FormatTest,
    ::testing::Values(
        FormatCase{"baud0_9600", 0, 1, 0, 0, B9600, CS8, PARODD, false},
        FormatCase{"baud1_19200", 1, 1, 0, 0, B19200, CS8, PARODD, false},
        FormatCase{"baud2_38400", 2, 1, 0, 0, B38400, CS8, PARODD, false},
        FormatCase{"baud3_115200", 3, 1, 0, 0, B115200, CS8, PARODD, false},
        FormatCase{"baud4_230400", 4, 1, 0, 0, B230400, CS8, PARODD, false},
        FormatCase{"baud5_keepsSpeed", 5, 1, 0, 0, B38400, CS8, PARODD, false},
        FormatCase{"baudNegative_keepsSpeed", -1, 1, 0, 0, B38400, CS8, PARODD, false},
        FormatCase{"data0_7bits", 3, 0, 0, 0, B115200, CS7, PARODD, false},
        FormatCase{"data2_5bits", 3, 2, 0, 0, B115200, CS5, PARODD, false},
        FormatCase{"stop1_two", 3, 1, 1, 0, B115200, CS8, CSTOPB | PARODD, false},
        FormatCase{"stop2_kept", 3, 1, 2, 0, B115200, CS8, CSTOPB | PARODD, false},
        FormatCase{"parity1_odd", 3, 1, 0, 1, B115200, CS8, PARENB | PARODD, true},
        FormatCase{"parity2_even", 3, 1, 0, 2, B115200, CS8, PARENB, true},
        FormatCase{"parity3_kept", 3, 1, 2, 3, B115200, CS8, kAll, true}),
    [](const auto &p) { return std::string(p.param.name); });

// On the device itself: a speed and stop bits the arguments leave alone stay
// as the driver had them.
TEST_F(PtyTest, OutOfRangeArgumentsKeepTheDriversSettings)
{
    Preset([](struct termios &t) {
        cfsetispeed(&t, B38400);
        cfsetospeed(&t, B38400);
        t.c_cflag |= CSTOPB;
    });
    SerialHandle *h = Serial_Create(slave_.c_str(), 5, 1, 2, 3);
    ASSERT_NE(nullptr, h);
    struct termios t{};
    ASSERT_EQ(0, tcgetattr(h->slFd, &t));
    EXPECT_EQ(B38400, cfgetospeed(&t));
    EXPECT_NE(0u, t.c_cflag & CSTOPB);
    EXPECT_EQ(0u, t.c_lflag & (ICANON | ECHO));
    Serial_Delete(h);
}

TEST_F(PtyTest, ReadsWhatIsWaitingAndNeverWaits)
{
    SerialHandle *h = Serial_Create(slave_.c_str(), 3, 1, 0, 0);
    ASSERT_NE(nullptr, h);
    uint8_t buf[64];
    EXPECT_EQ(-1, Serial_ReadData(h, buf, sizeof buf));  // nothing waiting: -1 at once

    ASSERT_EQ(5, write(master_, "\x55\x0d\x0a\x00\x11", 5));
    int got = -1;
    for (int tries = 0; tries < 5000 && got < 0; ++tries) {  // as ReadMaster: generously
        got = Serial_ReadData(h, buf, sizeof buf);
        if (got < 0) {
            usleep(1000);
        }
    }
    ASSERT_EQ(5, got);  // raw: no CR/NL translation, NUL kept
    EXPECT_EQ(0, std::memcmp(buf, "\x55\x0d\x0a\x00\x11", 5));

    ASSERT_EQ(3, write(master_, "abc", 3));
    // The pty hands the bytes on from a kernel worker: wait (generously)
    // until all three are readable at the port.
    int waiting = 0;
    for (int tries = 0; tries < 5000 && waiting < 3; ++tries) {
        ASSERT_EQ(0, ioctl(h->slFd, FIONREAD, &waiting));
        if (waiting < 3) {
            usleep(1000);
        }
    }
    ASSERT_EQ(3, waiting);
    EXPECT_EQ(-1, Serial_ReadData(h, nullptr, 10));  // null buffer: port untouched
    EXPECT_EQ(2, Serial_ReadData(h, buf, 2));       // at most the buffer size
    EXPECT_EQ(1, Serial_ReadData(h, buf, sizeof buf));
    Serial_Delete(h);
}

TEST_F(PtyTest, WritesInOneCall)
{
    SerialHandle *h = Serial_Create(slave_.c_str(), 3, 1, 0, 0);
    ASSERT_NE(nullptr, h);
    const uint8_t frame[] = {0x55, 0x0A, 0x0D, 0x00, 0xFF};
    EXPECT_EQ(5, Serial_WriteData(h, frame, 5));
    EXPECT_EQ(std::string("\x55\x0A\x0D\x00\xFF", 5), ReadMaster());
    EXPECT_EQ(-1, Serial_WriteData(h, nullptr, 5));
    Serial_Delete(h);
}

TEST(Serial, NullAndClosedHandles)
{
    uint8_t buf[4] = {};
    EXPECT_EQ(-1, Serial_Delete(nullptr));
    EXPECT_EQ(-1, Serial_ReadData(nullptr, buf, 4));
    EXPECT_EQ(-1, Serial_WriteData(nullptr, buf, 4));
    EXPECT_EQ(0, Serial_Is_Acm_Valid(nullptr));
    EXPECT_EQ(nullptr, Serial_Create(nullptr, 3, 1, 0, 0));
    SerialHandle closed = {-1, 0};
    EXPECT_EQ(-1, Serial_ReadData(&closed, buf, 4));
    EXPECT_EQ(-1, Serial_WriteData(&closed, buf, 4));
    EXPECT_EQ(0, Serial_Is_Acm_Valid(&closed));
}

TEST(Serial, FailedCreateLeavesNothingOpen)
{
    const int before = OpenDescriptors();
    EXPECT_EQ(nullptr, Serial_Create("/nonexistent/ttyX", 3, 1, 0, 0));
    // Opens, but is no terminal: the settings fail and the descriptor is closed.
    char path[] = "/tmp/serial-notatty-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(nullptr, Serial_Create(path, 3, 1, 0, 0));
    unlink(path);
    EXPECT_EQ(before, OpenDescriptors());
}

TEST_F(PtyTest, ResetReopensInPlace)
{
    SerialHandle *h = Serial_Create(slave_.c_str(), 3, 1, 0, 0);
    ASSERT_NE(nullptr, h);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(0, Serial_reset(h, slave_.c_str(), 3, 1, 0, 0));
    EXPECT_EQ("++++++++++++++++++++++++ reset , " + slave_ + " \n", ::testing::internal::GetCapturedStdout());
    EXPECT_EQ(1, h->slResetCnt);
    ASSERT_GE(h->slFd, 0);
    EXPECT_NE(0, fcntl(h->slFd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(2, Serial_WriteData(h, reinterpret_cast<const uint8_t *>("ok"), 2));
    EXPECT_EQ("ok", ReadMaster());
    Serial_Delete(h);
}

// A reopening that fails is reported, not passed off as success; the handle
// stays usable for a later reset.
TEST_F(PtyTest, FailedResetIsReportedAndLeavesNoPort)
{
    SerialHandle *h = Serial_Create(slave_.c_str(), 3, 1, 0, 0);
    ASSERT_NE(nullptr, h);
    const int before = OpenDescriptors();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(-1, Serial_reset(h, "/nonexistent/ttyGS0", 3, 1, 0, 0));
    EXPECT_EQ("++++++++++++++++++++++++ reset , /nonexistent/ttyGS0 \n", ::testing::internal::GetCapturedStdout());
    EXPECT_EQ(1, h->slResetCnt);
    EXPECT_LT(h->slFd, 0);
    EXPECT_EQ(before - 1, OpenDescriptors());  // the old port was closed
    uint8_t buf[4] = {1, 2, 3, 4};
    EXPECT_EQ(-1, Serial_WriteData(h, buf, 4));
    EXPECT_EQ(-1, Serial_ReadData(h, buf, 4));

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(0, Serial_reset(h, slave_.c_str(), 3, 1, 0, 0));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(2, h->slResetCnt);
    EXPECT_EQ(4, Serial_WriteData(h, buf, 4));
    Serial_Delete(h);
}

// A reopening whose set-up fails (a device that is no terminal) reports -1
// like a failed open, and leaves no port behind: the descriptor is closed
// and the handle's is negative, as its header says.
TEST_F(PtyTest, FailedSetUpOnResetLeavesNoPort)
{
    SerialHandle *h = Serial_Create(slave_.c_str(), 3, 1, 0, 0);
    ASSERT_NE(nullptr, h);
    const int before = OpenDescriptors();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(-1, Serial_reset(h, "/dev/null", 3, 1, 0, 0));
    EXPECT_EQ("++++++++++++++++++++++++ reset , /dev/null \n", ::testing::internal::GetCapturedStdout());
    EXPECT_EQ(1, h->slResetCnt);
    EXPECT_LT(h->slFd, 0);
    EXPECT_EQ(before - 1, OpenDescriptors());
    uint8_t buf[2] = {1, 2};
    EXPECT_EQ(-1, Serial_WriteData(h, buf, 2));
    EXPECT_EQ(0, Serial_Delete(h));
}

TEST_F(PtyTest, PlainPtyDoesNotAnswerModemStatus)
{
    SerialHandle *h = Serial_Create(slave_.c_str(), 3, 1, 0, 0);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(0, Serial_Is_Acm_Valid(h));  // a pty has no modem lines
    Serial_Delete(h);
}

TEST(Serial, EnableConsoleBeforeDisableIsRefused)
{
    // Returns before touching any device: safe on this machine.
    EXPECT_EQ(-1, Serial_EnableConsole());
}

}  // namespace
