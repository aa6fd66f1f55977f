// SPDX-License-Identifier: LicenseRef-vou-board
// keygen, pack and verify: signed update archives made and checked on the
// workstation, with the names and the check the unit itself uses
// (wire/archive_check.h).
#include "signing.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "bundle.h"
#include "precheck.h"
#include "updater.h"
#include "wire/archive_check.h"
#include "wire/openssl_ptr.h"

namespace vou {

// Written by hand apart from kOfflineCommands and SplitArgs, so a new command or option has to be
// added here too. The spellings -k and --output are accepted without being listed.
const char kOfflineUsage[] =
    "Archive commands (no link needed):\n"
    "  keygen PRIVATE.pem PUBLIC.pem    a new Ed25519 key pair (private key mode 0600)\n"
    "  pack [--key PRIVATE.pem] [--force] -o ARCHIVE IMAGE SCRIPT\n"
    "                        an update archive, signed with the key when given;\n"
    "                        IMAGE must be a U-Boot image (magic, header and data\n"
    "                        CRC-32) and SCRIPT a script (a \"#!\" line): --force\n"
    "                        packs them all the same\n"
    "  pack [--key PRIVATE.pem] [--force] --bundle BUNDLE.tar.gz [--any-programs] -o ARCHIVE IMAGE\n"
    "                        one whose finishing script installs the unit bundle\n"
    "                        and restarts the update service; a bundle the unit\n"
    "                        would refuse is refused (no manifest, one that does\n"
    "                        not hold, a program missing or not a static 32-bit\n"
    "                        ARM executable; --any-programs: the simulated board's\n"
    "                        bundle, whose programs are this machine's)\n"
    "  verify --key PUBLIC.pem ARCHIVE  exit 0 only for an archive signed by the key\n";

namespace {

namespace ua = update_archive;

using ua::kTarBlock;
using ua::kTarRecord;

using wire::Bio;
using wire::MdCtx;
using wire::Pkey;

// Reads errno when called, so it has to come right after the failing step, before a close or
// unlink can change the value.
std::string Errno(const std::string &path, const char *step)
{
    return path + ": " + step + ": " + std::strerror(errno);
}

// Returns the reason for a failure, or an empty string on success, as the other string-returning
// steps here do. The size from fstat is held against the limit before memory is taken for it, and
// an empty file is a success with empty content.
std::string ReadFile(const std::string &path, std::string &content, size_t limit)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return Errno(path, "open");
    }
    struct stat st{};
    std::string why;
    if (fstat(fd, &st) != 0) {
        why = Errno(path, "fstat");
    } else if (!S_ISREG(st.st_mode)) {
        // A pipe or device has no size in st_size to allocate and compare by, so just regular
        // files are read.
        why = path + ": not a regular file";
    } else if (static_cast<uint64_t>(st.st_size) > limit) {
        why = path + ": too large (" + std::to_string(st.st_size) + " bytes)";
    } else {
        content.resize(static_cast<size_t>(st.st_size));
        // One read has to deliver the whole size; a file that shrank since fstat ends as a short
        // read instead of as content padded with NULs.
        const ssize_t n = read(fd, content.data(), content.size());
        if (n != static_cast<ssize_t>(content.size())) {
            why = n < 0 ? Errno(path, "read") : path + ": read: short read";
        }
    }
    close(fd);
    return why;
}

// Writes `text` to a new file of the given mode; refuses an existing one.
std::string WriteNewFile(const std::string &path, const std::string &text, mode_t mode)
{
    // O_EXCL makes the test for an existing file and the creation one step, so a key already at
    // this path stays as it is.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        return errno == EEXIST ? path + ": already exists; not overwritten" : Errno(path, "create");
    }
    // The umask can strip bits from the mode given to open; fchmod sets exactly the one asked for.
    // A partial write counts as a failure.
    const bool ok = fchmod(fd, mode) == 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const std::string why = ok ? "" : Errno(path, "write");
    // close stands first in the condition so that it runs after a failed write as well. Either
    // failure removes the file, which O_EXCL proved to be newly made by this call.
    if (close(fd) != 0 || !ok) {
        unlink(path.c_str());
        return why.empty() ? Errno(path, "close") : why;
    }
    return {};
}

// Gives the key as PEM text, the private one unencrypted because no cipher is passed. Any failure
// comes back as an empty string, which GenerateKeyPair tests for. The text belongs to the BIO and
// is copied out before that is freed.
std::string PemOf(EVP_PKEY *key, bool priv)
{
    Bio bio(BIO_new(BIO_s_mem()));
    const int ok = priv ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
                        : PEM_write_bio_PUBKEY(bio.get(), key);
    char *data = nullptr;
    const long len = ok == 1 ? BIO_get_mem_data(bio.get(), &data) : 0;
    return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

std::string LoadPrivateKey(const std::string &path, Pkey &key)
{
    std::string pem;
    if (const std::string why = ReadFile(path, pem, ua::kMaxKeyFileLen); !why.empty()) {
        return why;
    }
    // The BIO reads straight from pem without copying it, so pem has to outlive it.
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key) {
        return path + ": not a PEM private key (an unencrypted one, as openssl genpkey writes it)";
    }
    // Other key types parse as PEM too; they are turned away here because Sign depends on
    // Ed25519's one-shot signing and fixed signature length.
    return EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_ED25519 ? "" : path + ": not an Ed25519 key";
}

// Ed25519 takes no separate digest, hence the null digest argument, and signs the message in a
// single call, so the whole text has to be in memory. A signature of another length than
// kSignatureLen is a failure.
std::string Sign(EVP_PKEY *key, const std::string &message, std::string &signature)
{
    MdCtx ctx(EVP_MD_CTX_new());
    signature.assign(ua::kSignatureLen, '\0');
    size_t len = signature.size();
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char *>(signature.data()), &len,
                       reinterpret_cast<const unsigned char *>(message.data()), message.size()) != 1 ||
        len != ua::kSignatureLen) {
        return "signing failed";
    }
    return {};
}

// ---- The tar writer ------------------------------------------------------

struct Member {
    std::string name;
    // Borrowed, not owned: the string has to stay alive and unchanged until WriteTarGz returns.
    const std::string *content;
    mode_t mode;
};

// The field's len - 1 octal digits, most significant first, then a NUL.
void Octal(std::vector<char> &h, ua::TarField f, uint64_t value)
{
    // Fills from the last digit backwards, three bits at a time. In an 8-byte field mode 0644
    // becomes "0000644" and a NUL. Digits beyond the field are dropped without notice, so the
    // value has to fit.
    for (size_t i = f.len - 1; i-- > 0; value >>= 3) {
        h[f.at + i] = static_cast<char>('0' + (value & 7));
    }
    h[f.at + f.len - 1] = '\0';
}

// A POSIX ustar header of a regular file owned by root.
std::vector<char> TarHeader(const Member &m, time_t mtime)
{
    std::vector<char> h(kTarBlock, '\0');
    // A name as long as the field is stored without a NUL; a shorter one is ended by the zeros the
    // block starts with.
    std::memcpy(&h[ua::kTarName.at], m.name.data(), std::min(m.name.size(), ua::kTarName.len));
    Octal(h, ua::kTarMode, m.mode);
    Octal(h, ua::kTarUid, 0);
    Octal(h, ua::kTarGid, 0);
    Octal(h, ua::kTarSize, m.content->size());
    Octal(h, ua::kTarMtime, static_cast<uint64_t>(mtime));
    h[ua::kTarType.at] = '0';
    std::memcpy(&h[ua::kTarMagic.at], ua::kPosixMagic, ua::kTarMagic.len);
    std::memcpy(&h[ua::kTarUname.at], "root", 4);
    std::memcpy(&h[ua::kTarGname.at], "root", 4);
    // The checksum is the sum of all header bytes with its own field counted as blanks. It
    // therefore has to come last: a field changed after this point would make the header invalid.
    std::memset(&h[ua::kTarChecksum.at], ' ', ua::kTarChecksum.len);
    unsigned sum = 0;
    for (const char c : h) {
        sum += static_cast<unsigned char>(c);
    }
    // Six digits and a NUL; the field's last byte keeps its blank.
    Octal(h, {ua::kTarChecksum.at, ua::kTarChecksum.len - 1}, sum);
    return h;
}

bool GzWrite(gzFile gz, const char *data, size_t len)
{
    // gzwrite returns 0 both for an error and for nothing to write, so an empty piece, such as the
    // padding of a member that ends on a block boundary, is settled before the call.
    return len == 0 || gzwrite(gz, data, static_cast<unsigned>(len)) == static_cast<int>(len);
}

std::string WriteTarGz(const std::string &out, const std::vector<Member> &members)
{
    // Unlike the key files, an archive already at this path is replaced.
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return Errno(out, "create");
    }
    // From here on gz owns the descriptor and gzclose closes it; only when gzdopen fails is it
    // still ours to close.
    gzFile gz = gzdopen(fd, "wb9");
    if (gz == nullptr) {
        close(fd);
        return out + ": gzip: cannot start the stream";
    }
    const time_t now = time(nullptr);
    // One record of zeros serves every filler below: member padding is shorter than a block and
    // the tail shorter than a record.
    const std::vector<char> zeros(kTarRecord, '\0');
    size_t written = 0;
    bool ok = true;
    for (const Member &m : members) {
        const std::vector<char> h = TarHeader(m, now);
        // With 512-byte blocks, 1000 bytes of content need 24 of padding. The outer remainder
        // turns a full block into none when the content already ends on a boundary, as 1024 bytes
        // do.
        const size_t pad = (kTarBlock - m.content->size() % kTarBlock) % kTarBlock;
        // After the first failure the && chain skips the remaining writes, and the result is
        // reported once, after the close.
        ok = ok && GzWrite(gz, h.data(), h.size()) && GzWrite(gz, m.content->data(), m.content->size()) &&
             GzWrite(gz, zeros.data(), pad);
        written += h.size() + m.content->size() + pad;
    }
    // The end-of-archive marker, two zero blocks, then zeros to a whole record.
    const size_t end = written + 2 * kTarBlock;
    ok = ok && GzWrite(gz, zeros.data(), 2 * kTarBlock) && GzWrite(gz, zeros.data(), (kTarRecord - end % kTarRecord) % kTarRecord);
    // gzclose writes out what is still buffered, so a full disk may show up only here. It stands
    // first so that the stream is closed after an earlier failure too; a partial archive is then
    // removed.
    if (gzclose(gz) != Z_OK || !ok) {
        unlink(out.c_str());
        return out + ": write failed";
    }
    return {};
}

// ---- The commands ----------------------------------------------------------

int Fail(const char *cmd, const std::string &why, int code = kExitBadInput)
{
    std::fprintf(stderr, "vou-update: %s: %s\n", cmd, why.c_str());
    return code;
}

// The unnamed parameter is the force flag that the command table's signature requires. Keygen
// ignores it, so --force does not make it replace existing key files.
int Keygen(char **args, int nargs, bool)
{
    if (nargs != 2) {
        return Fail("keygen", "give PRIVATE.pem PUBLIC.pem", kExitUsage);
    }
    if (const std::string why = GenerateKeyPair(args[0], args[1]); !why.empty()) {
        return Fail("keygen", why);
    }
    std::printf("keygen: private key %s (keep it secret), public key %s (the unit's trusted key)\n", args[0],
                args[1]);
    return kExitOk;
}

// Splits [--key FILE] [-o FILE] [--bundle FILE] and positional arguments;
// false on an option without its value or one not known (--bundle only
// where `bundle` is given).
bool SplitArgs(char **args, int nargs, std::string &key, std::string &out, std::vector<std::string> &rest,
               std::string *bundle = nullptr)
{
    for (int i = 0; i < nargs; ++i) {
        const std::string a = args[i];
        std::string *value = a == "--key" || a == "-k"        ? &key
                             : a == "-o" || a == "--output"   ? &out
                             : a == "--bundle" && bundle != nullptr ? bundle
                                                                    : nullptr;
        // An option takes the next argument whatever it looks like: "--key -o x" makes "-o" the
        // key path and leaves x positional. Given twice, the later value wins.
        if (value != nullptr && i + 1 < nargs) {
            *value = args[++i];
        } else if (value != nullptr || (a.size() > 1 && a[0] == '-')) {
            // Also reached by --bundle when the caller passed no place for it, as Verify does. A
            // lone "-" is not an option and counts as positional.
            return false;
        } else {
            rest.push_back(a);
        }
    }
    return true;
}

// Takes every `flag` out of `rest`; whether there was one.
bool TakeFlag(std::vector<char *> &rest, const char *flag)
{
    const auto end = std::remove_if(rest.begin(), rest.end(), [flag](const char *a) { return std::strcmp(a, flag) == 0; });
    // Has to be settled before the erase, which invalidates end.
    const bool found = end != rest.end();
    rest.erase(end, rest.end());
    return found;
}

int Pack(char **args, int nargs, bool force)
{
    std::string key, out, bundle;
    std::vector<std::string> files;
    std::vector<char *> rest(args, args + nargs);
    // The flags without a value are taken out first, because SplitArgs would refuse them as
    // unknown options.
    const bool anyPrograms = TakeFlag(rest, "--any-programs");
    // TakeFlag stands on the left so that it runs, and removes the flag, even when force is
    // already set; the other way round the leftover flag would end in a usage error.
    force = TakeFlag(rest, "--force") || force;
    // A bundle stands in for the SCRIPT argument, so one positional file is expected with it and
    // two without. --any-programs means nothing without a bundle and is refused.
    if (!SplitArgs(rest.data(), static_cast<int>(rest.size()), key, out, files, &bundle) || out.empty() ||
        files.size() != (bundle.empty() ? 2u : 1u) || (anyPrograms && bundle.empty())) {
        return Fail("pack",
                    "give [--key PRIVATE.pem] -o ARCHIVE IMAGE SCRIPT, or [--key PRIVATE.pem] --bundle BUNDLE.tar.gz "
                    "[--any-programs] -o ARCHIVE IMAGE",
                    kExitUsage);
    }
    std::vector<std::string> notes;
    const std::string why = bundle.empty()
                                ? PackArchive(out, files[0], files[1], key, force)
                                : PackBundleArchive(out, files[0], bundle, key, anyPrograms, force, &notes);
    if (!why.empty()) {
        return Fail("pack", why);
    }
    for (const std::string &note : notes) {
        std::printf("pack: %s: %s\n", bundle.c_str(), note.c_str());
    }
    std::printf("pack: %s: %s and %s%s, %s\n", out.c_str(), ua::kImageName, ua::kScriptName,
                bundle.empty() ? "" : (" installing " + bundle).c_str(), key.empty() ? "unsigned" : "signed");
    return kExitOk;
}

// Shares the option splitter with Pack, so -o parses here and has to be refused by hand. The force
// flag is ignored: nothing on the command line loosens the signature check.
int Verify(char **args, int nargs, bool)
{
    std::string key, out;
    std::vector<std::string> files;
    if (!SplitArgs(args, nargs, key, out, files) || key.empty() || !out.empty() || files.size() != 1) {
        return Fail("verify", "give --key PUBLIC.pem ARCHIVE", kExitUsage);
    }
    if (const std::string why = VerifyArchive(files[0], key); !why.empty()) {
        return Fail("verify", files[0] + ": refused: " + why);
    }
    std::printf("verify: %s: signed by %s\n", files[0].c_str(), key.c_str());
    return kExitOk;
}

struct OfflineCommand {
    const char *name;
    int (*run)(char **args, int nargs, bool force);
};

// Both IsOfflineCommand and RunOfflineCommand search this table, so an entry here is enough for a
// command to be recognised and run.
constexpr OfflineCommand kOfflineCommands[] = {
    {"keygen", Keygen},
    {"pack", Pack},
    {"verify", Verify},
};

}  // namespace

bool IsOfflineCommand(const std::string &cmd)
{
    return std::any_of(std::begin(kOfflineCommands), std::end(kOfflineCommands),
                       [&cmd](const OfflineCommand &c) { return cmd == c.name; });
}

int RunOfflineCommand(const std::string &cmd, char **args, int nargs, bool force)
{
    for (const OfflineCommand &c : kOfflineCommands) {
        if (cmd == c.name) {
            return c.run(args, nargs, force);
        }
    }
    // No entry has this name; callers can rule that out beforehand with IsOfflineCommand.
    return -1;
}

std::string GenerateKeyPair(const std::string &privatePath, const std::string &publicPath)
{
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    // Both halves are encoded before either file is created, so a failure up to here leaves
    // nothing on disk. A null key ends in the same message through two empty strings.
    const std::string priv = key ? PemOf(key.get(), true) : "", pub = key ? PemOf(key.get(), false) : "";
    if (priv.empty() || pub.empty()) {
        return "Ed25519 key generation failed";
    }
    if (const std::string why = WriteNewFile(privatePath, priv, 0600); !why.empty()) {
        return why;
    }
    // If the public path already exists, that file is kept and the private one just written is
    // taken back, so a failed call leaves no half pair behind.
    if (const std::string why = WriteNewFile(publicPath, pub, 0644); !why.empty()) {
        unlink(privatePath.c_str());  // a private key without its public half is of no use
        return why;
    }
    return {};
}

namespace {

// Why the image and the script are not what a unit installs, naming the
// files: IMAGE SCRIPT given the other way round is the usual cause.
std::string InputProblem(const std::string &image, const std::string &imageData, const std::string &script,
                         const std::string &scriptData)
{
    // Tested before the single checks: those would blame the image alone and hide that the two
    // arguments changed places.
    if (LookSwapped(imageData, scriptData)) {
        return image + " is " + (imageData.rfind("#!", 0) == 0 ? "a script" : "no U-Boot image") + " and " + script +
               (StartsAsUImage(scriptData) ? " a U-Boot image" : " no script") +
               ": the arguments look swapped (give IMAGE first, then SCRIPT) " + kForceHint;
    }
    // The first problem found is the one reported, the image before the script.
    if (const std::string why = UImageProblem(imageData); !why.empty()) {
        return image + ": " + why + " " + kForceHint;
    }
    if (const std::string why = ScriptProblem(scriptData); !why.empty()) {
        return script + ": " + why + " " + kForceHint;
    }
    return {};
}

// Packs the image file with the script's text (read from `script`, or made
// for it), checked first unless `force`.
std::string PackWithScript(const std::string &out, const std::string &image, const std::string &script,
                           const std::string &scriptData, const std::string &privateKeyPath, bool force)
{
    std::string imageData;
    // The steps below run as a chain: each goes ahead only while why is empty, so the first
    // failure is what the caller sees.
    std::string why = ReadFile(image, imageData, ua::kMaxMemberSize);
    // Outside the force test, so an empty image is refused even with --force.
    if (why.empty() && imageData.empty()) {
        why = image + ": empty image";
    }
    if (why.empty() && !force) {
        why = InputProblem(image, imageData, script, scriptData);
    }
    Pkey key;
    // Without a key path, key stays null, and that is what makes the archive unsigned further
    // down.
    if (why.empty() && !privateKeyPath.empty()) {
        why = LoadPrivateKey(privateKeyPath, key);
    }
    if (!why.empty()) {
        return why;
    }
    // A script file was already held to this limit when PackArchive read it. The test matters for
    // the text BundleScript makes, which can outgrow the bundle it was made from. --force does not
    // lift it.
    if (scriptData.size() > ua::kMaxScriptSize) {
        return "the finishing script is " + std::to_string(scriptData.size()) + " bytes, more than the " +
               std::to_string(ua::kMaxScriptSize) + " a unit takes";
    }
    std::vector<Member> members;
    // Declared outside the signing block because members keeps pointers to both until the archive
    // is written.
    std::string sums, signature;
    if (key) {
        const auto digest = [](const std::string &s) {
            return ua::Sha256(reinterpret_cast<const uint8_t *>(s.data()), s.size());
        };
        // Only this list is signed, not the members themselves. Since it holds the SHA-256 of the
        // image and of the script, a change to either no longer matches the signed text.
        sums = ua::FormatSums({{ua::kImageName, digest(imageData)}, {ua::kScriptName, digest(scriptData)}});
        if (why = Sign(key.get(), sums, signature); !why.empty()) {
            return why;
        }
        // The list and its signature first: the unit judges them before it
        // writes anything of the members, and each member as it ends.
        members.push_back({ua::kSumsName, &sums, 0644});
        members.push_back({ua::kSignatureName, &signature, 0644});
    }
    members.push_back({ua::kImageName, &imageData, 0644});
    members.push_back({ua::kScriptName, &scriptData, 0755});
    return WriteTarGz(out, members);
}

}  // namespace

std::string PackArchive(const std::string &out, const std::string &image, const std::string &script,
                        const std::string &privateKeyPath, bool force)
{
    std::string scriptData;
    // Read here so that PackWithScript gets text in both cases, whether it comes from a file or is
    // generated from a bundle.
    if (const std::string why = ReadFile(script, scriptData, ua::kMaxScriptSize); !why.empty()) {
        return why;
    }
    return PackWithScript(out, image, script, scriptData, privateKeyPath, force);
}

std::string PackBundleArchive(const std::string &out, const std::string &image, const std::string &bundle,
                              const std::string &privateKeyPath, bool anyPrograms, bool force,
                              std::vector<std::string> *notes)
{
    std::string bundleData;
    if (const std::string why = ReadFile(bundle, bundleData, ua::kMaxScriptSize); !why.empty()) {
        return why;
    }
    // Not subject to force, which reaches only the image and script checks in PackWithScript;
    // anyPrograms is the one thing passed on to this check.
    if (const std::string why = CheckBundle(bundleData, bundle, anyPrograms); !why.empty()) {
        return why;
    }
    // Notes are remarks and do not stop the packing. They are appended to what the caller already
    // holds, and a null pointer means they are not wanted.
    if (notes != nullptr) {
        const std::vector<std::string> found = BundleOwnerNotes(bundleData);
        notes->insert(notes->end(), found.begin(), found.end());
    }
    // The third argument is a label for messages, not a path: no file of that name is opened, as
    // the script text is passed beside it.
    return PackWithScript(out, image, "the installer of " + bundle, BundleScript(bundleData), privateKeyPath, force);
}

// An empty result means the archive is signed by this key; anything else is the reason for
// refusing it. Problems with the key file are reported before the archive is looked at.
std::string VerifyArchive(const std::string &archive, const std::string &publicKeyPath)
{
    std::string pem;
    if (const std::string why = ReadFile(publicKeyPath, pem, ua::kMaxKeyFileLen); !why.empty()) {
        return why;
    }
    ua::PublicKey key{};
    if (const std::string why = ua::PublicKeyFromPem(pem, key); !why.empty()) {
        return publicKeyPath + ": " + why;
    }
    return ua::CheckSignedArchive(archive, key);
}

}  // namespace vou
