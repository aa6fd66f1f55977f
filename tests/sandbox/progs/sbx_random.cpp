// Draws random bytes through libcommon as a freshly booted unit's kernel
// would answer: getrandom does not exist (ENOSYS, as before Linux 3.17; a
// seccomp filter of this process), and the sandbox decides what /dev/random
// and /dev/urandom are. The draw is made in an IPC namespace of its own:
// libcrypto marks a /dev/random it once saw readable for the whole machine in
// a shared memory segment, and skips the wait from then on. Prints
// "random=<result> bytes=<hex>".
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "crypto.h"

namespace {

#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__arm__)
constexpr uint32_t kArch = AUDIT_ARCH_ARM;
#else
#error "no seccomp architecture for this target"
#endif

bool NoGetrandom()
{
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

}  // namespace

int main()
{
    if (unshare(CLONE_NEWIPC) != 0) {
        std::perror("sbx_random: IPC namespace");
        return 2;
    }
    if (!NoGetrandom()) {
        std::perror("sbx_random: seccomp filter");
        return 2;
    }
    uint8_t buf[16] = {};
    const int r = GetRandomData(buf, sizeof buf);
    std::printf("random=%d bytes=", r);
    for (const uint8_t b : buf) {
        std::printf("%02x", b);
    }
    std::printf("\n");
    return 0;
}
