// SPDX-License-Identifier: LicenseRef-vou-board
// The unit's trusted key and the check of a received archive against it.
//
// The key file is read on every install, so adding or removing it takes
// effect without a restart. No file: archives install unsigned, as they
// always have. A file that is there but cannot be trusted (a symbolic link
// or anything else that is not a regular file, another owner than root,
// writable by group or others, not an Ed25519 public key) refuses every
// install: it never falls back to unsigned installs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "update_common_internal.h"
#include "wire/archive_check.h"

namespace {

using update_archive::kMaxKeyFileLen;

std::string Errno(const char *step)
{
    return std::string(step) + ": " + std::strerror(errno);
}

// The owner and mode rules, on the open descriptor (no check-then-open race).
std::string FileRefusal(int fd, uid_t owner)
{
    struct stat st{};
    if (fstat(fd, &st) != 0) {
        return Errno("fstat");
    }
    if (!S_ISREG(st.st_mode)) {
        return "not a regular file";
    }
    if (st.st_uid != owner) {
        return "not owned by root (owner uid " + std::to_string(st.st_uid) + ")";
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[16];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return std::string("writable by group or others (mode ") + mode + ")";
    }
    if (st.st_size > static_cast<off_t>(kMaxKeyFileLen)) {
        return "too large for a PEM public key (" + std::to_string(st.st_size) + " bytes)";
    }
    return {};
}

std::string ReadAll(int fd, std::string &text)
{
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return Errno("read");
        }
        if (n == 0) {
            return {};
        }
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > kMaxKeyFileLen) {
            return "too large for a PEM public key";
        }
    }
}

}  // namespace

update_detail::KeyState update_detail::LoadTrustedKey(const std::string &path, uid_t owner,
                                                       update_archive::PublicKey &key, std::string &why)
{
    // O_NOFOLLOW: a symbolic link at the key's path is not a regular file
    // and is refused like one. O_NONBLOCK: a FIFO there must not hang the
    // install before fstat refuses it.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        return KeyState::kNone;
    }
    if (fd < 0) {
        why = errno == ELOOP ? "a symbolic link, not a regular file" : Errno("open");
        return KeyState::kBroken;
    }
    std::string pem;
    why = FileRefusal(fd, owner);
    if (why.empty()) {
        why = ReadAll(fd, pem);
    }
    close(fd);
    if (why.empty()) {
        why = update_archive::PublicKeyFromPem(pem, key);
    }
    return why.empty() ? KeyState::kTrusted : KeyState::kBroken;
}

update_detail::KeyState update_detail::TrustedKey(update_archive::PublicKey &key)
{
    const Environment &env = Env();
    std::string why;
    const KeyState state = LoadTrustedKey(env.trustedKeyPath, env.trustedKeyOwner, key, why);
    if (state == KeyState::kBroken) {
        std::printf("ERROR: trusted key %s: %s: every install is refused\n", env.trustedKeyPath.c_str(), why.c_str());
    }
    return state;
}

update_detail::SignedMembers update_detail::WriteSignedMembers(const std::string &archivePath,
                                                               const update_archive::PublicKey &key, Placed *placed)
{
    *placed = Placed{};
    // The archive is the one Load Start created and nobody else can write;
    // O_NOFOLLOW all the same, as everywhere the service opens it.
    const int fd = open(archivePath.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        std::printf("ERROR: signed archive refused: %s: open: %s\n", archivePath.c_str(), std::strerror(errno));
        return SignedMembers::kRefused;
    }
    const Environment &env = Env();
    update_archive::ImageBound bound;
    bound.holder = env.mtdPath;
    if (env.mtdSize(env.mtdPath.c_str(), &bound.size) != 0) {
        std::printf("ERROR: Usbupdate_Deal_DM368: MEMGETINFO on %s: %s\n", env.mtdPath.c_str(), std::strerror(errno));
        close(fd);
        return SignedMembers::kNotWritten;
    }
    MemberWriter writer;
    std::string why = update_archive::CheckSignedArchive(fd, key, &writer, bound);
    close(fd);
    if (why.empty()) {
        why = writer.Commit();
    }
    if (why.empty()) {
        std::printf("INFO: archive signed by the trusted key\n");
        placed->image = writer.Placed(env.imagePath);
        placed->script = writer.Placed(env.finishScript);
        return SignedMembers::kWritten;
    }
    writer.Discard();
    if (writer.Failed()) {
        std::printf("ERROR: Usbupdate_Deal_DM368: %s\n", why.c_str());
        return SignedMembers::kNotWritten;
    }
    if (why.rfind("read: ", 0) == 0) {
        why = archivePath + ": " + why;
    }
    std::printf("ERROR: signed archive refused: %s\n", why.c_str());
    return SignedMembers::kRefused;
}
