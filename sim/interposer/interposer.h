// The sandbox's ioctl interposer: an LD_PRELOAD library that answers ioctls
// on descriptors whose path is one of the fake device files of the sandbox
// (plain files or pty slaves bound at the board's fixed device paths), and
// logs every call it answers.
//
// Each fake device lives in a file of its own (dev_<name>.cpp) and registers
// a FakeDevice from a static constructor. Requests are compared on their low
// 32 bits, as the board's 32-bit ABI sees them.
//
// Environment:
//   VOU_IOCTL_LOG    file to append one line per answered call:
//                    "<CLOCK_MONOTONIC ns> <pid> <path> 0x<request> <note> <result>"
//   VOU_DEVICE_STATE directory where devices keep state across processes
//                    (default /tmp/vou-devices)
// Devices read further variables of their own (see each dev_*.cpp), and so
// do the steps (steps.cpp).
#ifndef VOU_INTERPOSER_H
#define VOU_INTERPOSER_H

#include <cstddef>
#include <cstdint>

namespace vouipc {

struct FakeDevice {
    // Exact path as the program opened it (as /proc/self/fd shows it).
    const char *path;
    // Answers one request. Returns the ioctl result; on -1 sets *err to the
    // errno to report. May write a short note (e.g. the argument's value)
    // for the log. Return kNotMine to let the real ioctl run.
    int (*ioctl)(int fd, uint32_t request, void *arg, int *err, char *note, size_t noteSize);
    // Optional: true when this device answers fds of this path (for devices
    // that match by pattern or by environment). Null: exact match on path.
    bool (*matches)(const char *fdPath);
};

constexpr int kNotMine = -2;

void RegisterDevice(const FakeDevice *device);

// The fd's path, as the program opened it (/proc/self/fd); false when it has
// none.
bool FdPath(int fd, char *path, size_t pathSize);

// Appends one line to the log, as for an answered ioctl (devices that
// answer other calls, such as a refused open, log them with it).
void LogCall(const char *path, uint32_t request, const char *note, int result);

// One step of the program (steps.cpp): a call of `kind` ("open", "ioctl")
// on `path` has returned. Logs it and pauses the thread there when asked.
void Step(const char *kind, const char *path, uint32_t request);

// Path of the state file "<state dir>/<name>", for devices that keep state.
void StatePath(const char *name, char *out, size_t outSize);

}  // namespace vouipc

#endif
