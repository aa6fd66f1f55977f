// Checks and small helpers shared by the guest test programs: one line per
// check ("ok - ..." or "FAIL - ..."), "note - ..." for what is only recorded,
// counted for the closing "N passed, N failed" line the runners look for.
#ifndef TESTS_VM_GUEST_GUEST_CHECK_H
#define TESTS_VM_GUEST_GUEST_CHECK_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace guest {

// The guest programs lay fake files and drive real devices: they run only
// where the test machine's /init has left its marker. Elsewhere the program
// ends with status 2; inside, its output goes out a line at a time.
inline void RefuseOutsideTheGuest(const char *program)
{
    if (access("/etc/vou-vm-guest", F_OK) != 0) {
        std::fprintf(stderr, "%s: not inside the test machine, refusing to run\n", program);
        std::exit(2);
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
}

// In a child about to exec: its standard output and error go to the file
// (created, or emptied).
inline void OutputTo(const char *path)
{
    const int out = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out >= 0) {
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        close(out);
    }
}

inline int g_passed = 0;
inline int g_failed = 0;
// While the console is moved away our own standard output (the console) goes
// with it: lines are held back then and printed once it is back.
inline bool g_holdLines = false;
inline std::vector<std::string> g_heldLines;

inline void Line(const std::string &text)
{
    if (g_holdLines) {
        g_heldLines.push_back(text);
        return;
    }
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

__attribute__((format(printf, 1, 0))) inline std::string Format(const char *format, va_list args)
{
    char buf[512];
    std::vsnprintf(buf, sizeof buf, format, args);
    return buf;
}

__attribute__((format(printf, 2, 3))) inline bool Check(bool ok, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string what = Format(format, args);
    va_end(args);
    Line(std::string(ok ? "ok - " : "FAIL - ") + what);
    (ok ? g_passed : g_failed)++;
    return ok;
}

__attribute__((format(printf, 1, 2))) inline void Note(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string what = Format(format, args);
    va_end(args);
    Line("note - " + what);
}

// The closing line; the program's exit status.
inline int Summary()
{
    std::printf("%d passed, %d failed\n", g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}

inline std::string ReadFile(const char *path)
{
    std::string text;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

inline bool WriteFile(const char *path, const std::vector<uint8_t> &bytes)
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    return close(fd) == 0 && ok;
}

inline bool Exists(const char *path)
{
    struct stat st{};
    return stat(path, &st) == 0;
}

inline double Now()
{
    struct timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Deterministic test bytes (a linear congruential sequence from `seed`).
inline std::vector<uint8_t> Pattern(size_t len, uint32_t seed)
{
    std::vector<uint8_t> bytes(len);
    uint32_t x = seed;
    for (auto &b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return bytes;
}

inline void SleepMs(int ms)
{
    usleep(static_cast<useconds_t>(ms) * 1000u);
}

}  // namespace guest

#endif
