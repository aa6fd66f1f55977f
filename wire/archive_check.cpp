// SPDX-License-Identifier: LicenseRef-vou-board
// The check of a signed update archive (archive_check.h).
//
// The archive is read as a stream: zlib inflates it, each 512-byte tar
// header is judged (checksum, type, name) before its data is read, and each
// regular member's data is hashed as it streams past. The check itself
// writes nothing: the installed members' data goes to the caller's sink, if
// any, as it is hashed, so what the caller writes is exactly the bytes the
// check judged, read once from one descriptor.
#include "wire/archive_check.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "sha256.h"
#include "wire/openssl_ptr.h"

namespace update_archive {
namespace {

constexpr size_t kBlock = kTarBlock;
constexpr char kHex[] = "0123456789abcdef";

int HexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// A member name as it may stand in the archive and the list: one plain name
// at the top level, without control characters.
bool PlainName(const std::string &name)
{
    const auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; };
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           std::none_of(name.begin(), name.end(), control);
}

// A name from an archive's tar header in quotes, for a reason: the name is
// anyone's bytes, and the reason is printed as one line, so control
// characters, quotes and backslashes stand escaped (\x0a, \", \\).
std::string Quoted(const std::string &name)
{
    std::string q = "\"";
    for (const char c : name) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f) {
            q += std::string("\\x") + kHex[b >> 4] + kHex[b & 15];
        } else {
            q += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
        }
    }
    return q + "\"";
}

// Parses one line of sha256sums (without its newline); empty or the reason.
std::string ParseSumLine(const std::string &line, SumEntry &entry)
{
    if (line.size() < 2 * kDigestLen + 3 || line.compare(2 * kDigestLen, 2, "  ") != 0) {
        return "not \"<64 hex digits>  <name>\"";
    }
    for (size_t i = 0; i < kDigestLen; ++i) {
        const int hi = HexValue(line[2 * i]), lo = HexValue(line[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            return "the digest is not 64 lower-case hex digits";
        }
        entry.digest[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    entry.name = line.substr(2 * kDigestLen + 2);
    if (!PlainName(entry.name) || entry.name == kSumsName || entry.name == kSignatureName) {
        return "\"" + entry.name + "\" is not a member name that may be listed";
    }
    return {};
}

using wire::Bio;
using wire::MdCtx;
using wire::Pkey;

// ---- The gzip tar stream -------------------------------------------------

// The inflated bytes of a gzip file, on demand. Concatenated gzip members
// read as one stream, as gzip -d gives them to tar.
class Inflater {
public:
    explicit Inflater(int fd) : fd_(fd)
    {
        ok_ = inflateInit2(&zs_, 15 + 16) == Z_OK;  // gzip wrapper only
    }
    ~Inflater() { inflateEnd(&zs_); }
    Inflater(const Inflater &) = delete;
    Inflater &operator=(const Inflater &) = delete;

    // Fills `out` with exactly `len` bytes: empty, or the reason it cannot
    // ("end" at a clean end of the stream before any byte of it).
    std::string Read(uint8_t *out, size_t len)
    {
        zs_.next_out = out;
        zs_.avail_out = static_cast<uInt>(len);
        while (zs_.avail_out > 0) {
            if (const std::string why = Step(); !why.empty()) {
                return why == "end" && zs_.avail_out != len ? "the tar data ends early" : why;
            }
        }
        offset_ += len;
        return {};
    }
    // The inflated bytes handed out so far.
    uint64_t Offset() const { return offset_; }

private:
    std::string Fill()
    {
        ssize_t n;
        do {
            n = read(fd_, in_.data(), in_.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            return std::string("read: ") + std::strerror(errno);
        }
        zs_.next_in = in_.data();
        zs_.avail_in = static_cast<uInt>(n);
        eof_ = n == 0;
        return {};
    }
    // One inflate step: empty when it may go on.
    std::string Step()
    {
        if (!ok_) {
            return "zlib could not be set up";
        }
        if (zs_.avail_in == 0) {
            if (const std::string why = Fill(); !why.empty()) {
                return why;
            }
            if (eof_) {
                return memberEnded_ ? "end" : "the gzip stream is truncated";
            }
        }
        if (memberEnded_) {
            inflateReset(&zs_);  // a further gzip member follows
            memberEnded_ = false;
        }
        const int rc = inflate(&zs_, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
            memberEnded_ = true;
        } else if (rc != Z_OK) {
            return std::string("not a valid gzip stream (") + (zs_.msg != nullptr ? zs_.msg : "zlib error") + ")";
        }
        return {};
    }

    int fd_;
    z_stream zs_{};
    std::vector<uint8_t> in_ = std::vector<uint8_t>(64 * 1024);  // on the heap: channel threads' stacks
    bool ok_ = false, eof_ = false, memberEnded_ = false;
    uint64_t offset_ = 0;
};

struct Header {
    std::string name;
    char type = 0;
    uint64_t size = 0;
    bool hasLinkName = false;
};

// An octal number field, NUL- or blank-terminated; false when it is not one
// (no digit, more than 11, or anything else after them: tar would refuse it
// or read another number than this).
bool Octal(const uint8_t *h, TarField f, uint64_t &value)
{
    const uint8_t *field = h + f.at;
    size_t i = 0;
    while (i < f.len && field[i] == ' ') {
        ++i;
    }
    value = 0;
    size_t digits = 0;
    for (; i < f.len && field[i] >= '0' && field[i] <= '7'; ++i, ++digits) {
        value = value << 3 | static_cast<uint64_t>(field[i] - '0');
    }
    for (; i < f.len; ++i) {
        if (field[i] != ' ' && field[i] != '\0') {
            return false;
        }
    }
    return digits > 0 && digits <= 11;
}

// The header's checksum: the unsigned sum of its bytes, the checksum field
// counted as blanks. Some old tars wrote a signed sum; the unit's tar does
// not take one, so neither does the check.
bool ChecksumValid(const uint8_t *h)
{
    uint64_t stored = 0;
    if (!Octal(h, kTarChecksum, stored)) {
        return false;
    }
    uint64_t sum = 0;
    for (size_t i = 0; i < kBlock; ++i) {
        sum += i >= kTarChecksum.at && i < kTarChecksum.at + kTarChecksum.len ? ' ' : h[i];
    }
    return stored == sum;
}

std::string Field(const uint8_t *h, TarField f)
{
    return std::string(reinterpret_cast<const char *>(h + f.at), strnlen(reinterpret_cast<const char *>(h + f.at), f.len));
}

// Decodes one non-zero header block; empty or the reason. Only what tar
// writes passes: a header the unit's tar would refuse, or read otherwise
// than the check does, is refused here, so an accepted archive unpacks.
std::string DecodeHeader(const uint8_t *h, Header &hd)
{
    hd.name = Field(h, kTarName);
    const std::string quoted = "member " + Quoted(hd.name);
    if (!ChecksumValid(h)) {
        return "the tar header of " + quoted + " is damaged (checksum)";
    }
    if (std::memcmp(h + kTarMagic.at, kPosixMagic, kTarMagic.len) != 0 &&
        std::memcmp(h + kTarMagic.at, kGnuMagic, kTarMagic.len) != 0) {
        return quoted + ": the tar magic is neither POSIX ustar's nor GNU tar's";
    }
    // A POSIX reader puts the prefix field before the name; GNU tar's own
    // format keeps times and sparse maps there. Whole names stand in the name
    // field alone, so the field must be empty under either magic.
    if (std::any_of(h + kTarPrefix.at, h + kTarPrefix.at + kTarPrefix.len, [](uint8_t b) { return b != 0; })) {
        return quoted + ": the tar prefix field is not empty";
    }
    hd.type = static_cast<char>(h[kTarType.at]);
    hd.hasLinkName = h[kTarLinkName.at] != 0;
    const std::pair<TarField, const char *> numbers[] = {
        {kTarMode, "mode"}, {kTarUid, "uid"}, {kTarGid, "gid"}, {kTarMtime, "mtime"}};
    for (const auto &[field, what] : numbers) {
        uint64_t ignored = 0;
        if (!Octal(h, field, ignored)) {
            return quoted + ": unreadable " + what + " field";
        }
    }
    if (!Octal(h, kTarSize, hd.size)) {
        return quoted + ": unreadable size field";
    }
    return {};
}

// The reason a member of this type may not be in the archive, or empty.
std::string TypeRefusal(const Header &hd)
{
    const std::string quoted = Quoted(hd.name);
    switch (hd.type) {
    case '0':
    case '\0':
        return {};
    case '1':
        return "hard link member " + quoted;
    case '2':
        return "symbolic link member " + quoted;
    case '3':
    case '4':
        return "device member " + quoted;
    case '5':
        return hd.name == "./" || hd.name == "." ? "" : "directory member " + quoted;
    case '6':
        return "FIFO member " + quoted;
    default:
        break;
    }
    const std::string type = Quoted(std::string(1, hd.type));
    return "member " + quoted + " of tar type '" + type.substr(1, type.size() - 2) +
           "' (only regular files may be in the archive)";
}

// The member's name without a leading "./", or the reason it is refused.
std::string TopLevelName(const std::string &raw, std::string &name)
{
    name = raw.rfind("./", 0) == 0 ? raw.substr(2) : raw;
    if (raw.empty() || raw[0] == '/') {
        return "member " + Quoted(raw) + " has an absolute name";
    }
    if (("/" + name + "/").find("/../") != std::string::npos) {
        return "member " + Quoted(raw) + " has a \"..\" in its name";
    }
    if (!PlainName(name)) {
        return "member " + Quoted(raw) + " is not at the top level";
    }
    return {};
}

// Reads `size` data bytes and the padding after them, hashing the data and,
// where `kept` is given, keeping it there, or handing it to `sink`.
std::string ReadData(Inflater &in, uint64_t size, Digest &digest, std::string *kept, MemberSink *sink)
{
    sha256_context ctx;
    sha256_init(&ctx);
    uint8_t buf[16 * 1024];
    for (uint64_t left = size; left > 0;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, sizeof buf));
        if (const std::string why = in.Read(buf, n); !why.empty()) {
            return why == "end" ? "the tar data ends early" : why;
        }
        sha256_update(&ctx, buf, static_cast<uint32_t>(n));
        if (kept != nullptr) {
            kept->append(reinterpret_cast<const char *>(buf), n);
        }
        if (sink != nullptr) {
            if (const std::string why = sink->Write(buf, n); !why.empty()) {
                return why;
            }
        }
        left -= n;
    }
    sha256_final(&ctx, digest.data());
    const size_t pad = static_cast<size_t>((kBlock - size % kBlock) % kBlock);
    if (pad > 0) {
        if (const std::string why = in.Read(buf, pad); !why.empty()) {
            return why == "end" ? "the tar data ends early" : why;
        }
    }
    return {};
}

// After the first zero block, which `in` has just handed out: the end
// marker's second block and zeros to the end of the record it ends in, as
// tar pads an archive, and nothing more. A tar reader stops at the first
// block; whatever lay beyond would be members that the check saw and the
// extraction did not, or the reverse; and zeros without end would have the
// check inflate as long as they last.
std::string ReadTrailer(Inflater &in)
{
    const uint64_t markerAt = in.Offset() - kBlock;
    const uint64_t end = (markerAt + 2 * kBlock + kTarRecord - 1) / kTarRecord * kTarRecord;
    uint8_t block[kBlock];
    for (;;) {
        const std::string why = in.Read(block, kBlock);
        if (why == "end") {
            return {};
        }
        if (!why.empty()) {
            return why;
        }
        if (std::any_of(block, block + kBlock, [](uint8_t b) { return b != 0; })) {
            return "data after the end-of-archive marker";
        }
        if (in.Offset() > end) {
            return "zeros after the end-of-archive marker beyond the end of its " + std::to_string(kTarRecord) +
                   "-byte record";
        }
    }
}

// What the walk has seen so far.
struct Walk {
    ArchiveContents &contents;
    MemberSink *sink;       // where the installed members' data goes, or none
    const PublicKey *key;   // judges the list as soon as it and its signature are read, or none
    const ImageBound &bound;
    bool sawDot = false;  // the "./" entry
    // The list, once sha256sums has been read and parses.
    std::vector<SumEntry> listed;
    bool listKnown = false;
    // The list's signature verified before any installed member came.
    bool listTrusted = false;
};

// The verdict on the list and its signature alone: empty when the key
// signed a list that parses.
std::string ListRefusal(const ArchiveContents &c, const PublicKey &key, std::vector<SumEntry> &listed)
{
    if (!c.hasSums || !c.hasSignature) {
        return std::string("the archive is not signed (no ") + (c.hasSums ? kSignatureName : kSumsName) + ")";
    }
    if (!SignatureValid(key, c.sums, c.signature)) {
        return std::string("the signature of ") + kSumsName + " does not verify with the trusted key";
    }
    if (const std::string why = ParseSums(c.sums, listed); !why.empty()) {
        return std::string(kSumsName) + ": " + why;
    }
    return {};
}

std::string DigestRefusal(const std::vector<SumEntry> &listed, const std::string &name, const Digest &digest)
{
    const auto entry = std::find_if(listed.begin(), listed.end(), [&](const SumEntry &e) { return e.name == name; });
    if (entry == listed.end()) {
        return "member \"" + name + "\" is not listed in " + kSumsName;
    }
    if (entry->digest != digest) {
        return "the SHA-256 of member \"" + name + "\" differs from " + kSumsName;
    }
    return {};
}

// The reason a member of this size is refused at its header, or empty.
std::string SizeRefusal(const std::string &name, uint64_t size, const ImageBound &bound)
{
    const std::string bytes = " (" + std::to_string(size) + " bytes";
    if (size > kMaxMemberSize) {
        return "member \"" + name + "\" is too large" + bytes + ")";
    }
    if (name == kSumsName && size > kMaxSumsLen) {
        return std::string(kSumsName) + " is too large" + bytes + ")";
    }
    if (name == kSignatureName && size != kSignatureLen) {
        return std::string(kSignatureName) + " holds " + std::to_string(size) + " bytes, not a " +
               std::to_string(kSignatureLen) + "-byte Ed25519 signature";
    }
    if (name == kImageName && size > bound.size) {
        return "member \"" + name + "\" is too large for " + (bound.holder.empty() ? "its flash" : bound.holder) +
               bytes + ", it holds " + std::to_string(bound.size) + ")";
    }
    if (name == kScriptName && size > kMaxScriptSize) {
        return "member \"" + name + "\" is too large for a finishing script" + bytes + ", at most " +
               std::to_string(kMaxScriptSize) + ")";
    }
    return {};
}

bool Listed(const std::vector<SumEntry> &listed, const std::string &name)
{
    return std::any_of(listed.begin(), listed.end(), [&name](const SumEntry &e) { return e.name == name; });
}

// Reads one member whose header has been decoded; records it in the walk's
// contents. Whether the member may be there at all, and at its size, is
// judged from the header alone, before any of its data is inflated: so
// every member is one of the four names, each at most once, and the data a
// walk inflates stays below kMaxMemberSize (the image, or the bound's size
// where it is less) + kMaxScriptSize + kMaxSumsLen + kSignatureLen, whatever
// the archive claims.
// With the five headers (one "./" besides the members) and the bounded
// trailer, that bounds the whole inflated stream.
std::string ReadMember(Inflater &in, const Header &hd, Walk &walk)
{
    ArchiveContents &contents = walk.contents;
    if (const std::string why = TypeRefusal(hd); !why.empty()) {
        return why;
    }
    // GNU tar writes a link target only on a link; BusyBox tar lists one on
    // any member ("name -> target"), so a member carrying one is listed
    // otherwise than the check saw it.
    if (hd.hasLinkName) {
        return "member " + Quoted(hd.name) + " carries a link target but is no link";
    }
    if (hd.type == '5') {
        if (walk.sawDot) {
            return "directory member " + Quoted(hd.name) + " appears twice";
        }
        walk.sawDot = true;
        return hd.size == 0 ? "" : "directory member " + Quoted(hd.name) + " carries data";
    }
    std::string name;
    if (const std::string why = TopLevelName(hd.name, name); !why.empty()) {
        return why;
    }
    const bool isSums = name == kSumsName, isSig = name == kSignatureName;
    if (!isSums && !isSig && name != kImageName && name != kScriptName) {
        return "member \"" + name + "\" is not listed in " + kSumsName + ": only " + kImageName + " and " +
               kScriptName + " may be";
    }
    if (!isSums && !isSig && walk.listKnown && !Listed(walk.listed, name)) {
        return "member \"" + name + "\" is not listed in " + kSumsName;
    }
    const auto seen = [&name](const auto &m) { return m.first == name; };
    if ((isSums && contents.hasSums) || (isSig && contents.hasSignature) ||
        std::any_of(contents.members.begin(), contents.members.end(), seen)) {
        return "member \"" + name + "\" appears twice";
    }
    if (const std::string why = SizeRefusal(name, hd.size, walk.bound); !why.empty()) {
        return why;
    }
    Digest digest{};
    std::string *kept = isSums ? &contents.sums : isSig ? &contents.signature : nullptr;
    MemberSink *sink = kept == nullptr ? walk.sink : nullptr;
    if (sink != nullptr) {
        if (const std::string why = sink->Open(name, hd.size); !why.empty()) {
            return why;
        }
    }
    if (const std::string why = ReadData(in, hd.size, digest, kept, sink); !why.empty()) {
        return why;
    }
    if (sink != nullptr) {
        if (const std::string why = sink->Close(); !why.empty()) {
            return why;
        }
    }
    if (isSums) {
        contents.hasSums = true;
        // A list that does not parse is refused after the walk, with the
        // signature's verdict first; only a readable one refuses members.
        walk.listKnown = ParseSums(contents.sums, walk.listed).empty();
    } else if (isSig) {
        contents.hasSignature = true;
    } else {
        contents.members.emplace_back(name, digest);
        if (walk.listTrusted) {
            return DigestRefusal(walk.listed, name, digest);
        }
        return {};
    }
    // Both signing members ahead of every installed one: the verdict on
    // them now, before anything of the members is inflated.
    if (walk.key != nullptr && contents.hasSums && contents.hasSignature && contents.members.empty()) {
        if (const std::string why = ListRefusal(contents, *walk.key, walk.listed); !why.empty()) {
            return why;
        }
        walk.listTrusted = true;
    }
    return {};
}

// Checks the walked contents against the signature and the list.
std::string CheckContents(const ArchiveContents &c, const PublicKey &key)
{
    std::vector<SumEntry> listed;
    if (const std::string why = ListRefusal(c, key, listed); !why.empty()) {
        return why;
    }
    for (const auto &[name, digest] : c.members) {
        if (const std::string why = DigestRefusal(listed, name, digest); !why.empty()) {
            return why;
        }
    }
    for (const SumEntry &e : listed) {
        const auto found = [&e](const auto &m) { return m.first == e.name; };
        if (std::none_of(c.members.begin(), c.members.end(), found)) {
            return "listed member \"" + e.name + "\" is missing from the archive";
        }
    }
    return {};
}

}  // namespace

std::string ParseSums(const std::string &text, std::vector<SumEntry> &entries)
{
    entries.clear();
    size_t lineNo = 0;
    for (size_t at = 0; at < text.size();) {
        ++lineNo;
        const size_t nl = text.find('\n', at);
        const std::string where = "line " + std::to_string(lineNo) + ": ";
        if (nl == std::string::npos) {
            return where + "no newline at its end";
        }
        SumEntry entry;
        if (const std::string why = ParseSumLine(text.substr(at, nl - at), entry); !why.empty()) {
            return where + why;
        }
        const auto same = [&entry](const SumEntry &e) { return e.name == entry.name; };
        if (std::any_of(entries.begin(), entries.end(), same)) {
            return where + "\"" + entry.name + "\" is listed twice";
        }
        entries.push_back(entry);
        at = nl + 1;
    }
    return entries.empty() ? "lists no member" : "";
}

std::string FormatSums(const std::vector<SumEntry> &entries)
{
    std::string text;
    for (const SumEntry &e : entries) {
        for (const uint8_t b : e.digest) {
            text += kHex[b >> 4];
            text += kHex[b & 15];
        }
        text += "  " + e.name + "\n";
    }
    return text;
}

Digest Sha256(const uint8_t *data, size_t len)
{
    Digest d{};
    sha256(data, static_cast<uint32_t>(len), d.data());
    return d;
}

std::string PublicKeyFromPem(const std::string &pem, PublicKey &key)
{
    // The text holds one PEM block, a public key's, with nothing but blank
    // space around it. A reader that takes the first block, or the first of
    // the kind it wants, would trust a file whose other contents nobody
    // looked at: a private key beside the public one, a second key.
    static const std::string kBegin = "-----BEGIN ", kEnd = "-----END ", kDashes = "-----";
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    size_t blocks = 0;
    bool privateKey = false;
    for (size_t at = pem.find(kBegin); at != std::string::npos; at = pem.find(kBegin, at + 1)) {
        ++blocks;
        const size_t eol = pem.find('\n', at);
        privateKey = privateKey || pem.substr(at, eol - at).find("PRIVATE") != std::string::npos;
    }
    if (blocks > 1) {
        return std::to_string(blocks) + " PEM blocks" + (privateKey ? ", a private key among them" : "") +
               ": the key file holds one public key alone";
    }
    const size_t begin = pem.find(kBegin), end = pem.find(kEnd);
    const size_t endDashes = end == std::string::npos ? end : pem.find(kDashes, end + kEnd.size());
    if (begin == std::string::npos || endDashes == std::string::npos) {
        return "not a PEM public key";
    }
    if (!std::all_of(pem.begin(), pem.begin() + static_cast<long>(begin), blank)) {
        return "text before the PEM block";
    }
    if (!std::all_of(pem.begin() + static_cast<long>(endDashes + kDashes.size()), pem.end(), blank)) {
        return "text after the PEM block";
    }
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    char *name = nullptr, *header = nullptr;
    unsigned char *der = nullptr;
    long len = 0;
    const bool read = bio && PEM_read_bio(bio.get(), &name, &header, &der, &len) == 1;
    const std::unique_ptr<char, void (*)(char *)> nameOwner(name, [](char *p) { OPENSSL_free(p); });
    const std::unique_ptr<char, void (*)(char *)> headerOwner(header, [](char *p) { OPENSSL_free(p); });
    const std::unique_ptr<unsigned char, void (*)(unsigned char *)> derOwner(der, [](unsigned char *p) { OPENSSL_free(p); });
    if (!read || std::strcmp(name, "PUBLIC KEY") != 0 || *header != '\0') {
        return "not a PEM public key";
    }
    const unsigned char *p = der;
    Pkey pkey(d2i_PUBKEY(nullptr, &p, len));
    if (!pkey) {
        return "not a PEM public key";
    }
    if (p != der + len) {
        return "bytes after the public key in its PEM block";
    }
    if (EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_ED25519) {
        return "not an Ed25519 key";
    }
    size_t keyLen = key.size();
    if (EVP_PKEY_get_raw_public_key(pkey.get(), key.data(), &keyLen) != 1 || keyLen != key.size()) {
        return "the Ed25519 key cannot be read";
    }
    return {};
}

bool SignatureValid(const PublicKey &key, const std::string &message, const std::string &signature)
{
    Pkey pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    MdCtx ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx || signature.size() != kSignatureLen ||
        EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
        return false;
    }
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char *>(message.data()), message.size()) == 1;
}

std::string WalkArchive(int fd, ArchiveContents &contents, MemberSink *sink, const PublicKey *key,
                        const ImageBound &bound)
{
    contents = ArchiveContents{};
    Walk walk{contents, sink, key, bound, false, {}, false, false};
    Inflater in(fd);
    uint8_t h[kBlock];
    for (;;) {
        if (const std::string why = in.Read(h, kBlock); !why.empty()) {
            return why == "end" ? "the tar data ends without an end-of-archive marker" : why;
        }
        if (std::all_of(h, h + kBlock, [](uint8_t b) { return b == 0; })) {
            return ReadTrailer(in);
        }
        Header hd;
        if (const std::string why = DecodeHeader(h, hd); !why.empty()) {
            return why;
        }
        if (const std::string why = ReadMember(in, hd, walk); !why.empty()) {
            return why;
        }
    }
}

std::string CheckSignedArchive(const std::string &path, const PublicKey &key)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return path + ": open: " + std::strerror(errno);
    }
    std::string why = CheckSignedArchive(fd, key, nullptr, {});
    close(fd);
    if (why.rfind("read: ", 0) == 0) {
        why = path + ": " + why;
    }
    return why;
}

std::string CheckSignedArchive(int fd, const PublicKey &key, MemberSink *sink, const ImageBound &bound)
{
    ArchiveContents contents;
    const std::string why = WalkArchive(fd, contents, sink, &key, bound);
    return why.empty() ? CheckContents(contents, key) : why;
}

}  // namespace update_archive
