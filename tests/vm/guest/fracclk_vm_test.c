/*
 * Runs inside the test virtual machine, after /init has tried to load
 * fracclk on its own and then loaded the display driver stand-in (vpss) and
 * fracclk:
 *
 *   fracclk_vm_test OUTMODE ALONE_RC STUB_RC FRACCLK_RC
 *
 * OUTMODE is the path of the outmode tool in the guest, the other three are
 * the exit statuses of those three insmod runs. Prints one line per check
 * and closes with "N passed, N failed".
 *
 * It lays fake files over /sys/devices/platform and /dev/mem, so it runs
 * only where the test machine's /init has left its marker file.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#define FRACCLK_SET_FRACM 0x40045600U
#define MISC_MAJOR_NUMBER 10U
#define HDMI_MODE_REG 0x48106000L
#define SDI_MODE_REG 0x4810A000L

/* Addresses user space must not hand the kernel, by word size: amd64's
 * kernel text and direct map and the top of its 47-bit user space; 32-bit
 * ARM with the 3G/1G split: kernel from 0xC0000000 (text just above it,
 * lowmem mapped from there), modules below it, user space ending at
 * 0xBF000000. */
#if ULONG_MAX > 0xffffffffUL
#define KERNEL_TEXT_ADDR 0xffffffff81000000UL
#define KERNEL_DIRECT_MAP_ADDR 0xffff888000001000UL
#define USER_END_ADDR 0x0000800000000000UL
#else
#define KERNEL_TEXT_ADDR 0xc0008000UL
#define KERNEL_DIRECT_MAP_ADDR 0xc1000000UL
#define USER_END_ADDR 0xbf000000UL
#endif

static int passed;
static int failed;

static void check(int ok, const char *format, ...)
{
	va_list args;

	va_start(args, format);
	printf("%s - ", ok ? "ok" : "FAIL");
	vprintf(format, args);
	printf("\n");
	va_end(args);
	fflush(stdout);
	if (ok)
		passed++;
	else
		failed++;
}

static long stub_param(const char *name)
{
	char path[128];
	char text[32] = "";
	FILE *file;

	snprintf(path, sizeof path, "/sys/module/vpss/parameters/%s", name);
	file = fopen(path, "r");
	if (file == NULL)
		return LONG_MIN;
	if (fgets(text, sizeof text, file) == NULL)
		text[0] = '\0';
	fclose(file);
	return strtol(text, NULL, 10);
}

static int module_loaded(const char *name)
{
	char line[256];
	size_t len = strlen(name);
	int found = 0;
	FILE *file = fopen("/proc/modules", "r");

	if (file == NULL)
		return 0;
	while (fgets(line, sizeof line, file) != NULL)
		found = found || (strncmp(line, name, len) == 0 && line[len] == ' ');
	fclose(file);
	return found;
}

static int delete_module(const char *name)
{
	return (int)syscall(SYS_delete_module, name, O_NONBLOCK);
}

static void put_file(const char *path, const char *content)
{
	FILE *file = fopen(path, "w");

	if (file != NULL) {
		fputs(content, file);
		fclose(file);
	}
}

static size_t read_file(const char *path, char *buf, size_t size)
{
	size_t n = 0;
	FILE *file = fopen(path, "r");

	if (file != NULL) {
		n = fread(buf, 1, size, file);
		fclose(file);
	}
	return n;
}

static int file_is(const char *path, const char *content, size_t len)
{
	char buf[256];
	size_t n = read_file(path, buf, sizeof buf);

	return n == len && memcmp(buf, content, len) == 0;
}

static uint32_t mem_word(long offset)
{
	uint32_t word = 0;
	int fd = open("/dev/mem", O_RDONLY);

	if (fd >= 0) {
		if (pread(fd, &word, sizeof word, offset) != (ssize_t)sizeof word)
			word = 0xDEADDEAD;
		close(fd);
	}
	return word;
}

static void set_mem_word(int fd, long offset, uint32_t word)
{
	if (pwrite(fd, &word, sizeof word, offset) != (ssize_t)sizeof word)
		printf("# cannot preset the word at 0x%lx\n", offset);
}

/* Runs a program with its output on ours; returns its exit status. */
static int run(char *const argv[])
{
	int status = -1;
	pid_t pid;

	fflush(stdout);
	pid = fork();
	if (pid == 0) {
		execv(argv[0], argv);
		_exit(127);
	}
	if (pid < 0 || waitpid(pid, &status, 0) != pid)
		return -1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

static void test_loading(int alone_rc, int stub_rc, int fracclk_rc)
{
	struct stat st;

	check(alone_rc != 0, "fracclk refuses to load without the display driver (insmod status %d)", alone_rc);
	check(stub_rc == 0, "display driver stand-in vpss loads");
	check(fracclk_rc == 0, "fracclk loads after vpss");
	check(module_loaded("vpss") && module_loaded("fracclk"), "both modules listed in /proc/modules");
	check(stat("/dev/fracclk", &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == MISC_MAJOR_NUMBER,
	      "/dev/fracclk is a misc character device");
	check(access("/sys/class/misc/fracclk", F_OK) == 0, "misc class device fracclk exists");
}

static void test_values(int fd)
{
	static const int values[] = { 189560, 129120, 0, 262143, 262144, -5, INT_MAX, INT_MIN };
	size_t i;

	for (i = 0; i < sizeof values / sizeof values[0]; i++) {
		long calls = stub_param("fracm_calls");
		int value = values[i];
		int rc = ioctl(fd, FRACCLK_SET_FRACM, &value);

		check(rc == 0 && stub_param("fracm_calls") == calls + 1 && stub_param("fracm_last") == values[i],
		      "FRACCLK_SET_FRACM %d reaches set_fracm unchanged (rc %d, last %ld)", values[i], rc,
		      stub_param("fracm_last"));
	}
}

static void test_bad_pointers(int fd)
{
	long page = sysconf(_SC_PAGESIZE);
	char *pages = mmap(NULL, (size_t)page * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	char *gone = mmap(NULL, (size_t)page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	struct {
		const char *what;
		unsigned long arg;
	} cases[] = {
		{ "null pointer", 0 },
		{ "kernel text address", KERNEL_TEXT_ADDR },
		{ "kernel direct map address", KERNEL_DIRECT_MAP_ADDR },
		{ "last bytes of the address space", (unsigned long)-2 },
		{ "range running past the end of user space", USER_END_ADDR - 2 },
		{ "unmapped user page", (unsigned long)gone },
		{ "int straddling the end of a mapping", 0 },
	};
	size_t i;

	munmap(gone, (size_t)page);
	munmap(pages + page, (size_t)page);
	cases[6].arg = (unsigned long)(pages + page - 2);

	for (i = 0; i < sizeof cases / sizeof cases[0]; i++) {
		long calls = stub_param("fracm_calls");
		int rc;

		errno = 0;
		rc = ioctl(fd, FRACCLK_SET_FRACM, cases[i].arg);
		check(rc == -1 && errno == EFAULT && stub_param("fracm_calls") == calls,
		      "%s: -1/EFAULT and set_fracm not called (rc %d, errno %d)", cases[i].what, rc, errno);
	}
	munmap(pages, (size_t)page);
}

static void test_other_commands(int fd)
{
	static const unsigned int commands[] = {
		0x80045600U, /* the read-direction twin */
		0xC0045600U, /* read-write */
		0x40045601U, /* next number */
		0x40085600U, /* other size */
		0x40045700U, /* other type */
		0U,
		0xDEADBEEFU,
	};
	size_t i;

	for (i = 0; i < sizeof commands / sizeof commands[0]; i++) {
		long calls = stub_param("fracm_calls");
		int value = 4242;
		int rc_valid = ioctl(fd, commands[i], &value);
		/* The argument is not looked at, so even a bad one succeeds. */
		int rc_bad = ioctl(fd, commands[i], KERNEL_TEXT_ADDR);

		check(rc_valid == 0 && rc_bad == 0 && stub_param("fracm_calls") == calls,
		      "command 0x%08x: 0, argument untouched, set_fracm not called (rc %d/%d)", commands[i],
		      rc_valid, rc_bad);
	}
}

/* outmode on the guest, against a display driver's sysfs directory and a
 * memory device made of files, as the sandbox tests lay them out. */
static void test_outmode(const char *outmode)
{
	static const char *const attrs[] = {
		"/sys/devices/platform/vpss/display0/enabled", "/sys/devices/platform/vpss/display0/timings",
		"/sys/devices/platform/vpss/display1/enabled", "/sys/devices/platform/vpss/display1/timings",
	};
	static const char timing[] = "148500,1920/88/148/44,1080/4/36/5,1";
	char *const good[] = { (char *)outmode, "hdmi", "1080p-60", "189560", "0", NULL };
	char *const refused[] = { (char *)outmode, "sdi", "480p", "129120", "0", NULL };
	long calls;
	size_t i;
	int fd;
	int rc;

	if (mount("tmpfs", "/sys/devices/platform", "tmpfs", 0, "size=1m") != 0 ||
	    mkdir("/sys/devices/platform/vpss", 0755) != 0 ||
	    mkdir("/sys/devices/platform/vpss/display0", 0755) != 0 ||
	    mkdir("/sys/devices/platform/vpss/display1", 0755) != 0) {
		check(0, "lay out the display driver's attributes (%s)", strerror(errno));
		return;
	}
	for (i = 0; i < sizeof attrs / sizeof attrs[0]; i++)
		put_file(attrs[i], "untouched");
	unlink("/dev/mem");
	fd = open("/dev/mem", O_RDWR | O_CREAT | O_TRUNC, 0600);
	if (fd < 0 || ftruncate(fd, SDI_MODE_REG + 4096) != 0) {
		check(0, "lay out /dev/mem (%s)", strerror(errno));
		return;
	}
	set_mem_word(fd, HDMI_MODE_REG, 0xA5A5ABCDU);
	set_mem_word(fd, SDI_MODE_REG, 0x1234D678U);
	close(fd);

	calls = stub_param("fracm_calls");
	rc = run(refused);
	check(rc == 255 && stub_param("fracm_calls") == calls, "outmode sdi 480p is refused before the ioctl (status %d)",
	      rc);

	rc = run(good);
	check(rc == 0, "outmode hdmi 1080p-60 189560 0 succeeds (status %d)", rc);
	check(stub_param("fracm_calls") == calls + 1 && stub_param("fracm_last") == 189560,
	      "outmode's fracm 189560 reaches set_fracm (last %ld)", stub_param("fracm_last"));
	check(file_is(attrs[1], timing, sizeof timing), "display 0 timings written with their NUL");
	check(file_is(attrs[0], "1", 2) && file_is(attrs[2], "0", 2), "display 0 enabled, display 1 disabled");
	check(file_is(attrs[3], "untouched", 9), "display 1 timings untouched");
	check(mem_word(HDMI_MODE_REG) == 0xA5A52BCDU && mem_word(SDI_MODE_REG) == 0x12345678U,
	      "colour bar bit cleared in both mode registers, other bits kept (0x%08x 0x%08x)",
	      mem_word(HDMI_MODE_REG), mem_word(SDI_MODE_REG));
}

static void test_unloading(int fd)
{
	int rc;

	errno = 0;
	rc = delete_module("fracclk");
	check(rc == -1 && errno == EWOULDBLOCK && module_loaded("fracclk"),
	      "fracclk stays loaded while its node is open (errno %d)", errno);
	errno = 0;
	rc = delete_module("vpss");
	check(rc == -1 && module_loaded("vpss"), "vpss stays loaded while fracclk uses it (errno %d)", errno);
	close(fd);
	rc = delete_module("fracclk");
	check(rc == 0 && !module_loaded("fracclk"), "fracclk unloads once the node is closed (errno %d)", errno);
	check(access("/dev/fracclk", F_OK) != 0, "/dev/fracclk goes away with the module");
	check(delete_module("vpss") == 0, "vpss unloads after fracclk");
}

int main(int argc, char *argv[])
{
	int fd;

	if (argc != 5) {
		fprintf(stderr, "usage: %s OUTMODE ALONE_RC STUB_RC FRACCLK_RC\n", argv[0]);
		return 2;
	}
	if (access("/etc/vou-vm-guest", F_OK) != 0 || getpid() == 1) {
		fprintf(stderr, "%s: runs only inside the test virtual machine\n", argv[0]);
		return 2;
	}
	test_loading(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]));

	fd = open("/dev/fracclk", O_RDWR);
	check(fd >= 0, "open /dev/fracclk (%s)", fd >= 0 ? "ok" : strerror(errno));
	if (fd >= 0) {
		test_values(fd);
		test_bad_pointers(fd);
		test_other_commands(fd);
		test_outmode(argv[1]);
		test_unloading(fd);
	}

	printf("%d passed, %d failed\n", passed, failed);
	fflush(stdout);
	return failed == 0 ? 0 : 1;
}
