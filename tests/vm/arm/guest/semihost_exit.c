/*
 * Ends the emulated machine through the semihosting exit call: qemu's
 * cubieboard model does not stop on poweroff. Run with qemu's
 * "-semihosting-config enable=on,target=native,userspace=on"; the status
 * qemu then exits with is 0 (reason "application exit"). The verdict is read
 * from the console, so no other status is needed.
 *
 * It must be ARM (not Thumb) code: the trap is "svc 0x123456" there.
 */
#include <stdio.h>
#include <unistd.h>

#define SYS_EXIT 0x18
#define ADP_STOPPED_APPLICATION_EXIT 0x20026

static void semihost_exit(void)
{
	/* Set right before the trap: the calls before it may use these
	 * registers. */
	register long op __asm__("r0") = SYS_EXIT;
	register long reason __asm__("r1") = ADP_STOPPED_APPLICATION_EXIT;
	/* Without semihosting the kernel takes the trap as a system call: make
	 * it one that does not exist. */
	register long nr __asm__("r7") = -1;

	__asm__ volatile("svc 0x123456" : "+r"(op) : "r"(reason), "r"(nr) : "memory");
}

int main(void)
{
	if (access("/etc/vou-vm-guest", F_OK) != 0) {
		fputs("semihost_exit: not inside the test machine, refusing to run\n", stderr);
		return 2;
	}
	fflush(NULL);
	semihost_exit();
	fputs("semihost_exit: the semihosting call returned (not enabled?)\n", stderr);
	return 1;
}
