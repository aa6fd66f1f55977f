// Steps of a program, for tests that act at a chosen moment of it (a stop
// signal at each step of a service's start-up). A step is a call on one of
// the board's paths, as the interposer sees it, once the call has returned:
//   "open <path>"               an open of a path under /dev, /var or /mnt
//   "ioctl <path> 0x<request>"  any ioctl on a descriptor of such a path
//   VOU_STEP_LOG    file to append one line per step: "<pid> <tid> <step>"
//   VOU_STEP_PAUSE  "<step>#<n>": the thread that makes the n-th such step
//                   creates <VOU_STEP_GATE>/paused and waits there until
//                   <VOU_STEP_GATE>/go exists; the process's other threads
//                   go on meanwhile
//   VOU_STEP_GATE   the folder of those two files
// Only the process the test started makes steps, none of its children: the
// first process that reads them notes its pid in VOU_STEP_OWNER, which an
// exec keeps (a launcher that execs the program under an emulator hands its
// place on) and a child's own pid does not match.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "interposer.h"

namespace {

char g_log[256];
char g_pause[256];
char g_gate[256];
long g_pauseAt = 0;
std::atomic<long> g_seen{0};

void Take(const char *name, char *out, size_t outSize)
{
    const char *v = std::getenv(name);
    if (v != nullptr) {
        std::snprintf(out, outSize, "%s", v);
    }
}

__attribute__((constructor)) void ReadSteps()
{
    Take("VOU_STEP_LOG", g_log, sizeof g_log);
    Take("VOU_STEP_PAUSE", g_pause, sizeof g_pause);
    Take("VOU_STEP_GATE", g_gate, sizeof g_gate);
    if (g_log[0] == '\0' && g_pause[0] == '\0') {
        return;
    }
    const char *owner = std::getenv("VOU_STEP_OWNER");
    if (owner == nullptr) {
        char pid[24];
        std::snprintf(pid, sizeof pid, "%d", static_cast<int>(getpid()));
        setenv("VOU_STEP_OWNER", pid, 1);
    } else if (std::atoi(owner) != static_cast<int>(getpid())) {
        g_log[0] = '\0';
        g_pause[0] = '\0';
        return;
    }
    char *hash = std::strrchr(g_pause, '#');
    if (hash != nullptr) {
        *hash = '\0';
        g_pauseAt = std::atol(hash + 1);
    }
}

bool OnBoardPath(const char *path)
{
    for (const char *prefix : {"/dev/", "/var/", "/mnt/"}) {
        if (std::strncmp(path, prefix, std::strlen(prefix)) == 0) {
            return true;
        }
    }
    return false;
}

void Append(const char *path, const char *text)
{
    const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (fd >= 0) {
        const ssize_t ignored = write(fd, text, std::strlen(text));
        (void)ignored;
        close(fd);
    }
}

void Pause(const char *step)
{
    char paused[300], go[300];
    std::snprintf(paused, sizeof paused, "%s/paused", g_gate);
    std::snprintf(go, sizeof go, "%s/go", g_gate);
    Append(paused, step);
    while (access(go, F_OK) != 0) {
        usleep(2000);
    }
}

}  // namespace

namespace vouipc {

void Step(const char *kind, const char *path, uint32_t request)
{
    if ((g_log[0] == '\0' && g_pauseAt == 0) || !OnBoardPath(path)) {
        return;
    }
    char step[320];
    if (std::strcmp(kind, "ioctl") == 0) {
        std::snprintf(step, sizeof step, "%s %s 0x%08x", kind, path, request);
    } else {
        std::snprintf(step, sizeof step, "%s %s", kind, path);
    }
    if (g_log[0] != '\0') {
        char line[400];
        std::snprintf(line, sizeof line, "%d %ld %s\n", static_cast<int>(getpid()), static_cast<long>(syscall(SYS_gettid)), step);
        Append(g_log, line);
    }
    if (g_pauseAt > 0 && std::strcmp(step, g_pause) == 0 && ++g_seen == g_pauseAt) {
        Pause(step);
    }
}

}  // namespace vouipc
