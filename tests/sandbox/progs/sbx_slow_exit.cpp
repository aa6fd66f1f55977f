// A stand-in for the update service whose first thread ends before the
// others, as a service's main thread may: it takes the service's lock the
// way update does, and on SIGINT its main thread exits at once while a
// second thread keeps the process (and the lock) for one more second, then
// ends it with status 7. Until then the process is alive although its first
// thread is a zombie.
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "libcommon.h"

namespace {

sem_t g_stop;

void *Stopper(void *)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    int sig = 0;
    sigwait(&set, &sig);
    sem_post(&g_stop);
    sleep(1);
    std::exit(7);
}

}  // namespace

int main()
{
    if (already_running("/var/update.pid") != 0) {
        return 1;
    }
    // Started in the background by a shell, SIGINT comes ignored.
    signal(SIGINT, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    sem_init(&g_stop, 0, 0);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, Stopper, nullptr) != 0) {
        return 1;
    }
    std::puts("sbx_slow_exit: serving");
    std::fflush(stdout);
    while (sem_wait(&g_stop) != 0) {
    }
    pthread_exit(nullptr);
}
