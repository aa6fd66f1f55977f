// SPDX-License-Identifier: LicenseRef-vou-board
#include "bundle.h"

#include <elf.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "bundle_install_script.h"
#include "wire/archive_check.h"

namespace vou {

namespace {

namespace ua = update_archive;

constexpr std::string_view kOffsetMark = "@PAYLOAD_OFFSET@";
// An inflated bundle beyond this is refused (the unit bundle is a few MiB).
constexpr size_t kMaxInflated = 1u << 30;

// The installer with `offset` in place of its mark.
std::string Installer(size_t offset)
{
    // Works on a copy, so BundleScript can call this again with another number. Only the first
    // mark is replaced, and a script without the mark comes back unchanged.
    std::string text(kBundleInstallScript);
    const size_t at = text.find(kOffsetMark);
    if (at != std::string::npos) {
        text.replace(at, kOffsetMark.size(), std::to_string(offset));
    }
    return text;
}

// ---- The gzip tar ----------------------------------------------------------

// The inflated bytes of `gz` (concatenated gzip members read as one, as
// gzip -d gives them to tar); empty on success, else the reason.
std::string Inflate(const std::string &gz, std::string &out)
{
    // The zeroed stream makes zlib use its own allocator. Window bits of 15 give the full 32 KiB
    // window, and the added 16 accepts the gzip wrapper only, not a bare zlib stream.
    z_stream zs{};
    if (inflateInit2(&zs, 15 + 16) != Z_OK) {
        return "zlib cannot start";
    }
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(gz.data()));
    zs.avail_in = static_cast<uInt>(gz.size());
    std::string why;
    char buf[65536];
    for (;;) {
        zs.next_out = reinterpret_cast<Bytef *>(buf);
        zs.avail_out = sizeof buf;
        const int rc = inflate(&zs, Z_NO_FLUSH);
        // What was produced is kept before rc is looked at, because the call that returns
        // Z_STREAM_END usually delivers the last bytes too. The size test follows each append, so
        // `out` passes the limit by at most one 64 KiB buffer.
        out.append(buf, sizeof buf - zs.avail_out);
        if (out.size() > kMaxInflated) {
            why = "more than " + std::to_string(kMaxInflated >> 20) + " MiB inflated";
            break;
        }
        if (rc == Z_STREAM_END) {
            // Input left over after a member's end is taken as the start of another member. Bytes
            // there that are no gzip header therefore end in an error on a later turn.
            if (zs.avail_in == 0) {
                break;
            }
            inflateReset(&zs);  // a further gzip member follows
        } else if (rc != Z_OK) {
            // The output buffer is empty at each call, so Z_BUF_ERROR can only mean that the input
            // ran out before the stream's end.
            why = rc == Z_BUF_ERROR ? "the gzip stream is truncated"
                                    : std::string("not a valid gzip stream (") + (zs.msg != nullptr ? zs.msg : "zlib") + ")";
            break;
        }
    }
    inflateEnd(&zs);
    return why;
}

// A numeric tar field: octal digits (blank or NUL ended), or GNU's base-256.
bool TarNumber(const char *field, size_t len, uint64_t &value)
{
    value = 0;
    // The top bit of the first byte marks base-256: the bytes after it are a big-endian number, so
    // a field ending in 01 00 with zeros between gives 256. The rest of the first byte is not
    // read.
    if ((static_cast<unsigned char>(field[0]) & 0x80) != 0) {
        for (size_t i = 1; i < len; ++i) {
            value = value << 8 | static_cast<unsigned char>(field[i]);
        }
        return true;
    }
    size_t i = 0;
    while (i < len && field[i] == ' ') {
        ++i;
    }
    bool digits = false;
    for (; i < len && field[i] >= '0' && field[i] <= '7'; ++i) {
        value = value << 3 | static_cast<uint64_t>(field[i] - '0');
        digits = true;
    }
    // At least one digit is needed, so a blank field is refused, and so is one like "12a" where
    // the digits stop at something else. "0000755" with its NUL gives 7*64 + 5*8 + 5 = 493.
    return digits && (i == len || field[i] == ' ' || field[i] == '\0');
}

std::string Field(const char *h, ua::TarField f)
{
    // A tar field filled to its full length has no NUL, so the length is bounded by the field and
    // never runs into the next one.
    return std::string(h + f.at, strnlen(h + f.at, f.len));
}

// The name as the unit's tar extracts it, relative: "./" taken off; empty
// for the top folder itself.
std::string Relative(std::string name)
{
    // Repeated prefixes go too: "././etc/" becomes "etc", and both "./" and "." become empty. A
    // leading "/" or "../" stays, for PlainPath to refuse.
    while (name.rfind("./", 0) == 0) {
        name.erase(0, 2);
    }
    while (!name.empty() && name.back() == '/') {
        name.pop_back();
    }
    return name == "." ? "" : name;
}

// No absolute name, no ".." part; for the manifest's names (which the
// installer splits at blanks) no blank or control character either.
bool PlainPath(const std::string &name, bool blanks = false)
{
    if (name.empty() || name[0] == '/') {
        return false;
    }
    // The loop also runs with `at` equal to the size, so a trailing slash yields an empty last
    // part: "a/" is refused, while "a" ends the loop after its one part.
    for (size_t at = 0; at <= name.size();) {
        const size_t slash = std::min(name.find('/', at), name.size());
        const std::string part = name.substr(at, slash - at);
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        at = slash + 1;
    }
    // The comparison is on unsigned values, so the bytes of UTF-8 letters, which are 0x80 and up,
    // are not mistaken for control characters. TarFiles passes `blanks` as true and
    // ManifestEntries leaves it false.
    return blanks || std::none_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) <= ' '; });
}

// The value of "path" in a pax header's records ("LEN path=VALUE\n").
std::string PaxPath(const std::string &records)
{
    for (size_t at = 0; at < records.size();) {
        const size_t blank = records.find(' ', at);
        const size_t len = std::strtoul(records.c_str() + at, nullptr, 10);
        if (blank == std::string::npos || len == 0 || at + len > records.size()) {
            break;
        }
        // LEN counts the whole record: its own digits, the blank and the newline. "16
        // path=bin/abc" with its newline is 16 bytes; the blank is at 2, so 16 - 2 - 2 = 12
        // characters remain, "path=bin/abc".
        const std::string record = records.substr(blank + 1, at + len - blank - 2);
        if (record.rfind("path=", 0) == 0) {
            return record.substr(5);
        }
        at += len;
    }
    return {};
}

// The value of the installer's setting `name` ("NAME=value" on a line of
// its own); empty when it has none.
std::string InstallerSetting(std::string_view name)
{
    const std::string_view text = kBundleInstallScript;
    // The newline in front ties the name to the start of a line, so a longer name that merely ends
    // in this one does not match.
    const std::string mark = "\n" + std::string(name) + "=";
    const size_t at = text.find(mark);
    const size_t from = at + mark.size();
    return at == std::string_view::npos ? std::string() : std::string(text.substr(from, text.find('\n', from) - from));
}

// The owner and mode a regular file of the bundle has in its tar header.
struct Packed {
    uint64_t uid = 0, gid = 0, mode = 0;
};

// The regular files of an inflated tar by their relative names, and, with
// `packed`, their owners and modes. Empty on success, else the reason
// (naming the member).
std::string TarFiles(const std::string &tar, std::map<std::string, std::string> &files,
                     std::map<std::string, Packed> *packed = nullptr)
{
    std::string longName;
    for (size_t at = 0; at + ua::kTarBlock <= tar.size();) {
        const char *h = tar.data() + at;
        // The first block of zeros ends the archive, and whatever follows it is not read. This is
        // the only successful way out of the function.
        if (std::all_of(h, h + ua::kTarBlock, [](char c) { return c == '\0'; })) {
            return {};
        }
        uint64_t size = 0, sum = 0;
        unsigned actual = 0;
        for (size_t i = 0; i < ua::kTarBlock; ++i) {
            // The checksum was computed with its own field taken as blanks, so those bytes count
            // as ' ' here; the others are summed unsigned.
            const bool inSum = i >= ua::kTarChecksum.at && i < ua::kTarChecksum.at + ua::kTarChecksum.len;
            actual += inSum ? ' ' : static_cast<unsigned char>(h[i]);
        }
        if (!TarNumber(h + ua::kTarChecksum.at, ua::kTarChecksum.len, sum) || sum != actual ||
            !TarNumber(h + ua::kTarSize.at, ua::kTarSize.len, size)) {
            return "a damaged tar header at byte " + std::to_string(at);
        }
        const size_t data = at + ua::kTarBlock;
        // The loop condition keeps `data` within the tar, so this subtraction cannot wrap; adding
        // the claimed size to `data` instead could overflow for a huge one.
        if (size > tar.size() - data) {
            return "the tar is cut short in member \"" + Field(h, ua::kTarName) + "\"";
        }
        const auto len = static_cast<size_t>(size);  // within the tar, so within size_t
        // Content is padded to whole blocks: with tar's 512 bytes, a 700-byte member takes (700 +
        // 511) / 512 * 512 = 1024. `at` is moved on before the type is examined, so every
        // `continue` below lands on the next header.
        at = data + (len + ua::kTarBlock - 1) / ua::kTarBlock * ua::kTarBlock;
        const std::string content = tar.substr(data, len);
        const char type = h[ua::kTarType.at];
        if (type == 'L' || type == 'x') {  // the next member's name: GNU's long name, or pax's path
            longName = type == 'L' ? std::string(content.c_str()) : PaxPath(content);
            continue;
        }
        // Global pax headers and GNU long link names are passed over. A long name already read
        // stays pending for the member that follows.
        if (type == 'g' || type == 'K') {
            continue;
        }
        std::string name = Field(h, ua::kTarName);
        // The prefix field counts only under the POSIX magic, since GNU's older format uses that
        // part of the header for other data.
        if (std::memcmp(h + ua::kTarMagic.at, ua::kPosixMagic, ua::kTarMagic.len) == 0 &&
            h[ua::kTarPrefix.at] != '\0') {
            name = Field(h, ua::kTarPrefix) + "/" + name;
        }
        // The long name outranks the header's name and is cleared at once, so it serves one member
        // only.
        if (!longName.empty()) {
            name = longName;
            longName.clear();
        }
        const std::string rel = Relative(name);
        // The entry for the top folder has no name left after Relative, so it must be skipped
        // before PlainPath, which refuses an empty name.
        if (rel.empty() && type == '5') {
            continue;
        }
        if (!PlainPath(rel, true)) {
            return "member \"" + name + "\": not a plain relative name";
        }
        if (type == '5') {
            continue;
        }
        // Besides '0', a NUL is the old mark of a regular file and '7' a contiguous file, which is
        // read as a regular one.
        if (type != '1' && type != '0' && type != '\0' && type != '7') {
            return rel + ": " + (type == '2' ? "a symbolic link" : "not a regular file") +
                   ": the installer copies regular files only";
        }
        Packed p;
        // The entry is made only when all three numbers can be read; otherwise the file is still
        // collected, but BundleOwnerNotes has nothing to say about it.
        if (packed != nullptr && TarNumber(h + ua::kTarUid.at, ua::kTarUid.len, p.uid) &&
            TarNumber(h + ua::kTarGid.at, ua::kTarGid.len, p.gid) &&
            TarNumber(h + ua::kTarMode.at, ua::kTarMode.len, p.mode)) {
            (*packed)[rel] = p;
        }
        if (type == '1') {  // a hard link: tar makes the same file again
            const auto target = files.find(Relative(Field(h, ua::kTarLinkName)));
            if (target == files.end()) {
                return rel + ": a hard link to no file before it";
            }
            files[rel] = target->second;
            continue;
        }
        // A name that occurs twice keeps its last content, as when tar extracts over an earlier
        // file.
        files[rel] = content;
    }
    return "the tar has no end marker";
}

// ---- The manifest and the programs ----------------------------------------

// The manifest's lines, as sha256sum -c and the installer read them: a
// digest, two blanks, a plain path; each path once.
std::string ManifestEntries(const std::string &text, std::map<std::string, std::string> &listed)
{
    size_t lineNo = 0;
    for (size_t at = 0; at < text.size();) {
        ++lineNo;
        const size_t nl = text.find('\n', at);
        const std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        const std::string where = "line " + std::to_string(lineNo) + ": ";
        const size_t hexLen = 2 * ua::kDigestLen;
        // The length test comes first, so the scan of the digits stays inside the line, and it
        // leaves at least one character for the path. Upper-case digits are refused because
        // CheckBundle compares digests as text with HexDigest's lower-case output.
        const bool hex = line.size() > hexLen + 2 &&
                         std::all_of(line.begin(), line.begin() + hexLen,
                                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
        if (nl == std::string::npos || !hex || line.compare(hexLen, 2, "  ") != 0) {
            return where + "not \"<64 lower-case hex digits>  <path>\" ended by a newline";
        }
        const std::string path = line.substr(hexLen + 2);
        if (!PlainPath(path)) {
            return where + "\"" + path + "\" is not a plain relative path";
        }
        if (!listed.emplace(path, line.substr(0, hexLen)).second) {
            return where + path + " is listed twice";
        }
        at = nl + 1;
    }
    return listed.empty() ? "lists no file" : "";
}

std::string HexDigest(const std::string &data)
{
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (const uint8_t b : ua::Sha256(reinterpret_cast<const uint8_t *>(data.data()), data.size())) {
        hex += kHex[b >> 4];
        hex += kHex[b & 15];
    }
    return hex;
}

std::string MachineName(uint16_t machine)
{
    switch (machine) {
    case EM_386: return "x86";
    case EM_X86_64: return "x86-64";
    case EM_AARCH64: return "64-bit ARM";
    case EM_ARM: return "ARM";
    default: return "machine " + std::to_string(machine);
    }
}

// Copies the bytes out, because `offset` may not be aligned for T. There is no bounds check here:
// each caller first makes sure that offset + sizeof(T) lies within the data.
template <typename T>
T At(const std::string &data, size_t offset)
{
    T v{};
    std::memcpy(&v, data.data() + offset, sizeof v);
    return v;
}

// The dynamic section's first DT_NEEDED, or -1.
long Needed(const std::string &elf, const Elf32_Phdr &dyn)
{
    // Both ends are checked, the file's and the segment's, so a false p_filesz cannot lead the
    // reads past the data. The value returned is an offset into the string table; ProgramProblem
    // only tests whether it is negative.
    for (size_t at = dyn.p_offset; at + sizeof(Elf32_Dyn) <= elf.size() && at < dyn.p_offset + dyn.p_filesz;
         at += sizeof(Elf32_Dyn)) {
        const auto d = At<Elf32_Dyn>(elf, at);
        if (d.d_tag == DT_NULL) {
            break;
        }
        if (d.d_tag == DT_NEEDED) {
            return static_cast<long>(d.d_un.d_val);
        }
    }
    return -1;
}

// The files an install must bring: the programs of the unit's package.
bool IsProgram(const std::string &path)
{
    return std::find(std::begin(kBundlePrograms), std::end(kBundlePrograms), path) != std::end(kBundlePrograms);
}

// Whether `path` is to be held to the program rule: the package's
// programs, whatever else lies in a folder of programs, and every ELF file.
bool HeldAsProgram(const std::string &path, const std::string &data)
{
    // The match is at the start of the path, so "usr/local/bin/x" is held to the rule only if it
    // is listed or begins with the ELF magic. A shell script in "bin/" is held to it and fails.
    for (const char *dir : {"bin/", "sbin/", "usr/bin/", "usr/sbin/"}) {
        if (path.rfind(dir, 0) == 0) {
            return true;
        }
    }
    return IsProgram(path) || data.compare(0, SELFMAG, ELFMAG) == 0;
}

}  // namespace

bool LooksLikeBundle(const std::string &bundle)
{
    return bundle.size() > 2 && static_cast<unsigned char>(bundle[0]) == 0x1f &&
           static_cast<unsigned char>(bundle[1]) == 0x8b;
}

std::string BundleScript(const std::string &bundle)
{
    // The text's length depends on the number written into it: grow the
    // offset until the two agree (at most once per added digit).
    size_t offset = 0;
    // With 1000 characters besides the mark, offset 0 gives a text of 1001, offset 1001 gives
    // 1004, and offset 1004 gives 1004 again: the payload then starts exactly at byte 1004.
    std::string text = Installer(offset);
    while (text.size() != offset) {
        offset = text.size();
        text = Installer(offset);
    }
    return text + bundle;
}

// Read out of the installer's own text, so the host's check and the script that runs on the unit
// cannot disagree about the path.
std::string BundleManifestPath()
{
    return InstallerSetting("MANIFEST");
}

std::vector<std::string> BundleOwnerNotes(const std::string &bundle)
{
    std::string tar;
    std::map<std::string, std::string> files;
    std::map<std::string, Packed> packed;
    std::vector<std::string> notes;
    // An unreadable bundle gives no notes rather than an error, so an empty result does not mean
    // that the bundle is good; CheckBundle reports the reason.
    if (!Inflate(bundle, tar).empty() || !TarFiles(tar, files, &packed).empty()) {
        return notes;
    }
    const uint64_t program = std::strtoul(InstallerSetting("PROGRAM_MODE").c_str(), nullptr, 8);
    const uint64_t data = std::strtoul(InstallerSetting("DATA_MODE").c_str(), nullptr, 8);
    const auto octal = [](uint64_t mode) {
        char text[16];
        std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
        return std::string(text);
    };
    for (const auto &[path, p] : packed) {
        // One execute bit, whoever it is for, makes a file a program here. If PROGRAM_MODE is
        // 0755, a file packed as 1000:1000 0775 is noted as installed root:root 0755.
        const uint64_t installed = (p.mode & 0111) != 0 ? program : data;
        if (p.uid != 0 || p.gid != 0 || (p.mode & 07777) != installed) {
            notes.push_back(path + ": packed as " + std::to_string(p.uid) + ":" + std::to_string(p.gid) + " " +
                            octal(p.mode) + ", installed as root:root " + octal(installed));
        }
    }
    return notes;
}

std::string ProgramProblem(const std::string &elf)
{
    if (elf.size() < sizeof(Elf32_Ehdr) || elf.compare(0, SELFMAG, ELFMAG) != 0) {
        return "not an ELF program";
    }
    if (elf[EI_CLASS] != ELFCLASS32) {
        // e_machine lies at the same offset in both ELF classes and within the 32-bit header's
        // size tested above, so the read stays inside the data.
        const uint16_t machine = At<uint16_t>(elf, offsetof(Elf64_Ehdr, e_machine));
        return "a 64-bit ELF (" + MachineName(machine) + "), not a 32-bit ARM program";
    }
    const auto eh = At<Elf32_Ehdr>(elf, 0);
    if (elf[EI_DATA] != ELFDATA2LSB || eh.e_machine != EM_ARM) {
        return "an ELF for " + MachineName(eh.e_machine) + (elf[EI_DATA] != ELFDATA2LSB ? " (big-endian)" : "") +
               ", not a little-endian ARM program";
    }
    // ET_DYN is let through because a static position-independent program has that type as well as
    // a shared library; the loop below looks for signs of dynamic linking.
    if (eh.e_type != ET_EXEC && eh.e_type != ET_DYN) {
        return "not an executable (ELF type " + std::to_string(eh.e_type) + ")";
    }
    for (size_t i = 0; i < eh.e_phnum; ++i) {
        const size_t at = eh.e_phoff + i * eh.e_phentsize;
        if (eh.e_phentsize < sizeof(Elf32_Phdr) || at + sizeof(Elf32_Phdr) > elf.size()) {
            return "its program headers lie beyond its end";
        }
        const auto ph = At<Elf32_Phdr>(elf, at);
        if (ph.p_type == PT_INTERP) {
            return "a dynamically linked program (it names an interpreter), not a static one";
        }
        // A dynamic section alone is no ground for refusal, as a static position-independent
        // program carries one for its relocations. A needed library is.
        if (ph.p_type == PT_DYNAMIC && Needed(elf, ph) >= 0) {
            return "a program that needs a shared library, not a static one";
        }
    }
    return {};
}

// Returns the first problem found, or an empty string. The steps build on each other: unpack, read
// the manifest, match it with the files in both directions, then judge the programs. `anyPrograms`
// lifts only the last test; the package's programs must still be present.
std::string CheckBundle(const std::string &bundle, const std::string &name, bool anyPrograms)
{
    const std::string manifest = BundleManifestPath();
    std::string tar;
    std::map<std::string, std::string> files, listed;
    std::string why = LooksLikeBundle(bundle) ? Inflate(bundle, tar) : "not a gzip stream";
    if (!why.empty()) {
        return name + ": not a gzip-compressed tar: " + why + " (scripts/bundle.sh makes the unit bundle)";
    }
    if (why = TarFiles(tar, files); !why.empty()) {
        return name + ": " + why;
    }
    const auto m = files.find(manifest);
    if (m == files.end()) {
        return name + ": no manifest (" + manifest + "): the unit installs nothing without it";
    }
    // A manifest that lists itself is refused, because writing its digest into it would change
    // that digest.
    if (why = ManifestEntries(m->second, listed); !why.empty() || listed.count(manifest) != 0) {
        return name + ": " + manifest + ": " + (why.empty() ? "lists itself (no digest can hold)" : why);
    }
    for (const auto &[path, digest] : listed) {
        const auto f = files.find(path);
        if (f == files.end()) {
            return name + ": " + path + ": listed in " + manifest + " but not in the bundle";
        }
        if (HexDigest(f->second) != digest) {
            return name + ": " + path + ": its SHA-256 differs from the one " + manifest + " lists";
        }
    }
    for (const auto &[path, data] : files) {
        if (path != manifest && listed.count(path) == 0) {
            return name + ": " + path + ": listed in no line of " + manifest + ": the unit would not install it";
        }
    }
    for (const std::string_view program : kBundlePrograms) {
        if (files.count(std::string(program)) == 0) {
            return name + ": " + std::string(program) + ": missing: every program of the unit's package goes with it";
        }
    }
    for (const auto &[path, data] : files) {
        if (!anyPrograms && HeldAsProgram(path, data)) {
            if (const std::string problem = ProgramProblem(data); !problem.empty()) {
                return name + ": " + path + ": " + problem + ": the unit cannot run it";
            }
        }
    }
    return {};
}

}  // namespace vou
