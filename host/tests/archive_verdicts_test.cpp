// SPDX-License-Identifier: LicenseRef-vou-board
// The archive check held against the programs that judge the same bytes: a
// few hundred archives, forged from one correctly signed archive by families
// of edits, each judged by the unit's check (CheckSignedArchive), by the host
// tool (`vou-update verify`), and by the two tars the unit may unpack with
// (GNU tar and BusyBox tar). The check and verify give one verdict; what the
// check accepts, both tars list and unpack as exactly the members it hashed;
// and whenever the check's walk goes through an archive, the tars list the
// names it walked, so a header that tar reads otherwise than the check (a
// prefix joined to a name, a link, a lone zero block) shows even where the
// signature refuses the archive anyway.
//
// The edits are drawn from a fixed seed: the set is the same on every run.
// The tars are driven as programs, so the test runs in the native build only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "signed_archive.h"
#include "test_gzip.h"
#include "wire/archive_check.h"

namespace {

#ifdef VOU_UPDATE_BESIDE

namespace ua = update_archive;

// The member names, written out here as the unit's install finds them.
const char *const kImage = "uImage_DM810X_TI_EVM";
const char *const kScript = "upgradefinish";
const char *const kSums = "sha256sums";
const char *const kSig = "sha256sums.sig";
// Compared as a whole with what a tar lists and unpacks, so a name too many fails as surely as one
// missing.
const std::set<std::string> kSignedNames = {kImage, kScript, kSums, kSig};

// Tar works in blocks of 512 bytes: a header is one block, and data is filled up to whole ones. A
// record is 20 blocks, the unit GNU tar pads an archive to.
constexpr size_t kBlock = 512;
constexpr size_t kRecord = 10240;
constexpr uint64_t kMtime = 01460514000;  // an ordinary time of the 2010s

// ---- Running programs --------------------------------------------------

// The host tool this build made, which lies beside this test program (its
// file name is VOU_UPDATE_BESIDE).
std::string UpdateProgramBesideMe()
{
    // readlink writes no NUL, so the path is built from the returned length. When the link cannot
    // be read the bare file name is used, which execvp then looks for on PATH.
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        return VOU_UPDATE_BESIDE;
    }
    const std::string path(self, static_cast<size_t>(n));
    // Keeps the slash: "/b/tests/t" gives "/b/tests/" plus the tool's name.
    return path.substr(0, path.rfind('/') + 1) + VOU_UPDATE_BESIDE;
}

// A status of -1 also stands for a failed fork and for a program killed by a signal; a caller that
// compares with 0 covers them all.
struct Ran {
    int status = -1;  // exit status, or -1 when it did not exit
    std::string out, err;
};

// Runs argv with stdout and stderr into files under `scratch`.
Ran RunProgram(const std::vector<std::string> &argv, const std::string &scratch)
{
    // Every run reuses these two files, so the output is copied into the result before returning.
    // Two runs in the same scratch folder must not overlap.
    const std::string outPath = scratch + "/run.out", errPath = scratch + "/run.err";
    // The child inherits the buffers of stdout and stderr: flushed here, or
    // the test's log would be written again by every child.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) {
            // Setup failures end as 126 and a failed exec as 127, as in a shell. _exit rather than
            // exit: the child must not run the test program's exit handlers or flush its inherited
            // buffers.
            _exit(126);
        }
        // The pointers lead into argv's own strings, which the child has as its copy until exec
        // replaces it. execvp finds the end of the list by the null pointer.
        std::vector<char *> args;
        for (const std::string &a : argv) {
            args.push_back(const_cast<char *>(a.c_str()));
        }
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    Ran r;
    int ws = 0;
    if (pid > 0 && waitpid(pid, &ws, 0) == pid && WIFEXITED(ws)) {
        r.status = WEXITSTATUS(ws);
    }
    r.out = signedarchive::ReadAll(outPath);
    r.err = signedarchive::ReadAll(errPath);
    return r;
}

// ---- Tar bytes -------------------------------------------------------------

struct Entry {
    std::string name;
    std::string data;
    // The tar type flag: '0' a regular file, '1' a hard link, '2' a symbolic link, '5' a
    // directory. BuildTar writes `data` for any type, so a link or a directory with contents can
    // be made too.
    char type = '0';
    unsigned mode = 0644;
    std::string link;
};

// Fills a numeric field with width - 1 digits, zeros in front, and a NUL: 0644 in a field of 8
// becomes "0000644" and NUL. The value has to fit those digits; of a longer number only the
// leading ones would be kept.
void PutOctal(std::string &h, size_t at, size_t width, uint64_t value)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(value));
    h.replace(at, width, std::string(buf, width - 1) + '\0');
}

// The unsigned sum of a header's bytes, the checksum field counted as blanks.
unsigned long HeaderSum(const std::string &bytes, size_t at, bool asSigned = false)
{
    long sum = 0;
    for (size_t i = 0; i < kBlock; ++i) {
        const auto c = static_cast<unsigned char>(bytes[at + i]);
        // Bytes 148 to 155 are the checksum field and add 8 * 32 = 256 whatever they hold, so the
        // sum can be taken before or after it is written. With `asSigned` a high byte counts as
        // negative: 0xe9 adds -23 instead of 233, which makes the sum 256 smaller.
        sum += i >= 148 && i < 156 ? ' ' : asSigned ? static_cast<signed char>(c) : c;
    }
    return static_cast<unsigned long>(sum);
}

// Writes the checksum as GNU tar does: six digits, NUL, blank.
void Rechecksum(std::string &bytes, size_t at)
{
    char buf[24];  // six digits are all a header sum needs; room for any unsigned long
    std::snprintf(buf, sizeof buf, "%06lo", HeaderSum(bytes, at));
    // The length 2 is needed because the literal begins with a NUL. Call this after the last edit
    // of a header: any byte changed later makes the sum wrong.
    bytes.replace(at + 148, 8, std::string(buf, 6) + std::string("\0 ", 2));
}

// A header as GNU tar writes it, in its own format or as POSIX ustar.
std::string Header(const Entry &e, bool posix)
{
    std::string h(kBlock, '\0');
    // A name of 100 bytes or more fills the field and leaves no NUL behind it; a shorter one is
    // ended by the zeros the header starts out with.
    h.replace(0, std::min<size_t>(e.name.size(), 100), e.name.substr(0, 100));
    PutOctal(h, 100, 8, e.mode);
    PutOctal(h, 108, 8, 0);
    PutOctal(h, 116, 8, 0);
    PutOctal(h, 124, 12, e.data.size());
    PutOctal(h, 136, 12, kMtime);
    h[156] = e.type;
    h.replace(157, std::min<size_t>(e.link.size(), 100), e.link.substr(0, 100));
    // Both forms fill the magic and the version, 8 bytes together. The POSIX literal is written in
    // two pieces because "\000" in one piece would be read as a single octal escape and swallow
    // the version's digits.
    h.replace(257, 8, posix ? std::string("ustar\0" "00", 8) : std::string("ustar  \0", 8));
    h.replace(265, 4, "root");
    h.replace(297, 4, "root");
    // Device numbers: written as zeros in POSIX headers and left as NUL bytes in GNU ones, as each
    // writer does for members that are no devices.
    if (posix) {
        PutOctal(h, 329, 8, 0);
        PutOctal(h, 337, 8, 0);
    }
    Rechecksum(h, 0);
    return h;
}

// An archive's tar bytes, and where each member's header starts.
struct Tar {
    // The offsets in `headers` and `end` hold only while edits keep the length. Set overwrites in
    // place and so keeps them; the trailer edits resize or append and must read the offsets first.
    std::string bytes;
    std::vector<size_t> headers;
    size_t end = 0;  // where the end-of-archive marker starts

    // Overwrites bytes at `offset` in one member's header. The checksum is renewed by default, so
    // that the edited field itself is judged and not a wrong sum. Pass false when the checksum
    // field is what is edited, or when another edit of the same header follows that renews it.
    void Set(size_t member, size_t offset, const std::string &value, bool rechecksum = true)
    {
        // A value shorter than its field leaves the old bytes behind it in place: a 7-byte mode
        // keeps the closing NUL, an 8-byte one replaces it. A value longer than the field runs on
        // into the next.
        bytes.replace(headers[member] + offset, value.size(), value);
        if (rechecksum) {
            Rechecksum(bytes, headers[member]);
        }
    }
};

// The members, then two zero blocks, padded to whole records as GNU tar pads.
Tar BuildTar(const std::vector<Entry> &entries, bool posix)
{
    Tar t;
    for (const Entry &e : entries) {
        t.headers.push_back(t.bytes.size());
        t.bytes += Header(e, posix);
        t.bytes += e.data;
        // The outer remainder keeps data of whole blocks from getting a block of zeros too many.
        // The image's 20,000 bytes leave 32 in their last block, so 480 zeros follow and it takes
        // 40 blocks.
        t.bytes.append((kBlock - e.data.size() % kBlock) % kBlock, '\0');
    }
    t.end = t.bytes.size();
    t.bytes.append(2 * kBlock, '\0');
    // For the test's four members without a "./" entry: 20,992 bytes for the image and 1,024 for
    // each of the others make end = 24,064. The two zero blocks bring it to 25,088, and 5,632 more
    // zeros to three records, 30,720 bytes.
    t.bytes.append((kRecord - t.bytes.size() % kRecord) % kRecord, '\0');
    return t;
}

using testgzip::Gzip;
using testgzip::GzOptions;

// ---- The signed base and the forged archives ----------------------------------

struct Signed {
    std::string image, script, sums, sig;
};

// One archive to judge: its family, what was done to it, its gzip bytes.
struct Forged {
    std::string family, mutation, gz;
};

// The base archive's layout, drawn per forged archive: GNU or POSIX headers,
// names with or without "./", a "./" entry first or not.
struct Layout {
    bool posix = false, dotNames = false, dotDir = false;
    // The start of most labels, such as "posix,./names": a failure message then says how the
    // archive was laid out without a dump of it.
    std::string Describe() const
    {
        return std::string(posix ? "posix" : "gnu") + (dotNames ? ",./names" : "") + (dotDir ? ",./dir" : "");
    }
};

class Forger {
public:
    // Keeps a reference to `s`, which must outlive the forger. `sign` takes a text and the name of
    // a key file and returns the raw signature.
    Forger(const Signed &s, std::function<std::string(const std::string &, const char *)> sign)
        : s_(s), sign_(std::move(sign))
    {
    }

    std::vector<Forged> All()
    {
        // The families run in this order and draw from one generator. A family added, removed or
        // moved, or one that draws more or fewer numbers, therefore changes the layouts and
        // members drawn in every family after it.
        const std::pair<const char *, void (Forger::*)()> families[] = {
            {"as-made", &Forger::AsMade},       {"mode", &Forger::Mode},
            {"uid-gid", &Forger::Owner},        {"mtime", &Forger::Mtime},
            {"size", &Forger::Size},            {"checksum", &Forger::Checksum},
            {"typeflag", &Forger::Typeflag},    {"magic", &Forger::Magic},
            {"prefix", &Forger::Prefix},        {"name", &Forger::Name},
            {"members", &Forger::Members},      {"directories", &Forger::Directories},
            {"links", &Forger::Links},          {"trailer", &Forger::Trailer},
            {"gzip", &Forger::GzipFamily},      {"signing", &Forger::Signing},
            {"order", &Forger::Order},
        };
        for (const auto &[name, make] : families) {
            family_ = name;
            (this->*make)();
        }
        // Moves the list out, so All is good for one call on a forger.
        return std::move(out_);
    }

private:
    // ---- helpers
    Layout DrawLayout()
    {
        // Three draws in a fixed order: half of the layouts are POSIX, and about a third each have
        // names with "./" and a "./" entry.
        Layout l;
        l.posix = rng_() % 2 == 0;
        l.dotNames = rng_() % 3 == 0;
        l.dotDir = rng_() % 3 == 0;
        return l;
    }
    // The order matters to the callers, which address members by index: 0 image, 1 script, 2 list,
    // 3 signature, each one higher when the "./" entry comes first. The contents are the signed
    // ones, so without an edit the archive is correctly signed in every layout.
    std::vector<Entry> Entries(const Layout &l) const
    {
        const std::string p = l.dotNames ? "./" : "";
        std::vector<Entry> e;
        if (l.dotDir) {
            e.push_back({"./", "", '5', 0755, ""});
        }
        e.push_back({p + kImage, s_.image, '0', 0644, ""});
        e.push_back({p + kScript, s_.script, '0', 0755, ""});
        e.push_back({p + kSums, s_.sums, '0', 0644, ""});
        e.push_back({p + kSig, s_.sig, '0', 0644, ""});
        return e;
    }
    void Add(const std::string &mutation, const std::string &tarBytes)
    {
        // Compresses the tar bytes with the default options; families that change the gzip layer
        // itself hand in finished bytes through AddGz.
        out_.push_back({family_, mutation, Gzip(tarBytes)});
    }
    void AddGz(const std::string &mutation, const std::string &gz) { out_.push_back({family_, mutation, gz}); }
    template <typename T>
    const T &Pick(const std::vector<T> &v)
    {
        // The vector must not be empty: the remainder by a size of 0 is undefined.
        return v[rng_() % v.size()];
    }
    // A field edit on a member drawn from the base (the "./" entry among them
    // when the layout has one), for each of `values`.
    void FieldEdits(size_t offset, const std::vector<std::string> &values, bool rechecksum = true)
    {
        // Each value is tried once, in a fresh layout and on one member drawn from it, not on
        // every member. The label names the layout, the member, the offset and the value, which is
        // enough to build the archive again by hand.
        for (const std::string &v : values) {
            const Layout l = DrawLayout();
            Tar t = BuildTar(Entries(l), l.posix);
            const size_t m = rng_() % t.headers.size();
            t.Set(m, offset, v, rechecksum);
            Add(l.Describe() + " member " + std::to_string(m) + " @" + std::to_string(offset) + "=" + Visible(v),
                t.bytes);
        }
    }
    static std::string Visible(const std::string &s)
    {
        // Control bytes and bytes from 0x7f up are written as \xNN, so a label with a NUL or a
        // newline in it stays one readable line in the log.
        std::string v = "\"";
        for (const char c : s) {
            const auto b = static_cast<unsigned char>(c);
            if (b < 0x20 || b >= 0x7f) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02x", b);
                v += buf;
            } else {
                v += c;
            }
        }
        return v + "\"";
    }
    // `width` is the least number of digits, not a limit: a larger value comes out longer, and a
    // width of 0 pads nothing. `end` is appended as a character of its own, so Octal(64, 11) is 12
    // bytes long and fills a size field, with "00000000100" and a NUL.
    static std::string Octal(uint64_t v, int width, char end = '\0')
    {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%0*llo", width, static_cast<unsigned long long>(v));
        return std::string(buf) + end;
    }

    // ---- families
    void AsMade()
    {
        // All eight layouts unedited. They are the control group: a refusal here would mean that
        // the base itself is not acceptable, and the refusals in the other families would prove
        // little.
        for (const bool posix : {false, true}) {
            for (const bool dotNames : {false, true}) {
                for (const bool dotDir : {false, true}) {
                    const Layout l{posix, dotNames, dotDir};
                    Add(l.Describe(), BuildTar(Entries(l), posix).bytes);
                }
            }
        }
        // The two signing members first: the walk learns the list before the
        // members it names.
        std::vector<Entry> e = Entries({});
        // Turns image, script, list, signature into list, signature, image, script; the reversal
        // below then makes it script, image, signature, list.
        std::rotate(e.begin(), e.begin() + 2, e.end());
        Add("list and signature first", BuildTar(e, false).bytes);
        std::reverse(e.begin(), e.end());
        Add("reverse order", BuildTar(e, true).bytes);
    }
    void Mode()
    {
        // Seven-byte values keep the field's closing NUL; those of eight, such as "17777777",
        // leave no terminator at all. "0000648" holds a digit that is not octal. The last value is
        // GNU tar's base-256 form, marked by the high bit of the first byte: 0x01a4 is 420, the
        // usual 0644.
        FieldEdits(100, {"0000644", "0000755", "0004755", "0007777", "0000000", std::string("644\0\0\0\0", 7),
                         "    644", "  0644 ", "1777777", "17777777", "0000648", std::string(8, '\0'),
                         "        ", "-000644", "0000644x", "00x0644", std::string("\x80\0\0\0\0\0\x01\xa4", 8)});
    }
    void Owner()
    {
        // Offset 108 is the user id and 116 the group id. "00009" changes only the first five of
        // seven zeros, which gives "0000900", and the single NUL ends the number before its first
        // digit. Eight 0xff bytes are the base-256 form of -1.
        for (const size_t field : {108, 116}) {
            FieldEdits(field, {"0001750", "7777777", "77777777", "0000000 ", "       ", "-000001",
                               std::string("\x80\0\0\0\0\0\0\x01", 8), std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8),
                               "00009", std::string(1, '\0')});
        }
    }
    void Mtime()
    {
        // The field is 12 bytes wide, so the values of 11 keep the closing NUL and those of 12
        // replace it with a blank, a letter or one more digit.
        FieldEdits(136, {"00000000000", "77777777777", "777777777777", "14567012345 ", "           ",
                         std::string(12, '\0'), "-0000000001", std::string("\x80\0\0\0\0\0\0\0\0\0\0\x01", 12),
                         "1456701234x", " 1456701234"});
    }
    void Size()
    {
        // 26 draws from 13 spellings and sizes: some come up more than once, others perhaps not at
        // all. Unlike the fields before it, a wrong size also moves the place where a reader looks
        // for the next header.
        for (int i = 0; i < 26; ++i) {
            const Layout l = DrawLayout();
            Tar t = BuildTar(Entries(l), l.posix);
            const size_t m = rng_() % t.headers.size();
            // The true size is read back from the built header, so it fits whichever member was
            // drawn, the "./" entry with its 0 included.
            const uint64_t size = std::strtoull(t.bytes.substr(t.headers[m] + 124, 12).c_str(), nullptr, 8);
            // Some values spell the true size differently, the others are wrong. One byte more
            // keeps the image at 40 blocks (20,001 instead of 20,000), so only its contents change
            // for the reader; 512 more makes it 41 blocks, and the next header is sought one block
            // too late.
            const std::vector<std::string> values = {
                Octal(size, 11),          Octal(size, 11, ' '),
                "  " + Octal(size, 0, ' '), Octal(size + 1, 11),
                Octal(size > 0 ? size - 1 : 0, 11), Octal(size + kBlock, 11),
                Octal(size >= kBlock ? size - kBlock : size + 2 * kBlock, 11),
                Octal(0, 11),             "77777777777",
                "777777777777",           std::string("\x80\0\0\0\0\0\0\0", 8) + std::string("\0\0\0\0", 4),
                Octal(size, 11, 'x'),     Octal(size, 12).substr(0, 12),
            };
            std::string v = Pick(values);
            // The template's last four bytes take the size, the lowest byte last: 20,000 is
            // 0x4e20, so v[10] becomes 0x4e and v[11] 0x20. The test on the first byte picks out
            // the one base-256 value in the list.
            if (v.front() == '\x80') {  // base-256, the size's own value
                for (int b = 0; b < 4; ++b) {
                    v[11 - b] = static_cast<char>(size >> (8 * b) & 0xff);
                }
            }
            t.Set(m, 124, v);
            Add(l.Describe() + " member " + std::to_string(m) + " size " + Visible(v), t.bytes);
        }
    }
    void Checksum()
    {
        // Each of the eleven cases comes twice, with a layout and a member of its own.
        for (int i = 0; i < 22; ++i) {
            const Layout l = DrawLayout();
            Tar t = BuildTar(Entries(l), l.posix);
            const size_t m = rng_() % t.headers.size();
            const size_t h = t.headers[m];
            std::string label;
            switch (i % 11) {
            case 0:
                label = "seven digits, NUL";
                // The false is essential in the edits of this field: with the default, Set would
                // at once write the right checksum over the value under test. Seven digits and a
                // NUL fill all 8 bytes, where GNU tar writes six digits, a NUL and a blank.
                t.Set(m, 148, Octal(HeaderSum(t.bytes, h), 7), false);
                break;
            case 1:
                label = "leading blanks";
                t.Set(m, 148, "  " + Octal(HeaderSum(t.bytes, h), 0, ' ') + std::string(1, '\0'), false);
                break;
            case 2:
                label = "one more";
                // Octal adds the NUL and the blank follows, so the field has GNU tar's form and
                // only its value is off by one.
                t.Set(m, 148, Octal(HeaderSum(t.bytes, h) + 1, 6) + " ", false);
                break;
            case 3:
                label = "one less";
                t.Set(m, 148, Octal(HeaderSum(t.bytes, h) - 1, 6) + " ", false);
                break;
            case 4:
                label = "zeros";
                t.Set(m, 148, std::string(8, '\0'), false);
                break;
            case 5:
                label = "blanks";
                t.Set(m, 148, std::string(8, ' '), false);
                break;
            case 6:
                label = "high byte, unsigned sum";
                // Byte 296 is the last of the owner name field, where a stray byte changes neither
                // the member's name nor its size. With a byte above 0x7f in the header, the sum
                // over unsigned and the sum over signed characters part.
                t.Set(m, 296, "\xe9");
                break;
            case 7:
                label = "high byte, signed sum";
                t.Set(m, 296, "\xe9");
                // Replaces the unsigned sum that Set has just written with the signed one, which
                // is 256 lower. Some old tars summed signed characters, and readers differ in
                // whether they take such a sum.
                t.Set(m, 148, Octal(HeaderSum(t.bytes, h, true), 6) + " ", false);
                break;
            case 8:
                label = "eight digits";
                t.Set(m, 148, Octal(HeaderSum(t.bytes, h), 8).substr(0, 8), false);
                break;
            case 9:
                label = "name byte changed, sum kept";
                // The counterpart of the wrong sums above: here the sum stays and the header
                // changes under it.
                t.Set(m, 1, "Z", false);
                break;
            default:
                label = "digit then garbage";
                t.Set(m, 148, Octal(HeaderSum(t.bytes, h), 6) + "x", false);
                break;
            }
            Add(l.Describe() + " member " + std::to_string(m) + " checksum " + label, t.bytes);
        }
    }
    void Typeflag()
    {
        // The length is given because the string holds a NUL, the old type flag of a regular file;
        // without it the string would end there and the letters after it would go untried.
        for (const char type : std::string("01234567\0ACDgxLKMNSVX ", 23)) {
            const Layout l = DrawLayout();
            Tar t = BuildTar(Entries(l), l.posix);
            const size_t m = rng_() % t.headers.size();
            t.Set(m, 156, std::string(1, type));
            // The two link types get a target, so that a tar reads them as complete links. Size
            // and data stay as they were, so the member is also a link with contents.
            if (type == '1' || type == '2') {
                t.Set(m, 157, kScript);
            }
            Add(l.Describe() + " member " + std::to_string(m) + " type " + Visible(std::string(1, type)), t.bytes);
        }
    }
    void Magic()
    {
        // The first two values are the genuine forms, which turn a GNU header into a POSIX one or
        // the reverse when the layout drawn is the other. The bare "ustar" writes what both forms
        // already have there and leaves the header as built.
        FieldEdits(257, {std::string("ustar\0" "00", 8), std::string("ustar  \0", 8), std::string("ustar\0  ", 8),
                         std::string("ustar \0 ", 8), std::string(8, '\0'), std::string("ustar\0" "01", 8),
                         std::string("USTAR\0" "00", 8), std::string("ustar  x", 8), "ustar00\0",
                         std::string("ustar", 5), std::string("ustar\0\0\0", 8), std::string("gnutar \0", 8)});
    }
    void Prefix()
    {
        for (const bool posix : {false, true}) {
            // In a POSIX header the prefix field takes bytes 345 to 499, and 500 to 511 are
            // filler. Offsets 346 and 400 leave the field's first byte NUL, so it is empty when
            // read as a string though not all zero; 499 is its last byte, and 500 lies just behind
            // it.
            for (const auto &[at, value] : std::vector<std::pair<size_t, std::string>>{
                     {345, "sub"}, {345, ".."}, {345, "/tmp"}, {345, "."}, {346, "x"}, {400, "x"},
                     {499, "x"}, {500, "x"}, {511, "x"}}) {
                Layout l = DrawLayout();
                // Overrides the drawn format, so that each value is tried once in both.
                l.posix = posix;
                Tar t = BuildTar(Entries(l), l.posix);
                const size_t m = rng_() % t.headers.size();
                t.Set(m, at, value);
                Add(l.Describe() + " member " + std::to_string(m) + " @" + std::to_string(at) + "=" + Visible(value),
                    t.bytes);
            }
        }
        // A name split as a POSIX writer splits a long one: a reader that
        // joins the two finds the image's name, the check an empty prefix
        // never.
        Tar t = BuildTar(Entries({true, false, false}), true);
        // The field is cleared first because Set leaves what the new value does not cover: 13
        // bytes written over the 20 of the old name would keep "_TI_EVM" behind them. Only the
        // last of the three edits renews the checksum.
        t.Set(0, 0, std::string(100, '\0'), false);
        t.Set(0, 0, "DM810X_TI_EVM", false);
        t.Set(0, 345, "uImage_");
        Add("posix member 0 split uImage_ / DM810X_TI_EVM", t.bytes);
    }
    void Name()
    {
        // Each % is replaced by the name of the member drawn; a form without one replaces the name
        // altogether. The form with "garbage" has its length given, so that the bytes behind the
        // NUL reach the header, where a reader that stops at the NUL does not see them.
        const std::vector<std::string> forms = {
            "./%", "/%", "../%", "sub/%", "%/", ".//%", "././%", "%/.", "./../%", "sub/../%", "//%", "% ", " %",
            "%\\", "%.", "./%/", std::string("%\0garbage", 9), "%\n", "./", ".", "..", "",
        };
        for (const std::string &form : forms) {
            const Layout l = DrawLayout();
            std::vector<Entry> e = Entries(l);
            // Skips the "./" entry when there is one, so that one of the four signed members is
            // renamed. `base` is looked up without that shift and carries no "./", whatever the
            // layout says.
            const size_t m = (l.dotDir ? 1 : 0) + rng_() % 4;
            const std::string base = std::vector<std::string>{kImage, kScript, kSums, kSig}[m - (l.dotDir ? 1 : 0)];
            std::string name;
            for (const char c : form) {
                name += c == '%' ? base : std::string(1, c);
            }
            Tar t = BuildTar(e, l.posix);
            t.Set(m, 0, std::string(100, '\0'), false);
            t.Set(m, 0, name);
            Add(l.Describe() + " member " + std::to_string(m) + " named " + Visible(name), t.bytes);
        }
        // A name that fills the field, with no NUL after it.
        Tar t = BuildTar(Entries({}), false);
        // Ten bytes of the list's name and 90 more make exactly 100. A reader that searched for a
        // NUL, instead of stopping at the field's end, would take the digits of the mode into the
        // name as well.
        t.Set(2, 0, std::string(kSums) + std::string(90, 'x'));
        Add("gnu member 2 named with 100 bytes", t.bytes);
    }
    void Members()
    {
        // One layout for the whole family. `first` is the index of the image, past a "./" entry if
        // there is one, so the loops below leave that entry alone.
        const Layout l = DrawLayout();
        std::vector<Entry> base = Entries(l);
        const size_t first = l.dotDir ? 1 : 0;
        for (size_t m = first; m < base.size(); ++m) {
            std::vector<Entry> e = base;
            e.erase(e.begin() + static_cast<long>(m));
            Add(l.Describe() + " without " + base[m].name, BuildTar(e, l.posix).bytes);
        }
        for (size_t m = first; m < base.size(); ++m) {
            std::vector<Entry> e = base;
            // Three ways to have a member twice. Tar unpacks in order, so the last copy is the one
            // left on disk: with other data last the genuine one is overwritten, with other data
            // first it survives. The listing shows the name twice in either case.
            e.push_back(base[m]);
            Add(l.Describe() + " " + base[m].name + " twice, same data", BuildTar(e, l.posix).bytes);
            e.back().data = "#!/bin/sh\necho second\n";
            Add(l.Describe() + " " + base[m].name + " twice, other data last", BuildTar(e, l.posix).bytes);
            // The copy with the other data moves from the end to the front, behind a "./" entry,
            // which leaves the genuine member as the later one.
            const Entry last = e.back();
            e.pop_back();
            e.insert(e.begin() + static_cast<long>(first), last);
            Add(l.Describe() + " " + base[m].name + " twice, other data first", BuildTar(e, l.posix).bytes);
        }
        // Names near the expected ones: a shorter one, one with a suffix, one in capitals. The
        // place is drawn from all gaps, the very first and the very last included, so an extra may
        // stand even before the "./" entry.
        for (const char *extra : {"extra", "README", "uImage", "sha256sums.sig.old", "UPGRADEFINISH"}) {
            std::vector<Entry> e = base;
            e.insert(e.begin() + static_cast<long>(rng_() % (e.size() + 1)), Entry{extra, "x\n", '0', 0644, ""});
            Add(l.Describe() + " with " + extra, BuildTar(e, l.posix).bytes);
        }
        std::vector<Entry> empty = base;
        // An image of size 0 has a header and no data block. The list still names the digest of
        // the full image.
        empty[first].data.clear();
        Add(l.Describe() + " empty image", BuildTar(empty, l.posix).bytes);
        // Only the two zero blocks and their padding: one record of 10,240 zeros, which is a valid
        // tar with nothing in it.
        Add("no member at all", BuildTar({}, false).bytes);
        for (int i = 0; i < 6; ++i) {
            std::vector<Entry> e = base;
            std::shuffle(e.begin(), e.end(), rng_);
            std::string order;
            for (const Entry &x : e) {
                order += (order.empty() ? "" : ",") + x.name;
            }
            Add("order " + order, BuildTar(e, l.posix).bytes);
        }
    }
    void Directories()
    {
        // The second string says what is special: a place ("first", "last"), a change ("data",
        // "mode 0", "twice"), or nothing, when only the name and a drawn place matter.
        const std::vector<std::pair<std::string, std::string>> dirs = {
            {"./", ""}, {".", ""}, {"./", "first"}, {"sub/", ""}, {"./sub/", ""}, {"../", ""}, {"/", ""},
            {std::string(kImage) + "/", ""}, {"./", "data"}, {"./", "twice"}, {"./", "mode 0"}, {"./", "last"},
            {".//", ""}, {"./.", ""},
        };
        for (const auto &[name, how] : dirs) {
            Layout l = DrawLayout();
            // Switched off so that the directory under test is the only one; a "./" from the
            // layout would turn several of these cases into "twice".
            l.dotDir = false;
            std::vector<Entry> e = Entries(l);
            Entry d{name, "", '5', 0755, ""};
            if (how == "data") {
                // 600 bytes take two blocks. A reader that gives directories no contents whatever
                // their size field says would look for the next header in this data.
                d.data = std::string(600, 'd');
            }
            if (how == "mode 0") {
                d.mode = 0;
            }
            // The drawn place is in front of some member, never behind the last one; that is the
            // "last" case. Only the cases without a fixed place use up a draw.
            const long at = how == "last" ? static_cast<long>(e.size()) : how == "first" ? 0 : static_cast<long>(rng_() % e.size());
            e.insert(e.begin() + at, d);
            // The second copy goes to the very front, so the place in the label is the one the
            // first copy had before this insertion.
            if (how == "twice") {
                e.insert(e.begin(), d);
            }
            Add(l.Describe() + " dir " + Visible(name) + " at " + std::to_string(at) + " " + how,
                BuildTar(e, l.posix).bytes);
        }
    }
    void Links()
    {
        struct LinkCase {
            const char *label;
            std::function<void(std::vector<Entry> &)> edit;
        };
        // The edits count on the default layout: e[0] is the image, e[1] the script, e[2] the
        // list. A link whose header gives a size is worth its own case, because readers may differ
        // in whether data follows it; the same goes for a link field filled in on a member that is
        // no link.
        const std::vector<LinkCase> cases = {
            {"extra hard link to the image", [](auto &e) { e.push_back({"extra", "", '1', 0644, kImage}); }},
            {"extra symbolic link", [](auto &e) { e.push_back({"extra", "", '2', 0777, "/etc/passwd"}); }},
            {"script as a hard link to the image", [](auto &e) { e[1] = {kScript, "", '1', 0755, kImage}; }},
            {"script as a symbolic link", [](auto &e) { e[1] = {kScript, "", '2', 0777, "/bin/true"}; }},
            {"image as a symbolic link, then the image",
             [](auto &e) { e.insert(e.begin(), Entry{kImage, "", '2', 0777, "/tmp/elsewhere"}); }},
            {"image, then a hard link to it under the script's name",
             [](auto &e) { e.push_back({kScript, "", '1', 0755, kImage}); }},
            {"hard link with data", [](auto &e) { e.push_back({"extra", "abc", '1', 0644, kImage}); }},
            {"link field on a regular member", [](auto &e) { e[0].link = "/etc/passwd"; }},
            {"link field on the list", [](auto &e) { e[2].link = kImage; }},
            {"link field on the ./ entry", [](auto &e) { e.insert(e.begin(), Entry{"./", "", '5', 0755, "/etc"}); }},
        };
        for (const LinkCase &c : cases) {
            for (const bool posix : {false, true}) {
                std::vector<Entry> e = Entries({});
                c.edit(e);
                Add(std::string(posix ? "posix " : "gnu ") + c.label, BuildTar(e, posix).bytes);
            }
        }
    }
    void Trailer()
    {
        struct TrailerCase {
            const char *label;
            std::function<void(Tar &)> edit;
        };
        const std::string zeros(kBlock, '\0');
        // Lengths for the usual four members, whose end is 24,064: without padding 25,088 bytes
        // remain, with one zero block 24,576. Cut 700 bytes past the end, the marker keeps one
        // whole zero block and 188 bytes of the second.
        const std::vector<TrailerCase> cases = {
            {"two zero blocks, no padding", [](Tar &t) { t.bytes.resize(t.end + 2 * kBlock); }},
            {"one zero block", [](Tar &t) { t.bytes.resize(t.end + kBlock); }},
            {"no end marker", [](Tar &t) { t.bytes.resize(t.end); }},
            {"end marker cut inside", [](Tar &t) { t.bytes.resize(t.end + 700); }},
            {"a block past the record", [zeros](Tar &t) { t.bytes += zeros; }},
            {"a record past the record", [](Tar &t) { t.bytes += std::string(kRecord, '\0'); }},
            {"100 zero bytes past the record", [](Tar &t) { t.bytes += std::string(100, '\0'); }},
            {"a byte in the record's padding", [](Tar &t) { t.bytes[t.bytes.size() - 1] = 'x'; }},
            {"a byte in the second marker block", [](Tar &t) { t.bytes[t.end + kBlock + 3] = 'x'; }},
            {"a member after one zero block",
             [](Tar &t) {
                 // A lone zero block with more behind it: a reader that ends at the first zero
                 // block misses "extra", one that waits for two in a row goes on and finds it.
                 const Tar extra = BuildTar({{"extra", "x\n", '0', 0644, ""}}, false);
                 t.bytes.resize(t.end + kBlock);
                 t.bytes += extra.bytes;
             }},
            {"a second archive after the marker",
             [](Tar &t) {
                 // The appended archive brings its own script under the name an install looks for.
                 // A reader that went on past the end marker would unpack it over the signed one.
                 const Tar extra = BuildTar({{kScript, "#!/bin/sh\nreboot\n", '0', 0755, ""}}, false);
                 t.bytes.resize(t.end + 2 * kBlock);
                 t.bytes += extra.bytes;
             }},
            {"cut in the image's data", [](Tar &t) { t.bytes.resize(t.headers[0] + kBlock + 1000); }},
            {"cut in a header", [](Tar &t) { t.bytes.resize(t.headers[1] + 100); }},
            {"cut at a header", [](Tar &t) { t.bytes.resize(t.headers[3]); }},
            {"cut in the padding after data", [](Tar &t) { t.bytes.resize(t.headers[1] - 10); }},
        };
        for (const TrailerCase &c : cases) {
            for (const bool posix : {false, true}) {
                Tar t = BuildTar(Entries({posix, false, false}), posix);
                c.edit(t);
                Add(std::string(posix ? "posix " : "gnu ") + c.label, t.bytes);
            }
        }
    }
    void GzipFamily()
    {
        // One plain GNU tar serves the whole family, so that what differs between the cases lies
        // in the gzip layer alone.
        const std::string tar = BuildTar(Entries({}), false).bytes;
        const std::string gz = Gzip(tar);
        for (int i = 0; i < 6; ++i) {
            // From 1 to size - 1, so neither part is empty; the empty gzip members have cases of
            // their own. Gzip members in a row inflate to their contents joined, so the tar inside
            // is unchanged.
            const size_t cut = 1 + rng_() % (tar.size() - 1);
            AddGz("two gzip members split at " + std::to_string(cut), Gzip(tar.substr(0, cut)) + Gzip(tar.substr(cut)));
        }
        // With 30,720 bytes, a is at most 15,360 and b at most 15,359 higher, 30,719 in all; b
        // also exceeds a, so none of the three parts is empty.
        const size_t a = 1 + rng_() % (tar.size() / 2), b = a + 1 + rng_() % (tar.size() / 2 - 1);
        AddGz("three gzip members split at " + std::to_string(a) + "," + std::to_string(b),
              Gzip(tar.substr(0, a)) + Gzip(tar.substr(a, b - a)) + Gzip(tar.substr(b)));
        AddGz("empty gzip member after", gz + Gzip(""));
        AddGz("empty gzip member before", Gzip("") + gz);
        AddGz("split at a header", Gzip(tar.substr(0, kBlock)) + Gzip(tar.substr(kBlock)));
        // A gzip stream ends in 8 bytes, the CRC and then the length, 4 each. Cuts of 1, 4 and 8
        // take only from those; from 9 on the deflate data is short as well.
        for (const size_t n : {1, 4, 8, 9, 100, 2000}) {
            AddGz("last " + std::to_string(n) + " gzip bytes cut", gz.substr(0, gz.size() - n));
        }
        AddGz("trailing garbage", gz + "garbage");
        AddGz("trailing zeros", gz + std::string(8, '\0'));
        AddGz("trailing newline", gz + "\n");
        std::string crc = gz;
        // The sixth byte from the end lies in the CRC, the fourth from the end is the lowest byte
        // of the length. In both cases the data still inflates to the right bytes, and only the
        // closing check can tell.
        crc[crc.size() - 6] ^= 1;
        AddGz("CRC wrong", crc);
        std::string isize = gz;
        isize[isize.size() - 4] ^= 1;
        AddGz("ISIZE wrong", isize);
        std::string body = gz;
        body[body.size() / 2] ^= 0x10;
        AddGz("a bit flipped in the deflate data", body);
        GzOptions stored;
        stored.level = 0;
        AddGz("stored, level 0", Gzip(tar, stored));
        AddGz("file name, comment, extra field, header CRC", Gzip(tar, {6, "update.tar", "signed", "AB\x02\0xy"}));
        AddGz("not compressed", tar);
        AddGz("empty file", "");
        AddGz("gzip of nothing", Gzip(""));
        // Inflated once this gives gzip bytes and no tar header.
        AddGz("doubly compressed", Gzip(gz));
    }
    void Signing()
    {
        const Layout l = DrawLayout();
        // Builds an archive with the given list and signature in place of the base ones. Members
        // are found by their bare names, so the entries passed in must come from a layout without
        // "./" names.
        const auto with = [&](const std::string &sums, const std::string &sig, std::vector<Entry> e = {}) {
            if (e.empty()) {
                e = Entries({l.posix, false, false});
            }
            for (Entry &x : e) {
                if (x.name == kSums) {
                    x.data = sums;
                } else if (x.name == kSig) {
                    x.data = sig;
                }
            }
            return BuildTar(e, l.posix).bytes;
        };
        // The list has the image's line first, 64 digits, two blanks, the 20 bytes of the name and
        // a newline, 87 bytes; the rest is the script's line. The test asserts this form before it
        // builds a forger.
        const std::string imageLine = s_.sums.substr(0, s_.sums.find('\n') + 1);
        const std::string scriptLine = s_.sums.substr(imageLine.size());
        std::string flipped = s_.sig;
        flipped[10] ^= 1;
        Add("signature bit flipped", with(s_.sums, flipped));
        Add("signature by the other key", with(s_.sums, sign_(s_.sums, "other.pem")));
        Add("signature of another text", with(s_.sums, sign_("hello\n", "key.pem")));
        Add("signature cut to 63 bytes", with(s_.sums, s_.sig.substr(0, 63)));
        Add("signature with a byte more", with(s_.sums, s_.sig + "x"));
        Add("empty signature", with(s_.sums, ""));
        Add("list with a blank line, old signature", with(s_.sums + "\n", s_.sig));
        // Lists the key signs: only the walk's comparison can refuse them.
        std::string digit = s_.sums;
        // Another hexadecimal digit, so the line keeps its form and only the digest no longer fits
        // the image.
        digit[0] = digit[0] == '0' ? '1' : '0';
        Add("a digest changed, signed", with(digit, sign_(digit, "key.pem")));
        const std::string swapped = scriptLine + imageLine;
        Add("lines swapped, signed", with(swapped, sign_(swapped, "key.pem")));
        std::string upper = s_.sums;
        std::transform(upper.begin(), upper.begin() + 64, upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
        Add("upper-case digest, signed", with(upper, sign_(upper, "key.pem")));
        std::string crlf = imageLine.substr(0, imageLine.size() - 1) + "\r\n" + scriptLine;
        Add("CRLF line, signed", with(crlf, sign_(crlf, "key.pem")));
        // In a line of the list, position 64 is a blank, 65 is a blank or the "*" of sha256sum's
        // binary mode, and the name starts at 66. This edit and the next rely on those places.
        std::string star = imageLine.substr(0, 65) + "*" + imageLine.substr(66) + scriptLine;
        Add("binary-mode mark, signed", with(star, sign_(star, "key.pem")));
        std::string dotted = imageLine.substr(0, 66) + "./" + imageLine.substr(66) + scriptLine;
        Add("./ name in the list, signed", with(dotted, sign_(dotted, "key.pem")));
        // A well-formed line whose digest is not that of the "x" and newline put into the member
        // two cases further on; there the name is both listed and present, but its contents do not
        // fit.
        const std::string extraLine = std::string(64, 'a') + "  extra\n";
        Add("an extra name listed, signed", with(s_.sums + extraLine, sign_(s_.sums + extraLine, "key.pem")));
        std::vector<Entry> withExtra = Entries({l.posix, false, false});
        withExtra.push_back({"extra", "x\n", '0', 0644, ""});
        Add("an extra name listed and present, signed",
            with(s_.sums + extraLine, sign_(s_.sums + extraLine, "key.pem"), withExtra));
        Add("the image listed twice, signed", with(s_.sums + imageLine, sign_(s_.sums + imageLine, "key.pem")));
        Add("list without a final newline, signed",
            with(s_.sums.substr(0, s_.sums.size() - 1), sign_(s_.sums.substr(0, s_.sums.size() - 1), "key.pem")));
        Add("empty list, old signature", with("", s_.sig));  // openssl signs no empty text
        Add("the script unlisted but present, signed", with(imageLine, sign_(imageLine, "key.pem")));
    }

    // The list and its signature ahead of the members (as pack writes them,
    // judged before any member is inflated) or among them, with edits a
    // host without the key can make; and the bounds judged at a header.
    void Order()
    {
        const Layout l = DrawLayout();
        const auto first = [&](std::vector<Entry> e) {  // image, script, list, signature -> list, signature, ...
            // Works on a copy, so `base` stays in its usual order. Afterwards the indices are 0
            // list, 1 signature, 2 image, 3 script, and the edits below count on that.
            std::rotate(e.begin(), e.begin() + 2, e.end());
            return e;
        };
        // No "./" entry here, so that the indices hold in every layout drawn.
        const std::vector<Entry> base = Entries({l.posix, l.dotNames, false});
        const std::string posix = l.posix ? "posix " : "gnu ";
        Add(posix + "signature, list, image, script", BuildTar({base[3], base[2], base[0], base[1]}, l.posix).bytes);
        Add(posix + "list, image, signature, script", BuildTar({base[2], base[0], base[3], base[1]}, l.posix).bytes);
        std::vector<Entry> e = first(base);
        e[1].data = sign_(s_.sums, "other.pem");
        Add(posix + "list first, signed by the other key", BuildTar(e, l.posix).bytes);
        Tar huge = BuildTar(e, l.posix);
        // The octal number is 67,108,863, one byte short of 64 MiB. Only the header is edited,
        // after the tar was built, so the data behind it stays as short as it was. The signature,
        // which comes earlier, is already enough to refuse the archive.
        huge.Set(2, 124, Octal(0377777777, 11));  // claims 64 MiB, holds 20,000 bytes
        Add(posix + "list first, signed by the other key, an image that claims 64 MiB", huge.bytes);
        // List and signature stay genuine and come first, so it takes the contents of the image
        // (2) or the script (3) to find the fault.
        for (const size_t m : {2u, 3u}) {
            e = first(base);
            e[m].data[e[m].data.size() / 2] ^= 1;
            Add(posix + "list first, " + e[m].name + " with a bit flipped", BuildTar(e, l.posix).bytes);
        }
        e = first(base);
        e[2].data[0] ^= 1;
        // Brings the script to 16 MiB + 1 bytes. There are two grounds for refusal, the flipped
        // image and then the script's size; the test wants the same reason from the unit's check
        // and from verify, so both have to find the same one first.
        e[3].data.append(16 * 1024 * 1024 - e[3].data.size() + 1, '#');
        Add(posix + "list first, image flipped, then a script over 16 MiB", BuildTar(e, l.posix).bytes);
        e = first(base);
        e.push_back({"extra", "x\n", '0', 0644, ""});
        Add(posix + "list first, an unlisted member last", BuildTar(e, l.posix).bytes);
        // A signed script one byte over the bound: listed and signed, refused
        // at its header whatever the order.
        std::vector<Entry> big = base;
        big[1].data = s_.script + std::string(16 * 1024 * 1024 + 1 - s_.script.size(), '#');
        // The list gives the digests of the contents as packed and is signed with the right key,
        // which leaves the size as the only thing wrong.
        const std::string bigSums = HexLine(s_.image, kImage) + HexLine(big[1].data, kScript);
        big[2].data = bigSums;
        big[3].data = sign_(bigSums, "key.pem");
        Add(posix + "a signed script of 16 MiB + 1, list last", BuildTar(big, l.posix).bytes);
        Add(posix + "a signed script of 16 MiB + 1, list first", BuildTar(first(big), l.posix).bytes);
    }
    static std::string HexLine(const std::string &data, const char *name);

    const Signed &s_;
    std::function<std::string(const std::string &, const char *)> sign_;
    // The fixed seed makes the layouts and members repeat from run to run. The standard lays down
    // the numbers mt19937 yields, so they do not depend on the library.
    std::mt19937 rng_{20240611};
    std::string family_;
    std::vector<Forged> out_;
};

// ---- Judging ---------------------------------------------------------------------

// The names a `tar -tv` listing shows: each line's sixth field onwards
// (mode, owner, size, date, time, name), as GNU tar and BusyBox print it.
std::vector<std::string> ListedNames(const std::string &listing)
{
    std::vector<std::string> names;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        size_t at = 0;
        // Passes over five fields and the blanks between them; the rest of the line is the name,
        // with blanks inside it kept. A link's target stays in it too, so "extra -> /etc/passwd"
        // cannot be taken for a plain member.
        for (int field = 0; field < 5 && at != std::string::npos; ++field) {
            at = line.find_first_not_of(' ', at);
            at = at == std::string::npos ? at : line.find(' ', at);
        }
        const size_t name = at == std::string::npos ? at : line.find_first_not_of(' ', at);
        // A line with fewer fields is kept behind a "?" rather than dropped, so an unexpected
        // listing shows up as a name that matches nothing.
        names.push_back(name == std::string::npos ? "?" + line : line.substr(name));
    }
    return names;
}

// The member names of a listing with a leading "./" taken off; the "./"
// directory entry (at most one) left out; empty `why` when it is no more.
std::multiset<std::string> Members(const std::vector<std::string> &names, std::string &why)
{
    // A multiset, so that a member listed twice counts twice. Only one "./" is taken off:
    // "././uImage" stays "./uImage" and matches none of the expected names.
    std::multiset<std::string> members;
    int dots = 0;
    for (const std::string &n : names) {
        if (n == "./" || n == ".") {
            ++dots;
            continue;
        }
        members.insert(n.rfind("./", 0) == 0 ? n.substr(2) : n);
    }
    why = dots > 1 ? "more than one \"./\" entry" : "";
    return members;
}

std::string Joined(const std::multiset<std::string> &names)
{
    // The set is sorted, so two listings with the same names give the same text whatever their
    // order. The test compares these texts, which makes a mismatch readable in its message.
    std::string s;
    for (const std::string &n : names) {
        s += (s.empty() ? "" : ", ") + n;
    }
    return "{" + s + "}";
}

// The regular files below `dir`, by path relative to it; anything else
// there (a link, a directory, a device) is named in `others`.
std::map<std::string, std::string> FilesBelow(const std::string &dir, const std::string &scratch,
                                               std::string &others)
{
    std::map<std::string, std::string> files;
    // The program is started without a shell, so find itself reads the \n. Each line is a type
    // letter, a blank and the path below `dir`; -mindepth 1 leaves out `dir` itself, and with it
    // what a "./" entry unpacks to.
    const Ran found = RunProgram({"find", dir, "-mindepth", "1", "-printf", "%y %P\\n"}, scratch);
    std::istringstream lines(found.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("f ", 0) == 0) {
            files[line.substr(2)] = signedarchive::ReadAll(dir + "/" + line.substr(2));
        } else {
            others += " [" + line + "]";
        }
    }
    return files;
}

// Lower-case digits, as sha256sum writes them. The test compares the outcome with the list it had
// made by the signing step, so the two ways of hashing vouch for each other.
std::string HexDigest(const std::string &data)
{
    const ua::Digest d = ua::Sha256(reinterpret_cast<const uint8_t *>(data.data()), data.size());
    std::string hex;
    char buf[3];
    for (const uint8_t b : d) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        hex += buf;
    }
    return hex;
}

std::string Forger::HexLine(const std::string &data, const char *name)
{
    return HexDigest(data) + "  " + name + "\n";
}

class ArchiveVerdicts : public signedarchive::KeySuite {};

TEST_F(ArchiveVerdicts, CheckVerifyAndBothTarsAgreeOnEveryForgedArchive)
{
    if (RunProgram({"busybox", "tar", "--help"}, Dir()).status < 0 || RunProgram({"tar", "--version"}, Dir()).status != 0) {
        GTEST_SKIP() << "GNU tar and busybox are needed";
    }
    const auto started = std::chrono::steady_clock::now();
    // The signed base: fixed members, listed by sha256sum and signed by
    // openssl, as an owner does by hand.
    std::mt19937 bytes(7);
    Signed s;
    // Random bytes hardly compress, and 20,000 is no multiple of 512, so the image spans many
    // blocks and has padding behind it for the cuts to hit.
    for (int i = 0; i < 20000; ++i) {
        s.image += static_cast<char>(bytes() & 0xff);
    }
    s.script = "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\n";
    // The folder has to exist first: an ofstream creates no directories and would fail without a
    // word. The streams below are temporaries, closed at the end of their statements, so both
    // files are complete when the signing step reads them.
    ASSERT_EQ(0, signedarchive::RunRecipe(Dir(), "", "mkdir -p \"$SRC\""));
    std::ofstream(Dir() + "/src/" + kImage, std::ios::binary) << s.image;
    std::ofstream(Dir() + "/src/" + kScript, std::ios::binary) << s.script;
    ASSERT_EQ(0, signedarchive::RunRecipe(Dir(), "", signedarchive::kSignStep));
    s.sums = signedarchive::ReadAll(Dir() + "/src/sha256sums");
    s.sig = signedarchive::ReadAll(Dir() + "/src/sha256sums.sig");
    // The Signing family cuts this list at fixed places, so its exact form and the order of its
    // lines are settled here first.
    ASSERT_EQ(HexDigest(s.image) + "  " + kImage + "\n" + HexDigest(s.script) + "  " + kScript + "\n", s.sums);
    ASSERT_EQ(64u, s.sig.size());
    const auto sign = [&](const std::string &text, const char *key) {
        std::ofstream(Dir() + "/text", std::ios::binary | std::ios::trunc) << text;
        const std::string sigPath = Dir() + "/text.sig";
        // The old signature goes first: if openssl failed, the read below would otherwise return
        // the signature of the text before.
        unlink(sigPath.c_str());
        EXPECT_EQ(0, signedarchive::RunRecipe(Dir(), "", "openssl pkeyutl -sign -rawin -inkey " + Dir() + "/" + key +
                                                             " -in text -out text.sig"));
        return signedarchive::ReadAll(sigPath);
    };

    ua::PublicKey key{};
    const std::string pub = Dir() + "/key.pub.pem";
    ASSERT_EQ("", ua::PublicKeyFromPem(signedarchive::ReadAll(pub), key));

    const std::vector<Forged> all = Forger(s, sign).All();
    const bool verbose = std::getenv("VOU_VERDICTS_VERBOSE") != nullptr;  // every archive's verdict in the log
    const std::string archive = Dir() + "/forged.tar.gz";
    const std::string updateProgram = UpdateProgramBesideMe();

    struct Count {
        int accepted = 0, refused = 0, tarListsSigned = 0;
    };
    // The map sorts by name; `order` keeps the families in the sequence in which they were forged,
    // for the summary.
    std::map<std::string, Count> counts;
    std::vector<std::string> order;
    for (const Forged &f : all) {
        if (counts.find(f.family) == counts.end()) {
            order.push_back(f.family);
        }
        Count &count = counts[f.family];
        const std::string what = f.family + " / " + f.mutation;
        std::ofstream(archive, std::ios::binary | std::ios::trunc) << f.gz;

        // The unit's verdict, the host tool's, and what the walk saw.
        const std::string unit = ua::CheckSignedArchive(archive, key);
        const Ran verify = RunProgram({updateProgram, "verify", "--key", pub, archive}, Dir());
        // The walk on its own, which asks for no key. It can get through an archive whose
        // signature is refused, and that is what lets the names be compared with the tars' for
        // refused archives too.
        ua::ArchiveContents walked;
        const int fd = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const bool walkedThrough = ua::WalkArchive(fd, walked).empty();
        close(fd);
        const std::string verdicts = "unit: " + (unit.empty() ? std::string("accepted") : "refused (" + unit + ")") +
                                     "; verify: exit " + std::to_string(verify.status) + " " + verify.err;
        (unit.empty() ? count.accepted : count.refused)++;
        if (verbose) {
            std::printf("%s: %s\n", what.c_str(), unit.empty() ? "accepted" : unit.c_str());
        }
        EXPECT_EQ(unit.empty(), verify.status == 0) << what << ": " << verdicts;
        if (!unit.empty()) {
            // Both have to refuse for the same reason, not merely both refuse: verify's error
            // output must contain the unit's reason word for word.
            EXPECT_NE(std::string::npos, verify.err.find(unit)) << what << ": " << verdicts;
        }

        // Both tars' listings: what the unit's tar would unpack.
        bool bothListSigned = true;
        for (const bool gnu : {true, false}) {
            const std::string tarName = gnu ? "GNU tar" : "BusyBox tar";
            const Ran list = gnu ? RunProgram({"tar", "-tzvf", archive}, Dir())
                                 : RunProgram({"busybox", "tar", "-tzvf", archive}, Dir());
            std::string dirs;
            const std::multiset<std::string> names = Members(ListedNames(list.out), dirs);
            // Asks for success, no second "./" entry, and each of the four names exactly once; as
            // a multiset, a doubled name already breaks the equality.
            const bool listsSigned = list.status == 0 && dirs.empty() &&
                                     names == std::multiset<std::string>(kSignedNames.begin(), kSignedNames.end());
            bothListSigned = bothListSigned && listsSigned;
            const std::string listing = tarName + " exit " + std::to_string(list.status) + ", lists " +
                                        Joined(names) + " " + dirs + "\n" + list.out + list.err;
            // The demand goes one way. A refused archive may well list as the four names in both
            // tars; that is counted for the summary and is no failure.
            if (unit.empty()) {
                EXPECT_TRUE(listsSigned) << what << ": accepted, but " << listing;
            }
            // Only when both got through: a tar that gave up may have listed just a part. The list
            // and the signature are kept apart from the other members in what the walk returns, so
            // they are added by hand.
            if (walkedThrough && list.status == 0) {
                // The names the walk saw, each once, are the names tar lists.
                std::multiset<std::string> seen;
                for (const auto &m : walked.members) {
                    seen.insert(m.first);
                }
                if (walked.hasSums) {
                    seen.insert(kSums);
                }
                if (walked.hasSignature) {
                    seen.insert(kSig);
                }
                EXPECT_EQ(Joined(seen), Joined(names)) << what << ": walked as " << Joined(seen) << ", but "
                                                       << listing << "\n" << verdicts;
            }
        }
        count.tarListsSigned += bothListSigned;
        if (!unit.empty() || !bothListSigned) {
            continue;  // unpacked only where the names are the four: nothing lands outside the scratch folder
        }

        // Unpacked, each tar yields the four files with the bytes the check hashed.
        for (const bool gnu : {true, false}) {
            const std::string into = Dir() + (gnu ? "/x-gnu" : "/x-busybox");
            // A fresh folder for each tar and archive, so that a file left from the run before
            // cannot stand in for a member that was not unpacked.
            ASSERT_EQ(0, RunProgram({"rm", "-rf", into}, Dir()).status);
            ASSERT_EQ(0, mkdir(into.c_str(), 0700));
            // Both are told not to restore the owners from the headers, which tar otherwise does
            // when run as root. In BusyBox's bundled options the f has to come last, as the
            // archive's name follows it.
            const Ran x = gnu ? RunProgram({"tar", "--no-same-owner", "-xzf", archive, "-C", into}, Dir())
                              : RunProgram({"busybox", "tar", "-xzof", archive, "-C", into}, Dir());
            EXPECT_EQ(0, x.status) << what << ": " << (gnu ? "GNU" : "BusyBox") << " tar -x: " << x.err;
            std::string others;
            const std::map<std::string, std::string> files = FilesBelow(into, Dir(), others);
            EXPECT_EQ("", others) << what;
            std::set<std::string> names;
            for (const auto &[name, data] : files) {
                names.insert(name);
            }
            // An ASSERT and not an EXPECT, since the at() calls below throw on a missing name. It
            // ends the whole test, so the archives after this one go unjudged.
            ASSERT_EQ(kSignedNames, names) << what << ": " << (gnu ? "GNU" : "BusyBox") << " tar unpacked" << others;
            for (const auto &[name, digest] : walked.members) {
                const std::string &data = files.at(name);
                // Compared with the digest the walk computed itself, which shows that tar and the
                // check read the same bytes for this name and not just the same number of them.
                EXPECT_TRUE(ua::Sha256(reinterpret_cast<const uint8_t *>(data.data()), data.size()) == digest)
                    << what << ": " << name << " unpacked is not what the check hashed";
            }
            EXPECT_EQ(walked.sums, files.at(kSums)) << what;
            EXPECT_EQ(walked.signature, files.at(kSig)) << what;
            // Stricter than the digests: no family signs a changed image or script that the check
            // may accept, so whatever was accepted has to unpack to the base contents.
            EXPECT_EQ(s.image, files.at(kImage)) << what;
            EXPECT_EQ(s.script, files.at(kScript)) << what;
        }
    }

    // The summary: per family, the verdicts, and how many of the refused
    // archives both tars would still have unpacked as the four names (the
    // check being stricter than tar there).
    std::string summary = "family          archives accepted refused refused-but-tar-lists-the-four\n";
    int total = 0;
    for (const std::string &family : order) {
        const Count &c = counts[family];
        char line[160];
        // An accepted archive that both tars do not list as the four names has already failed
        // above, so on a passing run the subtraction leaves just the refused ones that they do
        // list so.
        std::snprintf(line, sizeof line, "%-15s %8d %8d %7d %8d\n", family.c_str(), c.accepted + c.refused, c.accepted,
                      c.refused, c.tarListsSigned - c.accepted);
        summary += line;
        total += c.accepted + c.refused;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%s%d archives in %.1f s\n", summary.c_str(), total, secs);
    // Guards against a forger that yields too little: with few or no archives the loop above would
    // pass without having shown anything.
    EXPECT_GT(total, 200);
}

#else

// The same suite and test name as in the native build, so that here the test is reported as
// skipped and does not silently vanish from the list.
TEST(ArchiveVerdicts, CheckVerifyAndBothTarsAgreeOnEveryForgedArchive)
{
    GTEST_SKIP() << "the host tool and the tars run natively: this build's vou-update is not one";
}

#endif

}  // namespace
