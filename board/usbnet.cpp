/* USB network link: protocol frames in UDP datagrams on the USB gadget's
 * network interface "usb0".
 *
 * UsbNet_Init binds one UDP socket (close-on-exec) to port kUsbNetPort
 * (wire/cmdset.h) of the IPv4 address that "usb0" has at that moment
 * (SIOCGIFADDR), and ties it to that interface (SO_BINDTODEVICE): datagrams
 * that reach the unit through any other interface are not taken, even when
 * addressed to usb0's address, so the update service cannot be reached from
 * other networks. No usb0, no IPv4 address on it, or a failed bind: -1 and
 * the link stays unusable. A second UsbNet_Init while bound does nothing and
 * returns 0. The link is never re-bound later (an address given to usb0
 * after start is not used).
 *
 * UsbNet_Command_Recv waits up to 100 ms for a datagram, takes it (a
 * datagram longer than the buffer is cut to the buffer) and remembers its
 * sender; -1 when none came. The wait is the socket's receive time-out, so a
 * datagram costs one system call whether it was already queued or not (a
 * windowed push queues many). One datagram is expected to carry whole frames:
 * the reply to a frame goes to the sender of the datagram that completed it.
 * UsbNet_Command_Send sends one datagram to the sender of the last datagram
 * received; -1 before any has been received, or when the send fails.
 */
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "board.h"
#include "wire/cmdset.h"

namespace {

constexpr char kInterface[] = "usb0";
constexpr int kRecvWaitMs = 100;

std::atomic<int> s_slUsbNetFd{-1};
pthread_mutex_t s_tPeerMutex = PTHREAD_MUTEX_INITIALIZER;
struct sockaddr_in s_tPeer;
bool s_bHavePeer = false;

}  // namespace

extern "C" {

int UsbNet_Init(void)
{
    if (s_slUsbNetFd.load() >= 0) {
        return 0;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    std::memcpy(ifr.ifr_name, kInterface, sizeof kInterface);
    struct sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    bool ok = ioctl(fd, SIOCGIFADDR, &ifr) == 0 && ifr.ifr_addr.sa_family == AF_INET;
    if (ok) {
        std::memcpy(&addr, &ifr.ifr_addr, sizeof addr);
        addr.sin_family = AF_INET;
        addr.sin_port = htons(kUsbNetPort);
        const struct timeval wait = {0, kRecvWaitMs * 1000};
        ok = setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, kInterface, sizeof kInterface) == 0 &&
             setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0 &&
             bind(fd, reinterpret_cast<const struct sockaddr *>(&addr), sizeof addr) == 0;
    }
    if (!ok) {
        close(fd);
        return -1;
    }
    pthread_mutex_lock(&s_tPeerMutex);
    s_bHavePeer = false;
    pthread_mutex_unlock(&s_tPeerMutex);
    s_slUsbNetFd.store(fd);
    return 0;
}

int UsbNet_Is_Valid(void)
{
    return s_slUsbNetFd.load() >= 0 ? 1 : 0;
}

int UsbNet_Command_Recv(uint8_t *pucBuf, int slCap)
{
    const int fd = s_slUsbNetFd.load();
    if (fd < 0 || pucBuf == nullptr || slCap <= 0) {
        return -1;
    }
    struct sockaddr_in from;
    socklen_t fromLen = sizeof from;
    std::memset(&from, 0, sizeof from);
    const ssize_t n = recvfrom(fd, pucBuf, static_cast<size_t>(slCap), 0, reinterpret_cast<struct sockaddr *>(&from),
                               &fromLen);
    if (n < 0) {
        return -1;
    }
    if (fromLen == sizeof from && from.sin_family == AF_INET) {
        pthread_mutex_lock(&s_tPeerMutex);
        s_tPeer = from;
        s_bHavePeer = true;
        pthread_mutex_unlock(&s_tPeerMutex);
    }
    return static_cast<int>(n);
}

int UsbNet_Command_Send(const uint8_t *pucBuf, int slLen)
{
    const int fd = s_slUsbNetFd.load();
    if (fd < 0 || pucBuf == nullptr || slLen < 0) {
        return -1;
    }
    pthread_mutex_lock(&s_tPeerMutex);
    const bool have = s_bHavePeer;
    const struct sockaddr_in peer = s_tPeer;
    pthread_mutex_unlock(&s_tPeerMutex);
    if (!have) {
        return -1;
    }
    const ssize_t n = sendto(fd, pucBuf, static_cast<size_t>(slLen), MSG_NOSIGNAL,
                             reinterpret_cast<const struct sockaddr *>(&peer), sizeof peer);
    return n < 0 ? -1 : static_cast<int>(n);
}

}  // extern "C"
