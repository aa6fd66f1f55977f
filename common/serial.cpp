/*
 * Drives a tty through a small heap handle that owns one descriptor. Create and reset follow the
 * same path: open, mark close-on-exec, then SetAttr, which reads the current termios, lets
 * ApplySettings change it and writes it back. A failed setup closes the descriptor, so a
 * non-negative one in a handle belongs to a configured port. Apart from the handles, the console
 * pair shares a saved termios in file-level state: Serial_DisableConsole must have saved it before
 * Serial_EnableConsole can restore it.
 */
#include "serial.h"
#include "serial_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Index and termios speed of each supported rate.
const int32_t s_aslBandRate[5][2] = {
    {SERIAL_BAUD_9600, B9600},     {SERIAL_BAUD_19200, B19200},   {SERIAL_BAUD_38400, B38400},
    {SERIAL_BAUD_115200, B115200}, {SERIAL_BAUD_230400, B230400},
};

// Set once s_tConsoleAttrBak holds real attributes and not cleared afterwards, so a repeated
// disable cannot replace the first saved settings with later ones.
bool s_bConsoleAttrBakValid = false;
struct termios s_tConsoleAttrBak;

// O_NONBLOCK also keeps open() from waiting for a carrier, since CLOCAL is set only later, in
// SetAttr.
constexpr int kOpenFlags = O_RDWR | O_NOCTTY | O_NONBLOCK;

void SetCloexec(int fd)
{
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) {
        fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

// Starts from the device's current settings because ApplySettings changes only some bits and
// leaves values outside its ranges as they are.
int SetAttr(int fd, int baud, int dataBits, int stopBits, int parity)
{
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0) {
        return -1;
    }
    lc_detail::ApplySettings(tio, baud, dataBits, stopBits, parity);
    // Bytes queued under the old speed or format are dropped before the switch; the second flush
    // drops those that slipped in before the new settings took hold.
    tcflush(fd, TCIOFLUSH);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        return -1;
    }
    tcflush(fd, TCIOFLUSH);
    return 0;
}

}  // namespace

void lc_detail::ApplySettings(struct termios &tio, int baud, int dataBits, int stopBits, int parity)
{
    if (baud >= 0 && baud < 5) {
        const auto speed = static_cast<speed_t>(s_aslBandRate[baud][1]);
        cfsetispeed(&tio, speed);
        cfsetospeed(&tio, speed);
    }

    // The size field has to be cleared before a size is ORed in, or old bits would mix with the
    // new ones. Any other dataBits value leaves it zero, which is CS5.
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
    if (dataBits == SERIAL_DATA_BITS_7) {
        tio.c_cflag |= CS7;
    } else if (dataBits == SERIAL_DATA_BITS_8) {
        tio.c_cflag |= CS8;
    }

    if (stopBits == SERIAL_STOP_BITS_1) {
        tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
    } else if (stopBits == SERIAL_STOP_BITS_2) {
        tio.c_cflag |= CSTOPB;
    }

    switch (parity) {
    case SERIAL_PARITY_NONE:
        tio.c_cflag &= ~static_cast<tcflag_t>(PARENB);
        tio.c_iflag &= ~static_cast<tcflag_t>(INPCK);
        break;
    case SERIAL_PARITY_ODD:
        tio.c_cflag |= PARENB | PARODD;
        tio.c_iflag |= INPCK;
        break;
    case SERIAL_PARITY_EVEN:
        tio.c_cflag |= PARENB;
        // PARODD may still be set from an earlier odd setting, and with PARENB it would select odd
        // parity.
        tio.c_cflag &= ~static_cast<tcflag_t>(PARODD);
        tio.c_iflag |= INPCK;
        break;
    default:
        break;
    }

    // CLOCAL ignores the modem control lines, so a cable without carrier detect works; CREAD turns
    // the receiver on.
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ISIG);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST | ONLCR | OCRNL);
    // Without these, the driver would take XON/XOFF bytes as flow control and swap CR and LF,
    // which corrupts binary data.
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | ICRNL | INLCR);
    // With both at zero, read() returns at once with whatever is queued, and gives 0 when that is
    // nothing.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
}

extern "C" {

SerialHandle *Serial_Create(const char *pcPath, int slBaud, int slDataBits, int slStopBits, int slParity)
{
    if (pcPath == nullptr) {
        return nullptr;
    }
    // The zeroed record starts slResetCnt at 0. Each failure path below undoes what was acquired
    // so far, so the caller gets either a configured port or null.
    auto *handle = static_cast<SerialHandle *>(std::calloc(1, sizeof(SerialHandle)));
    if (handle == nullptr) {
        return nullptr;
    }
    handle->slFd = open(pcPath, kOpenFlags);
    if (handle->slFd < 0) {
        std::free(handle);
        return nullptr;
    }
    SetCloexec(handle->slFd);
    if (SetAttr(handle->slFd, slBaud, slDataBits, slStopBits, slParity) != 0) {
        close(handle->slFd);
        std::free(handle);
        return nullptr;
    }
    return handle;
}

int Serial_Delete(SerialHandle *ptHandle)
{
    if (ptHandle == nullptr) {
        return -1;
    }
    if (ptHandle->slFd >= 0) {
        close(ptHandle->slFd);
    }
    std::free(ptHandle);
    return 0;
}

int Serial_ReadData(SerialHandle *ptHandle, uint8_t *pucBuf, int slSize)
{
    if (ptHandle == nullptr || ptHandle->slFd < 0 || pucBuf == nullptr || slSize < 0) {
        return -1;
    }
    // The zero-timeout poll turns "nothing queued" into -1, where a bare read would give 0 under
    // VMIN = VTIME = 0. A hang-up or error reported without POLLIN also gives -1.
    struct pollfd pfd = {ptHandle->slFd, POLLIN, 0};
    if (poll(&pfd, 1, 0) <= 0 || (pfd.revents & POLLIN) == 0) {
        return -1;
    }
    return static_cast<int>(read(ptHandle->slFd, pucBuf, static_cast<size_t>(slSize)));
}

int Serial_WriteData(SerialHandle *ptHandle, const uint8_t *pucBuf, int slLen)
{
    if (ptHandle == nullptr || ptHandle->slFd < 0 || pucBuf == nullptr || slLen < 0) {
        return -1;
    }
    return static_cast<int>(write(ptHandle->slFd, pucBuf, static_cast<size_t>(slLen)));
}

// The handle's address stays the same, so other holders of the pointer go on using it. The old
// port is closed before the new open; a null path therefore just closes it and returns -1. Failed
// attempts count in slResetCnt too.
int Serial_reset(SerialHandle *ptHandle, const char *pcPath, int slBaud, int slDataBits, int slStopBits,
                 int slParity)
{
    if (ptHandle == nullptr) {
        return -1;
    }
    if (ptHandle->slFd >= 0) {
        close(ptHandle->slFd);
    }
    ptHandle->slFd = (pcPath != nullptr) ? open(pcPath, kOpenFlags) : -1;
    int result = -1;
    if (ptHandle->slFd >= 0) {
        SetCloexec(ptHandle->slFd);
        result = SetAttr(ptHandle->slFd, slBaud, slDataBits, slStopBits, slParity);
    }
    // A port that could not be set up is no port, as in Serial_Create: its
    // reads and writes would not be raw 8N1. The failure is reported, not
    // passed off as 0, and the handle waits for the next reset.
    if (result != 0 && ptHandle->slFd >= 0) {
        close(ptHandle->slFd);
        ptHandle->slFd = -1;
    }
    ptHandle->slResetCnt++;
    std::printf("++++++++++++++++++++++++ reset , %s \n", pcPath != nullptr ? pcPath : "(null)");
    return result;
}

int Serial_Is_Acm_Valid(SerialHandle *ptHandle)
{
    if (ptHandle == nullptr) {
        return 0;
    }
    int status = 0;
    // A negative descriptor left by a failed reset makes the ioctl fail, so it too reports 0.
    return ioctl(ptHandle->slFd, TIOCMGET, &status) < 0 ? 0 : 1;
}

int Serial_DisableConsole(void)
{
    // O_NOCTTY on both: a daemon (a session leader without a terminal) would
    // otherwise acquire the terminal as its controlling one, and a hang-up or
    // Ctrl-C there would end it.
    if (!s_bConsoleAttrBakValid) {
        const int console = open("/dev/console", O_RDWR | O_NOCTTY);
        if (console < 0) {
            return -1;
        }
        SetCloexec(console);
        const int got = tcgetattr(console, &s_tConsoleAttrBak);
        close(console);
        if (got != 0) {
            return -1;
        }
        s_bConsoleAttrBakValid = true;
    }
    const int tty = open("/dev/tty1", O_RDWR | O_NOCTTY);
    if (tty < 0) {
        return -1;
    }
    SetCloexec(tty);
    // On Linux, TIOCCONS redirects console output to the terminal it is issued on, here tty1.
    ioctl(tty, TIOCCONS);
    close(tty);
    return 0;
}

int Serial_EnableConsole(void)
{
    if (!s_bConsoleAttrBakValid) {
        return -1;
    }
    const int console = open("/dev/console", O_RDWR | O_NOCTTY);
    if (console < 0) {
        return -1;
    }
    SetCloexec(console);
    // The order matters: pending output is sent first, so the flush then discards only unread
    // input and no console text is cut off.
    tcdrain(console);
    tcflush(console, TCIOFLUSH);
    tcsetattr(console, TCSADRAIN, &s_tConsoleAttrBak);
    // Issued on /dev/console itself, TIOCCONS ends the redirection instead of starting one.
    ioctl(console, TIOCCONS);
    close(console);
    return 0;
}

}  // extern "C"
