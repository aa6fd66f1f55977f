// SPDX-License-Identifier: LicenseRef-vou-board
// The signed update archive: its member names, the sha256sums list, the
// Ed25519 signature over that list, and the check of a whole archive. The
// update service checks an archive with it before anything is unpacked, and
// the host tool's `pack` and `verify` use the same names and the same check,
// so what the tool calls good is what a unit installs.
//
// A signed archive is a gzip tar whose top-level regular files are the two
// members an install takes (the image and the finishing script), listed in
// "sha256sums" (one "<64 lower-case hex digits>  <name>\n" line per listed
// member, as sha256sum prints it), and "sha256sums.sig" (the raw 64-byte
// Ed25519 signature of sha256sums). Nothing else may be in it: no other
// member, no links, devices, FIFOs, directories other than one "./", and no
// name that is absolute, holds "..", or lies below the top level. Its tar
// headers are what GNU tar writes in its own or the POSIX ustar format, with
// an empty prefix field, so that the unit's tar unpacks exactly the members
// the check saw; after the end marker come no more zeros than tar pads with.
//
// Not part of libcommon's interface and not installed: a static library of
// the wire module, linked by the update service and the host tool.
#ifndef WIRE_ARCHIVE_CHECK_H
#define WIRE_ARCHIVE_CHECK_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace update_archive {

// The members an install uses, and the two that sign them.
constexpr const char *kImageName = "uImage_DM810X_TI_EVM";
constexpr const char *kScriptName = "upgradefinish";
constexpr const char *kSumsName = "sha256sums";
constexpr const char *kSignatureName = "sha256sums.sig";

constexpr size_t kDigestLen = 32;          // SHA-256
constexpr size_t kSignatureLen = 64;       // Ed25519
constexpr size_t kPublicKeyLen = 32;       // Ed25519
constexpr size_t kMaxSumsLen = 64 * 1024;  // a sha256sums beyond this is refused
constexpr size_t kMaxKeyFileLen = 16 * 1024;  // a PEM key file beyond this is refused
// libcommon's SHA-256 forms the bit count in 32 bits: a member must stay
// below 2^29 bytes.
constexpr uint64_t kMaxMemberSize = (1ull << 29) - 1;
// A finishing script beyond this is refused at its header. It holds the
// unit bundle when `pack --bundle` made it (statically linked programs,
// a few MiB), and nothing near the image's size.
constexpr uint64_t kMaxScriptSize = 16ull << 20;

// What else bounds the image: the flash partition it is written to, where
// the caller knows its size (named in the refusal).
struct ImageBound {
    uint64_t size = kMaxMemberSize;
    std::string holder;  // e.g. "/dev/mtd2", or empty
};

// The tar layout, as the check reads it and the host tool's pack writes it.
constexpr size_t kTarBlock = 512;
constexpr size_t kTarRecord = 20 * kTarBlock;  // GNU tar pads the archive to a whole record of this
struct TarField {
    size_t at, len;
};
constexpr TarField kTarName{0, 100}, kTarMode{100, 8}, kTarUid{108, 8}, kTarGid{116, 8}, kTarSize{124, 12},
    kTarMtime{136, 12}, kTarChecksum{148, 8}, kTarType{156, 1}, kTarLinkName{157, 100}, kTarMagic{257, 8}, kTarUname{265, 32},
    kTarGname{297, 32}, kTarPrefix{345, 155};
// The two magics (with their version bytes) tar writes: POSIX ustar, and GNU
// tar's own format, its default.
constexpr char kPosixMagic[] = "ustar\0" "00";
constexpr char kGnuMagic[] = "ustar  ";  // with its closing NUL, 8 bytes
static_assert(sizeof kPosixMagic - 1 == kTarMagic.len && sizeof kGnuMagic == kTarMagic.len);

using Digest = std::array<uint8_t, kDigestLen>;
using PublicKey = std::array<uint8_t, kPublicKeyLen>;

struct SumEntry {
    std::string name;
    Digest digest{};
};

// Parses a sha256sums file. Empty on success (entries in file order), else
// the reason, naming the line ("line 2: ...").
std::string ParseSums(const std::string &text, std::vector<SumEntry> &entries);
// The sha256sums text of the entries, as sha256sum prints it.
std::string FormatSums(const std::vector<SumEntry> &entries);

// The SHA-256 of a buffer (libcommon's).
Digest Sha256(const uint8_t *data, size_t len);

// The raw Ed25519 public key of a PEM "PUBLIC KEY" text. Empty on success,
// else the reason.
std::string PublicKeyFromPem(const std::string &pem, PublicKey &key);
// True when `signature` is the key's Ed25519 signature of `message`.
bool SignatureValid(const PublicKey &key, const std::string &message, const std::string &signature);

// What a walk through an archive found: every regular member's name (a
// leading "./" taken off) and SHA-256, and the bytes of the two signing
// members.
struct ArchiveContents {
    std::vector<std::pair<std::string, Digest>> members;
    std::string sums, signature;
    bool hasSums = false, hasSignature = false;
};

// Takes the data of the installed members (the image and the script) as a
// walk reads it: Open when a member's header has been judged, then Write for
// each piece of its data in order, then Close. The data is what the walk
// hashes, byte for byte, so what a sink kept is what the check judged; but
// it is judged only once the walk and the signature check are through: a
// sink keeps nothing for good before the caller has the verdict.
// Each call returns empty, or the reason the walk stops; the walk then
// returns that reason as its own.
class MemberSink {
public:
    virtual ~MemberSink() = default;
    virtual std::string Open(const std::string &name, uint64_t size) = 0;
    virtual std::string Write(const uint8_t *data, size_t len) = 0;
    virtual std::string Close() = 0;
};

// Reads the gzip tar on `fd` to its end, checking every header before its
// data is read; the installed members' data goes to `sink` where one is
// given, nowhere else. Empty on success, else the reason, naming the member.
// With `key`, an archive whose list and signature come before the members
// (as pack writes it) is judged as soon as both are read: a signature that
// does not verify refuses it before any member's data is inflated, and each
// member's digest is compared at the member's end, before the next one.
std::string WalkArchive(int fd, ArchiveContents &contents, MemberSink *sink = nullptr, const PublicKey *key = nullptr,
                        const ImageBound &bound = {});

// The whole check of the archive at `path` against the key. Empty when the
// archive is correctly signed by it, else the reason (one line).
std::string CheckSignedArchive(const std::string &path, const PublicKey &key);
// The same check of the archive open on `fd`, read from where it stands to
// its end in one pass, with the installed members' data handed to `sink`.
std::string CheckSignedArchive(int fd, const PublicKey &key, MemberSink *sink, const ImageBound &bound = {});

}  // namespace update_archive

#endif
