// SPDX-License-Identifier: LicenseRef-vou-board
// The installed members of a signed archive, written by the service itself
// from the bytes the archive check reads (update_common_internal.h).
//
// Nothing of a member's tar header reaches the file system but its data:
// no mode, owner, times or directory entry. Each file is made in a folder of
// the install's own (mkdtemp: mode 0700, beside the members' places), which
// no other user can enter, so nobody can block, redirect or fill in a name
// there while the archive streams past. Only once the archive is judged does
// each file move to its place: a rename by the service replaces whatever lay
// at that name (another user's file or link in the sticky /tmp included) and
// never follows a link. The files belong to the service's user, with the
// modes chosen here.
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "update_common_internal.h"

namespace {

// Whoever may replace the script while NAND is written may have it run as
// root: it is the service's own, readable and runnable by it alone.
constexpr mode_t kImageMode = 0644;
constexpr mode_t kScriptMode = 0700;
constexpr const char *kFolderName = "update-members-XXXXXX";

std::string Failure(const char *step, const std::string &path)
{
    return std::string(step) + " " + path + ": " + std::strerror(errno);
}

}  // namespace

int update_detail::MtdSize(const char *mtd, uint64_t *size)
{
    const int fd = open(mtd, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    mtd_info_user info{};
    const int rc = ioctl(fd, MEMGETINFO, &info);
    const int err = errno;
    close(fd);
    errno = err;
    if (rc != 0) {
        return -1;
    }
    *size = info.size;
    return 0;
}

update_detail::MemberWriter::~MemberWriter()
{
    Discard();
}

std::string update_detail::MemberWriter::MakeFolder()
{
    std::string name = Env().unpackDir + kFolderName;
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        return Refuse(Failure("create a folder", name));
    }
    folder_ = buf.data();
    return {};
}

std::string update_detail::MemberWriter::Open(const std::string &name, uint64_t size)
{
    if (folder_.empty()) {
        if (const std::string why = MakeFolder(); !why.empty()) {
            return why;
        }
    }
    const Environment &env = Env();
    const bool image = name == update_archive::kImageName;
    path_ = folder_ + "/" + name;
    // Refused at the header, before a byte of it is written: a member the
    // file system cannot hold would first fill it (on a tmpfs, RAM that
    // nothing gives back), and only then fail.
    struct statfs fs{};
    if (statfs(folder_.c_str(), &fs) != 0) {
        return Refuse(Failure("statfs", folder_));
    }
    const uint64_t room = static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_bsize);
    if (size > room) {
        errno = ENOSPC;
        return Refuse("no room for " + name + " in " + folder_ + " (" + std::to_string(size) + " bytes, " +
                      std::to_string(room) + " free): " + std::strerror(errno));
    }
    const mode_t mode = image ? kImageMode : kScriptMode;
    fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
    if (fd_ < 0) {
        return Refuse(Failure("create", path_));
    }
    members_.push_back({path_, image ? env.imagePath : env.finishScript});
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

std::string update_detail::MemberWriter::Commit()
{
    placed_.clear();
    for (size_t i = 0; i < members_.size(); ++i) {
        if (rename(members_[i].made.c_str(), members_[i].place.c_str()) != 0) {
            const std::string why = Refuse(Failure(("move " + members_[i].made + " to").c_str(), members_[i].place));
            // The install takes both members or neither. What moved is the
            // service's own in the sticky folder: no one else replaced it.
            for (size_t j = 0; j < i; ++j) {
                unlink(members_[j].place.c_str());
            }
            placed_.clear();
            Discard();
            return why;
        }
        placed_.push_back(members_[i].place);
    }
    members_.clear();
    if (!folder_.empty() && rmdir(folder_.c_str()) != 0) {
        const std::string why = Refuse(Failure("remove the folder", folder_));
        folder_.clear();
        return why;
    }
    folder_.clear();
    return {};
}

void update_detail::MemberWriter::Discard()
{
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    for (const Member &m : members_) {
        unlink(m.made.c_str());
    }
    members_.clear();
    if (!folder_.empty()) {
        rmdir(folder_.c_str());
        folder_.clear();
    }
}

bool update_detail::MemberWriter::Placed(const std::string &place) const
{
    return std::find(placed_.begin(), placed_.end(), place) != placed_.end();
}
