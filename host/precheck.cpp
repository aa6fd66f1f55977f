// SPDX-License-Identifier: LicenseRef-vou-board
// The checks before a push or a pack (precheck.h). The archive is walked
// with the unit's own check (wire/archive_check.h) without a key: what it
// refuses, a unit holding a trusted key refuses too, and the members' data
// streams through the image and script checks here as it is inflated.
#include "precheck.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "wire/archive_check.h"

namespace vou {

const char kForceHint[] = "(--force sends or packs it all the same)";

namespace {

namespace ua = update_archive;

// Each byte is widened before its shift: a byte of 0x80 or more shifted by 24 would not fit the
// int it is promoted to. The bytes 00 00 01 00 give 256.
uint32_t BigEndian32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

std::string Hex32(uint32_t v)
{
    char s[16];
    std::snprintf(s, sizeof s, "0x%08x", v);
    return s;
}

// Carries a running CRC-32 on over `data`; start with 0. zlib's length is a uInt, which may be
// narrower than size_t, so long data goes in pieces of at most 1 GiB.
unsigned long Crc(unsigned long crc, const uint8_t *data, size_t len)
{
    while (len > 0) {
        const auto n = static_cast<uInt>(std::min<size_t>(len, 1u << 30));
        crc = crc32(crc, data, n);
        data += n;
        len -= n;
    }
    return crc;
}

}  // namespace

// ---- The U-Boot image ------------------------------------------------------

void UImageCheck::Feed(const uint8_t *data, size_t len)
{
    if (len == 0) {
        return;  // an empty piece may come without a buffer (nullptr)
    }
    // The header may come split over several pieces, so it is gathered in header_ first. The data
    // size is read only when the last header byte is in, and what is left of the piece is already
    // data.
    if (seen_ < kUImageHeaderLen) {
        const size_t n = std::min<size_t>(len, kUImageHeaderLen - static_cast<size_t>(seen_));
        std::memcpy(header_ + seen_, data, n);
        seen_ += n;
        data += n;
        len -= n;
        if (seen_ == kUImageHeaderLen) {
            dataSize_ = BigEndian32(header_ + kUImageDataSizeAt);
        }
    }
    if (len == 0) {
        return;
    }
    // Only the bytes the header declares enter the CRC. With 100 declared, 90 seen and a piece of
    // 30, the CRC takes 10 while seen_ grows by 30. Bytes past the declared size are thus counted
    // but change no verdict.
    const uint64_t dataSeen = seen_ - kUImageHeaderLen;
    if (dataSeen < dataSize_) {
        crc_ = Crc(crc_, data, static_cast<size_t>(std::min<uint64_t>(len, dataSize_ - dataSeen)));
    }
    seen_ += len;
}

bool UImageCheck::HasMagic() const
{
    return seen_ >= 4 && BigEndian32(header_ + kUImageMagicAt) == kUImageMagic;
}

// The order matters: each test relies on the one before. The data size in the header means
// something only once the header's own CRC holds, and the data CRC only once all declared data was
// seen. Feed must have had the whole image by then; the result is empty when everything holds.
std::string UImageCheck::Verdict() const
{
    if (!HasMagic()) {
        const std::string magic = seen_ >= 4 ? ", its first four bytes " + Hex32(BigEndian32(header_)) : "";
        return "not a U-Boot image (no magic " + Hex32(kUImageMagic) + magic + ")";
    }
    if (seen_ < kUImageHeaderLen) {
        return "a U-Boot image truncated in its header (" + std::to_string(seen_) + " of " +
               std::to_string(kUImageHeaderLen) + " bytes)";
    }
    uint8_t zeroed[kUImageHeaderLen];
    std::memcpy(zeroed, header_, sizeof zeroed);
    // The header CRC is computed with its own field set to zero, so the sum is taken over a copy
    // and header_ keeps the stored value.
    std::memset(zeroed + kUImageHeaderCrcAt, 0, 4);
    const uint32_t headerCrc = static_cast<uint32_t>(Crc(0, zeroed, sizeof zeroed));
    const uint32_t storedHeaderCrc = BigEndian32(header_ + kUImageHeaderCrcAt);
    if (headerCrc != storedHeaderCrc) {
        return "a U-Boot image with a damaged header (header CRC " + Hex32(storedHeaderCrc) + ", computed " +
               Hex32(headerCrc) + ")";
    }
    const uint64_t dataSeen = seen_ - kUImageHeaderLen;
    if (dataSeen < dataSize_) {
        return "a truncated U-Boot image (its header gives " + std::to_string(dataSize_) + " data bytes, " +
               std::to_string(dataSeen) + " follow)";
    }
    const uint32_t storedDataCrc = BigEndian32(header_ + kUImageDataCrcAt);
    if (static_cast<uint32_t>(crc_) != storedDataCrc) {
        return "a U-Boot image with damaged data (data CRC " + Hex32(storedDataCrc) + ", computed " +
               Hex32(static_cast<uint32_t>(crc_)) + ")";
    }
    return {};
}

std::string UImageProblem(const std::string &image)
{
    UImageCheck check;
    check.Feed(reinterpret_cast<const uint8_t *>(image.data()), image.size());
    return check.Verdict();
}

bool StartsAsUImage(const std::string &bytes)
{
    UImageCheck check;
    // Four bytes are enough for HasMagic; shorter input is fed whole and has no magic.
    check.Feed(reinterpret_cast<const uint8_t *>(bytes.data()), std::min(bytes.size(), size_t{4}));
    return check.HasMagic();
}

// True only when exchanging the two would explain what they hold. An image starting with "#!"
// beside a script that is a U-Boot image is swapped, and so is unknown data beside a U-Boot image.
// Two scripts are not, nor is any pair whose image starts as it should. The starts of both files
// are enough for this.
bool LookSwapped(const std::string &image, const std::string &script)
{
    const bool imageIsScript = image.rfind("#!", 0) == 0, scriptIsImage = StartsAsUImage(script);
    return !StartsAsUImage(image) && (imageIsScript || scriptIsImage) && (scriptIsImage || script.rfind("#!", 0) != 0);
}

std::string ScriptProblem(const std::string &script)
{
    // Only the "#!" is looked at, not the interpreter or the text after it.
    if (script.rfind("#!", 0) == 0) {
        return {};
    }
    return StartsAsUImage(script) ? "a U-Boot image, not a finishing script"
                                  : "not a finishing script (no \"#!\" line)";
}

// ---- The archive -----------------------------------------------------------

namespace {

// The image's and the script's data as the walk inflates it.
class PrecheckSink : public ua::MemberSink {
public:
    // Sets where the following Write calls go: the image's member to the image check, any other
    // name to the script's side. The empty string tells the walk to go on.
    std::string Open(const std::string &name, uint64_t) override
    {
        image_ = name == ua::kImageName;
        return {};
    }
    std::string Write(const uint8_t *data, size_t len) override
    {
        std::string &start = image_ ? imageStart : scriptStart;
        // Data may come in small pieces, so the start is filled up over several calls, to at most
        // a header's length. The image is checked in full as it streams by, without being held in
        // memory.
        if (start.size() < kUImageHeaderLen) {
            start.append(reinterpret_cast<const char *>(data), std::min(len, kUImageHeaderLen - start.size()));
        }
        if (image_) {
            image.Feed(data, len);
        }
        return {};
    }
    std::string Close() override { return {}; }

    UImageCheck image;
    std::string imageStart, scriptStart;  // enough to tell a script from an image

private:
    bool image_ = false;
};

// Not a gzip file, or a gzip file that holds no tar: named as such, before
// the walk's finer reasons, which assume a tar.
std::string FormatProblem(int fd)
{
    uint8_t magic[2] = {};
    // pread leaves the file offset where it is.
    const ssize_t n = pread(fd, magic, sizeof magic, 0);
    if (n < 0) {
        return std::string("read: ") + std::strerror(errno);
    }
    // This must come before gzread, which hands on a file that is not gzip unchanged: a plain tar
    // would otherwise pass the test below.
    if (n < 2 || magic[0] != 0x1f || magic[1] != 0x8b) {
        return "not a gzip file (an update archive is a gzip-compressed tar)";
    }
    // gzclose closes the descriptor it was given. The duplicate lets the caller's `fd` stay open
    // for the walk, but both share one file offset, which gzread moves.
    const int dupFd = dup(fd);
    gzFile gz = dupFd < 0 ? nullptr : gzdopen(dupFd, "rb");
    if (gz == nullptr) {
        // When gzdopen fails it has not taken the descriptor over, so it is closed here.
        if (dupFd >= 0) {
            close(dupFd);
        }
        return std::string("gzip: cannot read: ") + std::strerror(errno);
    }
    uint8_t block[ua::kTarBlock];
    const int got = gzread(gz, block, sizeof block);
    gzclose(gz);
    const auto magicIs = [&block](const char *m) { return std::memcmp(block + ua::kTarMagic.at, m, ua::kTarMagic.len) == 0; };
    // A tar's first block is a member header that carries the magic. Fewer bytes than a whole
    // block, as from an empty gzip file, are reported as no tar, and a negative count as damage.
    if (got == static_cast<int>(sizeof block) && (magicIs(ua::kPosixMagic) || magicIs(ua::kGnuMagic))) {
        return {};
    }
    if (got < 0) {
        return "a damaged gzip file";
    }
    return "a gzip file, but not of a tar archive (no tar header at its start)";
}

// A signed archive's list against its members: what a unit with a trusted
// key checks, but the signature, which needs that key.
std::string ListProblem(const ua::ArchiveContents &c)
{
    // The list and its signature come as a pair or not at all; one alone is a problem, neither is
    // an unsigned archive and passes.
    if (c.hasSums != c.hasSignature) {
        return std::string("signed only in part: ") + (c.hasSums ? ua::kSumsName : ua::kSignatureName) +
               " without " + (c.hasSums ? ua::kSignatureName : ua::kSumsName);
    }
    if (!c.hasSums) {
        return {};
    }
    std::vector<ua::SumEntry> listed;
    if (const std::string why = ua::ParseSums(c.sums, listed); !why.empty()) {
        return std::string(ua::kSumsName) + ": " + why;
    }
    // Each member must be listed with the digest the walk gave for it.
    for (const auto &member : c.members) {
        const std::string &name = member.first;
        const auto entry = std::find_if(listed.begin(), listed.end(), [&](const ua::SumEntry &e) { return e.name == name; });
        if (entry == listed.end() || entry->digest != member.second) {
            return std::string(ua::kSumsName) + (entry == listed.end() ? " does not list " : " gives another SHA-256 for ") +
                   name;
        }
    }
    // Here every member was found in the list, so a differing count points to entries without a
    // member.
    return listed.size() == c.members.size() ? "" : std::string(ua::kSumsName) + " lists a member the archive lacks";
}

bool HasMember(const ua::ArchiveContents &c, const char *name)
{
    return std::any_of(c.members.begin(), c.members.end(), [name](const auto &m) { return m.first == name; });
}

// The members' verdict once the walk went through.
std::string MemberProblem(const ua::ArchiveContents &c, const PrecheckSink &sink)
{
    // Missing members come first, as the later tests would judge empty data. With both missing,
    // the message names the image "nor" the script.
    const bool hasImage = HasMember(c, ua::kImageName), hasScript = HasMember(c, ua::kScriptName);
    if (!hasImage || !hasScript) {
        return std::string("no member ") + (hasImage ? ua::kScriptName : ua::kImageName) +
               (hasImage || hasScript ? "" : std::string(" nor ") + ua::kScriptName) + " (an install needs " +
               ua::kImageName + " and " + ua::kScriptName + ")";
    }
    // Asked before the single verdicts, which would only say that the image is not a U-Boot image
    // and hide the likelier cause.
    if (LookSwapped(sink.imageStart, sink.scriptStart)) {
        return std::string("the members look swapped: ") + ua::kImageName + " holds " +
               (sink.imageStart.rfind("#!", 0) == 0 ? "a script" : "no U-Boot image") + ", " + ua::kScriptName +
               (StartsAsUImage(sink.scriptStart) ? " a U-Boot image" : " no script");
    }
    if (const std::string why = sink.image.Verdict(); !why.empty()) {
        return std::string(ua::kImageName) + ": " + why;
    }
    if (const std::string why = ScriptProblem(sink.scriptStart); !why.empty()) {
        return std::string(ua::kScriptName) + ": " + why;
    }
    // Last, since it concerns only units with a trusted key, as the added words say.
    if (const std::string why = ListProblem(c); !why.empty()) {
        return why + ": a unit with a trusted key refuses it";
    }
    return {};
}

}  // namespace

// Runs the checks from coarse to fine and stops at the first problem; an empty `problem` means
// none was found. `signing` is filled in on each path past a successful open, from what the walk
// recorded, so it reads unsigned when the walk never ran.
ArchiveVerdict CheckArchiveForPush(const std::string &path)
{
    ArchiveVerdict v;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        v.problem = std::string("open: ") + std::strerror(errno);
        return v;
    }
    v.problem = FormatProblem(fd);
    ua::ArchiveContents contents;
    PrecheckSink sink;
    if (v.problem.empty()) {
        // FormatProblem's gzread moved the offset this descriptor shares with the duplicate, so
        // the walk would otherwise start in the middle of the file.
        if (lseek(fd, 0, SEEK_SET) != 0) {
            v.problem = std::string("lseek: ") + std::strerror(errno);
        } else if (const std::string why = ua::WalkArchive(fd, contents, &sink); !why.empty()) {
            v.problem = "not an archive a unit takes: " + why;
        } else {
            v.problem = MemberProblem(contents, sink);
        }
    }
    close(fd);
    // Tells only that both the list and the signature are there; the signature itself is not
    // verified here.
    v.signing = contents.hasSums && contents.hasSignature ? Signing::kSigned : Signing::kUnsigned;
    return v;
}

std::string SigningLine(Signing signing)
{
    return signing == Signing::kSigned
               ? std::string("archive signed (") + ua::kSumsName + " and " + ua::kSignatureName +
                     "; a unit holding a trusted key installs it only when that key signed it)"
               : std::string("archive not signed (no ") + ua::kSumsName +
                     "): a unit holding a trusted key refuses it with F2";
}

std::string NoArchiveCauses(Signing signing)
{
    // Only this part depends on the archive: a signed one points to a different key, an unsigned
    // one to the missing signature. The other causes are listed either way, as the answer does not
    // tell them apart.
    const std::string which =
        signing == Signing::kSigned
            ? "this archive is signed, so a unit that trusts a key trusts another one than signed it (sign it "
              "with that key: vou-update pack --key)"
            : "this archive is not signed, and a unit holding a trusted key refuses an archive not signed by "
              "that key (sign it: vou-update pack --key PRIVATE.pem)";
    return "digest mismatch or incomplete archive, or refused by the unit's trusted key: " + which +
           "; or the unit's trusted key file is invalid and it refuses every archive until the file is mended "
           "(its output says \"ERROR: trusted key\"). Sending it again helps only after a digest mismatch (the "
           "archive arrived damaged) or an incomplete archive (another session restarted the transfer)";
}

}  // namespace vou
