// Starts one of the unit's ARM programs on this machine, for the sandbox
// tests of the armhf build:
//   sbx_qemu_arm PROGRAM [ARG...]
// runs PROGRAM under the armhf build's emulator command (qemu-arm with the
// unit's CPU and the cross libraries) with the ARM ioctl interposer preloaded.
//
// qemu-user hands the program's system calls straight to this machine's
// kernel: an ARM program without the interposer could set this machine's
// clock or redirect its console. So the interposer is always preloaded,
// whatever LD_PRELOAD the caller gave, and the launcher refuses to start
// anything unless the library it preloads is an ARM shared object exporting
// the interposer's markers.
//
// qemu takes this process's place (exec): the caller's child is qemu, which
// forwards the caller's signals to the program and ends the way the program
// ends (same exit status, or killed by the same signal).
//
// qemu hands its own environment on to the program. LD_PRELOAD and
// LD_LIBRARY_PATH are for the program only: they are taken out of qemu's
// environment (an amd64 interposer preloaded into qemu itself would answer
// qemu's own calls) and given to the program with -E. Everything else, the
// interposer's VOU_* settings included, reaches the program through qemu's
// environment unchanged: -E splits its argument at commas, which settings
// such as VOU_WDT_REFUSE=kernelfeed,settimeout contain. QEMU_* variables are
// dropped: they would change how qemu runs.
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sbx_qemu_arm_config.h"

extern char **environ;

namespace {

// The launcher's own failures, apart from any status of the program's.
constexpr int kRefused = 125;
constexpr int kNoEmulator = 127;

struct Image {
    std::vector<char> bytes;
    template <typename T>
    const T *At(size_t offset, size_t count = 1) const
    {
        if (offset > bytes.size() || count > (bytes.size() - offset) / sizeof(T)) {
            return nullptr;
        }
        return reinterpret_cast<const T *>(bytes.data() + offset);
    }
};

bool Load(const char *path, Image &image)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st{};
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    image.bytes.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < image.bytes.size()) {
        const ssize_t n = read(fd, image.bytes.data() + got, image.bytes.size() - got);
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    close(fd);
    return got == image.bytes.size();
}

// Names of the symbols the shared object defines in its dynamic symbol table.
std::vector<std::string> DefinedSymbols(const Image &image)
{
    std::vector<std::string> names;
    const auto *eh = image.At<Elf32_Ehdr>(0);
    const auto *sections = eh != nullptr ? image.At<Elf32_Shdr>(eh->e_shoff, eh->e_shnum) : nullptr;
    for (size_t i = 0; sections != nullptr && i < eh->e_shnum; ++i) {
        const Elf32_Shdr &sym = sections[i];
        if (sym.sh_type != SHT_DYNSYM || sym.sh_link >= eh->e_shnum) {
            continue;
        }
        const Elf32_Shdr &str = sections[sym.sh_link];
        const auto *syms = image.At<Elf32_Sym>(sym.sh_offset, sym.sh_size / sizeof(Elf32_Sym));
        const char *strings = image.At<char>(str.sh_offset, str.sh_size);
        for (size_t k = 0; syms != nullptr && strings != nullptr && k < sym.sh_size / sizeof(Elf32_Sym); ++k) {
            if (syms[k].st_shndx != SHN_UNDEF && syms[k].st_name < str.sh_size) {
                names.emplace_back(strings + syms[k].st_name, strnlen(strings + syms[k].st_name,
                                                                       str.sh_size - syms[k].st_name));
            }
        }
    }
    return names;
}

// Empty when `path` is the ARM interposer; else what is wrong with it.
std::string CheckInterposer(const char *path)
{
    Image image;
    if (!Load(path, image)) {
        return std::string("cannot read it: ") + std::strerror(errno);
    }
    const auto *eh = image.At<Elf32_Ehdr>(0);
    if (eh == nullptr || std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS32 ||
        eh->e_machine != EM_ARM || eh->e_type != ET_DYN) {
        return "not a 32-bit ARM shared object";
    }
    const auto names = DefinedSymbols(image);
    for (const char *marker : {"vou_interposer_active", "vou_fake_clock", "ioctl", "settimeofday"}) {
        bool found = false;
        for (const auto &n : names) {
            found = found || n == marker;
        }
        if (!found) {
            return std::string("does not define ") + marker;
        }
    }
    return {};
}

std::vector<std::string> QemuEnvironment()
{
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        if (name != "LD_PRELOAD" && name != "LD_LIBRARY_PATH" && name.rfind("QEMU_", 0) != 0) {
            env.push_back(entry);
        }
    }
    return env;
}

std::vector<char *> Pointers(std::vector<std::string> &strings)
{
    std::vector<char *> out;
    for (auto &s : strings) {
        out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PROGRAM [ARG...]\n", argv[0]);
        return kRefused;
    }
    const std::string wrong = CheckInterposer(kArmInterposer);
    if (!wrong.empty()) {
        std::fprintf(stderr, "sbx_qemu_arm: refusing to start %s: ARM interposer %s: %s\n", argv[1],
                     kArmInterposer, wrong.c_str());
        return kRefused;
    }
    std::vector<std::string> args;
    for (const char *const *a = kEmulator; *a != nullptr; ++a) {
        args.emplace_back(*a);
    }
    args.insert(args.end(), {"-E", std::string("LD_PRELOAD=") + kGuestPreload});
    args.insert(args.end(), argv + 1, argv + argc);
    std::vector<std::string> env = QemuEnvironment();
    std::vector<char *> cargs = Pointers(args), cenv = Pointers(env);
    execvpe(cargs[0], cargs.data(), cenv.data());
    std::fprintf(stderr, "sbx_qemu_arm: exec %s: %s\n", cargs[0], std::strerror(errno));
    return kNoEmulator;
}
