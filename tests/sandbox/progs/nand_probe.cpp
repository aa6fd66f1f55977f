// Runs the NAND writer in the sandbox and prints its results:
//   nand_probe write|verify <file> <mtd device> <flags> ...
// (several operations may follow one another: "write a b 0 verify a b 0").
// Standard output carries the results alone; what the writer itself prints
// goes to standard error.
// It refuses to run without the ioctl interposer: on a machine with real
// MTD devices the writer would erase them.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board.h"

namespace {

// Runs one operation with the process's standard output on standard error.
int Run(int (*op)(const char *, const char *, int), const char *file, const char *mtd, int flags)
{
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    const int r = op(file, mtd, flags);
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    return r;
}

}  // namespace

int main(int argc, char **argv)
{
    if (dlsym(RTLD_DEFAULT, "vou_interposer_active") == nullptr) {
        std::puts("refusing: no ioctl interposer");
        return 3;
    }
    for (int i = 1; i + 3 < argc; i += 4) {
        const char *op = argv[i];
        const int flags = std::atoi(argv[i + 3]);
        int r = -99;
        if (std::strcmp(op, "write") == 0) {
            r = Run(my_nand_write_from_file, argv[i + 1], argv[i + 2], flags);
        } else if (std::strcmp(op, "verify") == 0) {
            r = Run(my_nand_verify_from_file, argv[i + 1], argv[i + 2], flags);
        }
        std::printf("%s=%d\n", op, r);
    }
    return 0;
}
