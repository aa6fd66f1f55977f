// SPDX-License-Identifier: LicenseRef-vou-board
// The installed members of a signed archive, written by the service itself
// from the bytes the archive check reads (update_common_internal.h).
//
// Nothing of a member's tar header reaches the file system but its data:
// no mode, owner, times or directory entry. Each file is made afresh (O_EXCL
// over a name the install has just cleared, never through a symbolic link)
// by the service, so it belongs to the service's user, with the mode chosen
// here.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "update_common_internal.h"

namespace {

// Whoever may replace the script while NAND is written may have it run as
// root: it is the service's own, readable and runnable by it alone.
constexpr mode_t kImageMode = 0644;
constexpr mode_t kScriptMode = 0700;

std::string Failure(const char *step, const std::string &path)
{
    return std::string(step) + " " + path + ": " + std::strerror(errno);
}

}  // namespace

update_detail::MemberWriter::~MemberWriter()
{
    if (fd_ >= 0) {
        close(fd_);
    }
}

std::string update_detail::MemberWriter::Open(const std::string &name, uint64_t /*size*/)
{
    const Environment &env = Env();
    const bool image = name == update_archive::kImageName;
    path_ = image ? env.imagePath : env.finishScript;
    const mode_t mode = image ? kImageMode : kScriptMode;
    // The install removed whatever lay at both names before the walk began;
    // anything there now came since, and O_EXCL refuses it.
    fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
    if (fd_ < 0) {
        return Refuse(Failure("create", path_));
    }
    written_.push_back(path_);
    // The mode whatever the umask is.
    if (fchmod(fd_, mode) != 0) {
        return Refuse(Failure("set the mode of", path_));
    }
    return {};
}

std::string update_detail::MemberWriter::Write(const uint8_t *data, size_t len)
{
    while (len > 0) {
        const ssize_t n = write(fd_, data, len);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = ENOSPC;
            }
            return Refuse(Failure("write", path_));
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return {};
}

std::string update_detail::MemberWriter::Close()
{
    const int fd = fd_;
    fd_ = -1;
    return close(fd) == 0 ? "" : Refuse(Failure("close", path_));
}

std::string update_detail::MemberWriter::Refuse(const std::string &why)
{
    failed_ = true;
    return why;
}

void update_detail::MemberWriter::Discard()
{
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    for (const std::string &path : written_) {
        unlink(path.c_str());
    }
    written_.clear();
}
