/*
 * linux2637 [--native PROGRAM]... PROGRAM [ARGS...]: runs PROGRAM with the
 * running kernel made to answer as the unit's Linux 2.6.37 (ARM EABI) does
 * where the two differ in what a C library or our programs ask of it:
 *
 *  - every system call numbered after prlimit64 (the last of 2.6.37) is
 *    ENOSYS: statx, getrandom, clock_gettime64, futex_time64, clone3, rseq,
 *    close_range, faccessat2, syncfs, sendmmsg, setns, memfd_create, ...;
 *    of the ARM-private calls, those after set_tls (get_tls);
 *  - arguments that 2.6.37 refuses with EINVAL: fstatat64 with any flag
 *    but AT_SYMLINK_NOFOLLOW (AT_EMPTY_PATH is 2.6.39), clock ids after
 *    CLOCK_MONOTONIC_COARSE (CLOCK_BOOTTIME and later) for the clock and
 *    timer calls, timerfd on any clock but the first two, fcntl commands
 *    after F_GETPIPE_SZ and the open-file-description locks, prctl options
 *    after PR_MCE_KILL_GET, madvise advice it does not know;
 *  - no vDSO (ARM has one from 4.1): PROGRAM's auxiliary vector loses
 *    AT_SYSINFO_EHDR, so its clock calls reach the kernel as system calls,
 *    as on 2.6.37 (what PROGRAM starts gets the vDSO back: only a tracer
 *    following every exec could take it from them);
 *  - uname's release reads 2.6.x (UNAME26), for code that picks its way by
 *    the kernel's version.
 *
 * A seccomp filter picks out those calls and hands each to a supervisor,
 * which answers with 2.6.37's error, except for the programs named with
 * --native: they stand in for the unit's own user space (the guest's
 * BusyBox for the unit's, whose C library is built for its kernel), and
 * their calls go on to the kernel as they are. The filter is inherited:
 * every other program PROGRAM starts meets 2.6.37's answers too. The
 * supervisor, a grandchild (so nothing is left for PROGRAM to reap), first
 * stops PROGRAM at its exec to hide the vDSO, then serves until no process
 * under the filter is left. PROGRAM keeps this process's pid.
 *
 * What a filter cannot show: flags 2.6.37 ignores rather than refuses
 * (O_PATH, O_TMPFILE, MAP_FIXED_NOREPLACE), files it lacks (/dev/kmsg can
 * be read from 3.5) and drivers that answer differently (softdog, MTD);
 * the guest's checks say where they meet those.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdint.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef __arm__
#error "linux2637 filters 32-bit ARM (EABI) system calls"
#endif

/* Values that a 2.6.37 kernel refuses, as closed ranges. */
struct range {
    uint32_t lo, hi;
};

/* One call whose argument ARG has values 2.6.37 refuses with ERR. */
struct arg_rule {
    uint32_t nr;
    uint32_t arg;
    int err;
    const struct range *bad;
    size_t n_bad;
};

#define RANGES(...) (const struct range[]){__VA_ARGS__}, sizeof((const struct range[]){__VA_ARGS__}) / sizeof(struct range)
#define ANY_ABOVE(n) {(n) + 1u, UINT32_MAX}
/* Clock ids of 2.6.37: CLOCK_REALTIME (0) .. CLOCK_MONOTONIC_COARSE (6);
 * negative ones are the CPU-time clocks of processes and threads. */
#define CLOCK_IDS_AFTER(n) {(n) + 1u, INT32_MAX}

static const struct arg_rule arg_rules[] = {
    {__NR_fstatat64, 3, EINVAL, RANGES({1, 0xff}, ANY_ABOVE(0x100))},
    {__NR_clock_gettime, 0, EINVAL, RANGES(CLOCK_IDS_AFTER(6))},
    {__NR_clock_settime, 0, EINVAL, RANGES(CLOCK_IDS_AFTER(6))},
    {__NR_clock_getres, 0, EINVAL, RANGES(CLOCK_IDS_AFTER(6))},
    {__NR_clock_nanosleep, 0, EINVAL, RANGES(CLOCK_IDS_AFTER(6))},
    {__NR_timer_create, 0, EINVAL, RANGES(CLOCK_IDS_AFTER(6))},
    {__NR_timerfd_create, 0, EINVAL, RANGES(CLOCK_IDS_AFTER(1))},
    /* F_OFD_GETLK .. F_OFD_SETLKW (3.15); after F_GETPIPE_SZ (1032). */
    {__NR_fcntl64, 1, EINVAL, RANGES({36, 38}, ANY_ABOVE(1032))},
    {__NR_fcntl, 1, EINVAL, RANGES({36, 38}, ANY_ABOVE(1032))},
    /* After PR_MCE_KILL_GET (34). */
    {__NR_prctl, 0, EINVAL, RANGES(ANY_ABOVE(34))},
    /* Known: 0-4, MADV_REMOVE .. MADV_UNMERGEABLE (9-13), MADV_HWPOISON,
     * MADV_SOFT_OFFLINE (100, 101). */
    {__NR_madvise, 2, EINVAL, RANGES({5, 8}, {14, 99}, ANY_ABOVE(101))},
};

/* Call numbers that 2.6.37 does not have. */
static const struct range absent_calls[] = {
    {__NR_prlimit64 + 1u, __ARM_NR_BASE - 1u},
    ANY_ABOVE(__ARM_NR_set_tls),
};

static int in_ranges(uint32_t v, const struct range *r, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (v >= r[i].lo && v <= r[i].hi) {
            return 1;
        }
    }
    return 0;
}

/* 2.6.37's error for a call the filter picked out; 0 for one it takes. */
static int refusal(const struct seccomp_data *d)
{
    for (size_t i = 0; i < sizeof arg_rules / sizeof arg_rules[0]; i++) {
        const struct arg_rule *r = &arg_rules[i];
        if ((uint32_t)d->nr == r->nr && in_ranges((uint32_t)d->args[r->arg], r->bad, r->n_bad)) {
            return r->err;
        }
    }
    return in_ranges((uint32_t)d->nr, absent_calls, sizeof absent_calls / sizeof absent_calls[0]) ? ENOSYS : 0;
}

enum { max_insns = 256 };

struct program {
    struct sock_filter insn[max_insns];
    size_t n;
};

static void emit(struct program *p, struct sock_filter insn)
{
    if (p->n < max_insns) {
        p->insn[p->n] = insn;
    }
    p->n++;
}

/* Hands the call to the supervisor when the accumulator lies in one of the
 * ranges; else goes on. */
static void emit_ranges(struct program *p, const struct range *r, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        emit(p, (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, r[i].lo, 0, 2));
        emit(p, (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, r[i].hi, 1, 0));
        emit(p, (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
    }
}

static void emit_load_nr(struct program *p)
{
    emit(p, (struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)));
}

/* The low word of argument ARG (little-endian). */
static void emit_load_arg(struct program *p, uint32_t arg)
{
    emit(p, (struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                                         (uint32_t)offsetof(struct seccomp_data, args) + 8u * arg));
}

static void build_filter(struct program *p)
{
    p->n = 0;
    emit(p, (struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)));
    emit(p, (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_ARM, 1, 0));
    emit(p, (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    emit_load_nr(p);
    for (size_t i = 0; i < sizeof arg_rules / sizeof arg_rules[0]; i++) {
        const struct arg_rule *r = &arg_rules[i];
        /* Skips the argument's load, its ranges and the reload of nr. */
        const size_t block = 1 + 3 * r->n_bad + 1;
        emit(p, (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, r->nr, 0, (uint8_t)block));
        emit_load_arg(p, r->arg);
        emit_ranges(p, r->bad, r->n_bad);
        emit_load_nr(p);
    }
    emit_ranges(p, absent_calls, sizeof absent_calls / sizeof absent_calls[0]);
    emit(p, (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
}

/* Installs the filter; its listener, or -1. */
static int install_filter(void)
{
    static struct program prog;
    build_filter(&prog);
    if (prog.n > max_insns) {
        fprintf(stderr, "linux2637: the filter needs %zu instructions, more than %d\n", prog.n, max_insns);
        return -1;
    }
    struct sock_fprog fprog = {.len = (unsigned short)prog.n, .filter = prog.insn};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        fprintf(stderr, "linux2637: no_new_privs: %s\n", strerror(errno));
        return -1;
    }
    const long fd = syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &fprog);
    if (fd < 0) {
        fprintf(stderr, "linux2637: installing the seccomp filter: %s\n", strerror(errno));
    }
    return (int)fd;
}

/* At PID's exec stop: turns AT_SYSINFO_EHDR in its auxiliary vector (above
 * argc, argv and envp on its new stack) into AT_IGNORE. */
static int hide_vdso(pid_t pid)
{
    struct user_regs regs;
    if (ptrace(PTRACE_GETREGS, pid, NULL, &regs) != 0) {
        return -1;
    }
    const long word = (long)sizeof(long);
    long at = (long)regs.uregs[13];
    errno = 0;
    const long argc = ptrace(PTRACE_PEEKDATA, pid, (void *)at, NULL);
    at += (argc + 2) * word;
    while (ptrace(PTRACE_PEEKDATA, pid, (void *)at, NULL) != 0 && errno == 0) {
        at += word;
    }
    for (at += word; errno == 0; at += 2 * word) {
        const long type = ptrace(PTRACE_PEEKDATA, pid, (void *)at, NULL);
        if (type == 0) {
            break;
        }
        if (type == 33 /* AT_SYSINFO_EHDR */ &&
            ptrace(PTRACE_POKEDATA, pid, (void *)at, (void *)1 /* AT_IGNORE */) != 0) {
            return -1;
        }
    }
    return errno == 0 ? 0 : -1;
}

/* Waits for TARGET's exec, hides the vDSO there and lets go. */
static void trace_exec(pid_t target)
{
    int status;
    while (waitpid(target, &status, __WALL) == target && WIFSTOPPED(status)) {
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXEC << 8))) {
            if (hide_vdso(target) != 0) {
                fprintf(stderr, "linux2637: hiding the vDSO: %s\n", strerror(errno));
            }
            ptrace(PTRACE_DETACH, target, NULL, NULL);
            return;
        }
        const int sig = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
        ptrace(PTRACE_CONT, target, NULL, (void *)(long)sig);
    }
}

/* Programs whose calls go on to the kernel as they are (--native). */
static char **native;
static int n_native;

static int is_native(pid_t pid)
{
    char link[64], exe[PATH_MAX];
    snprintf(link, sizeof link, "/proc/%d/exe", (int)pid);
    const ssize_t n = readlink(link, exe, sizeof exe - 1);
    if (n <= 0) {
        return 0;
    }
    exe[n] = '\0';
    for (int i = 0; i < n_native; i++) {
        if (strcmp(exe, native[i]) == 0) {
            return 1;
        }
    }
    return 0;
}

/* Answers the filter's notifications until no process is under it. */
static void serve(int listener)
{
    struct pollfd pfd = {.fd = listener, .events = POLLIN};
    while (poll(&pfd, 1, -1) >= 0 || errno == EINTR) {
        if (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) {
            return;
        }
        if (!(pfd.revents & POLLIN)) {
            continue;
        }
        struct seccomp_notif req;
        memset(&req, 0, sizeof req);
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0) {
            continue;  /* the caller has gone (ENOENT), or a signal */
        }
        struct seccomp_notif_resp resp = {.id = req.id};
        const int err = is_native((pid_t)req.pid) ? 0 : refusal(&req.data);
        if (err == 0) {
            resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        } else {
            resp.error = -err;
        }
        ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);
    }
}

/* Receives one descriptor over the socket; -1 when none came. */
static int receive_fd(int sock)
{
    char byte;
    char control[CMSG_SPACE(sizeof(int))];
    struct iovec iov = {.iov_base = &byte, .iov_len = 1};
    struct msghdr msg = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = control, .msg_controllen = sizeof control};
    if (recvmsg(sock, &msg, 0) != 1) {
        return -1;
    }
    const struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
    int fd = -1;
    if (c != NULL && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        memcpy(&fd, CMSG_DATA(c), sizeof fd);
    }
    return fd;
}

static int send_fd(int sock, int fd)
{
    char byte = 'f';
    char control[CMSG_SPACE(sizeof(int))];
    memset(control, 0, sizeof control);
    struct iovec iov = {.iov_base = &byte, .iov_len = 1};
    struct msghdr msg = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = control, .msg_controllen = sizeof control};
    struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
    return sendmsg(sock, &msg, 0) == 1 ? 0 : -1;
}

/* Lets go of every descriptor the supervisor inherited but SOCK, its
 * standard ones going to /dev/null (errors to the console): held open, a
 * pipe to PROGRAM's reader would keep the reader from its end of file, and
 * so from reaping PROGRAM, which the supervisor waits for. */
static void detach_descriptors(int sock)
{
    const int null = open("/dev/null", O_RDWR);
    const int console = open("/dev/console", O_WRONLY | O_NOCTTY);
    dup2(null, 0);
    dup2(null, 1);
    dup2(console >= 0 ? console : null, 2);
    for (int fd = 3; fd < 1024; fd++) {
        if (fd != sock) {
            close(fd);
        }
    }
}

/* The supervisor: seizes TARGET, says so on SOCK, takes the filter's
 * listener from it, hides the vDSO at TARGET's exec, then serves. */
static void supervise(pid_t target, int sock)
{
    detach_descriptors(sock);
    const char ok = ptrace(PTRACE_SEIZE, target, NULL, (void *)PTRACE_O_TRACEEXEC) == 0 ? 'y' : 'n';
    if (write(sock, &ok, 1) != 1 || ok != 'y') {
        return;
    }
    const int listener = receive_fd(sock);
    close(sock);
    if (listener < 0) {
        return;
    }
    trace_exec(target);
    serve(listener);
}

/* Starts the supervisor as a grandchild; its end of the socket once it
 * holds this process, else -1. */
static int start_supervisor(void)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        return -1;
    }
    const pid_t self = getpid();
    const pid_t child = fork();
    if (child == 0) {
        close(sv[0]);
        if (fork() == 0) {
            supervise(self, sv[1]);
        }
        _exit(0);
    }
    close(sv[1]);
    char ok = 'n';
    if (child > 0) {
        waitpid(child, NULL, 0);
        if (read(sv[0], &ok, 1) != 1) {
            ok = 'n';
        }
    }
    if (ok != 'y') {
        close(sv[0]);
        return -1;
    }
    return sv[0];
}

int main(int argc, char **argv)
{
    int first = 1;
    native = calloc((size_t)argc, sizeof *native);
    while (first + 1 < argc && strcmp(argv[first], "--native") == 0) {
        native[n_native++] = argv[first + 1];
        first += 2;
    }
    if (first >= argc || native == NULL) {
        fprintf(stderr, "usage: linux2637 [--native PROGRAM]... PROGRAM [ARGS...]\n");
        return 2;
    }
    const int sock = start_supervisor();
    if (sock < 0) {
        fprintf(stderr, "linux2637: no supervisor: %s\n", strerror(errno));
        return 127;
    }
    if (personality((unsigned long)personality(0xffffffff) | UNAME26) == -1) {
        fprintf(stderr, "linux2637: personality: %s\n", strerror(errno));
        return 127;
    }
    const int listener = install_filter();
    if (listener < 0 || send_fd(sock, listener) != 0) {
        return 127;
    }
    close(listener);
    close(sock);
    execvp(argv[first], argv + first);
    fprintf(stderr, "linux2637: %s: %s\n", argv[first], strerror(errno));
    return 127;
}
