/*
 * linux2637 PROGRAM [ARGS...]: runs PROGRAM with the running kernel made to
 * answer as the unit's Linux 2.6.37 (ARM EABI) does where the two differ in
 * what a C library or our programs ask of it:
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
 *  - no vDSO (ARM has one from 4.1): the program's auxiliary vector loses
 *    AT_SYSINFO_EHDR, so its clock calls reach the filter as they would
 *    reach 2.6.37's system calls;
 *  - uname's release reads 2.6.x (UNAME26), for code that picks its way by
 *    the kernel's version.
 *
 * What a filter cannot show: flags 2.6.37 ignores rather than refuses
 * (O_PATH, O_TMPFILE, MAP_FIXED_NOREPLACE), files it lacks (/dev/kmsg can
 * be read from 3.5) and drivers that answer differently (softdog, MTD);
 * the guest's checks say where they meet those.
 *
 * The filter and the personality are inherited: everything PROGRAM starts
 * runs under them too. The vDSO is hidden by a short-lived tracer (a
 * grandchild, so nothing is left for PROGRAM to reap) that stops PROGRAM at
 * its exec, rewrites the vector and lets go. The process keeps its pid.
 */
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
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

/* Returns ERR when the accumulator lies in one of the ranges; else goes on. */
static void emit_ranges(struct program *p, const struct range *r, size_t n, int err)
{
    for (size_t i = 0; i < n; i++) {
        emit(p, (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, r[i].lo, 0, 2));
        emit(p, (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, r[i].hi, 1, 0));
        emit(p, (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ((uint32_t)err & SECCOMP_RET_DATA)));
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
        emit_ranges(p, r->bad, r->n_bad, r->err);
        emit_load_nr(p);
    }
    emit_ranges(p, absent_calls, sizeof absent_calls / sizeof absent_calls[0], ENOSYS);
    emit(p, (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
}

static int install_filter(void)
{
    static struct program prog;
    build_filter(&prog);
    if (prog.n > max_insns) {
        fprintf(stderr, "linux2637: the filter needs %zu instructions, more than %d\n", prog.n, max_insns);
        return -1;
    }
    struct sock_fprog fprog = {.len = (unsigned short)prog.n, .filter = prog.insn};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0) {
        fprintf(stderr, "linux2637: installing the seccomp filter: %s\n", strerror(errno));
        return -1;
    }
    return 0;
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

/* The tracer: seizes TARGET, says so on READY, and at TARGET's exec hides
 * the vDSO and detaches. */
static void trace_exec(pid_t target, int ready)
{
    const char ok = ptrace(PTRACE_SEIZE, target, NULL, (void *)PTRACE_O_TRACEEXEC) == 0 ? 'y' : 'n';
    if (write(ready, &ok, 1) != 1 || ok != 'y') {
        return;
    }
    close(ready);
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

/* Starts the tracer as a grandchild; 0 once it holds this process. */
static int start_tracer(void)
{
    int ready[2];
    if (pipe(ready) != 0) {
        return -1;
    }
    const pid_t self = getpid();
    const pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        if (fork() == 0) {
            trace_exec(self, ready[1]);
        }
        _exit(0);
    }
    close(ready[1]);
    char ok = 'n';
    if (child > 0) {
        waitpid(child, NULL, 0);
        if (read(ready[0], &ok, 1) != 1) {
            ok = 'n';
        }
    }
    close(ready[0]);
    return ok == 'y' ? 0 : -1;
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: linux2637 PROGRAM [ARGS...]\n");
        return 2;
    }
    if (start_tracer() != 0) {
        fprintf(stderr, "linux2637: no tracer to hide the vDSO: %s\n", strerror(errno));
        return 127;
    }
    if (personality((unsigned long)personality(0xffffffff) | UNAME26) == -1 || install_filter() != 0) {
        return 127;
    }
    execvp(argv[1], argv + 1);
    fprintf(stderr, "linux2637: %s: %s\n", argv[1], strerror(errno));
    return 127;
}
