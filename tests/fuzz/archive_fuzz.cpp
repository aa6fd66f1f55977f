// SPDX-License-Identifier: LicenseRef-vou-board
// The signed archive's walk and check on any bytes, as the archive file a
// host's transfer leaves on the unit. Checked: every reason is one line (the
// service prints it as one ERROR line); an accepted walk found only the two
// installed members, each once, and the list and the signature within their
// sizes, the signature exactly its length; what the walk hands a sink (the
// bytes an install writes) is, member by member, in order and in full, what
// it hashed.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "wire/archive_check.h"

namespace {

namespace ua = update_archive;

// One file for the run, rewritten for each input: the check reads a file.
int ArchiveFd()
{
    static const int fd = memfd_create("archive", MFD_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    return fd;
}

// Keeps what a walk hands it and checks the order of the calls.
class RecordingSink : public ua::MemberSink {
public:
    std::string Open(const std::string &name, uint64_t size) override
    {
        FUZZ_CHECK(!open_);
        FUZZ_CHECK(name == ua::kImageName || name == ua::kScriptName);
        open_ = true;
        members_.push_back({name, size, {}});
        return {};
    }
    std::string Write(const uint8_t *data, size_t len) override
    {
        FUZZ_CHECK(open_ && len > 0);
        members_.back().data.append(reinterpret_cast<const char *>(data), len);
        FUZZ_CHECK(members_.back().data.size() <= members_.back().size);
        return {};
    }
    std::string Close() override
    {
        FUZZ_CHECK(open_ && members_.back().data.size() == members_.back().size);
        open_ = false;
        return {};
    }
    // After an accepted walk: one closed member per member the walk found,
    // holding the bytes of its digest.
    void CheckAgainst(const ua::ArchiveContents &c) const
    {
        FUZZ_CHECK(!open_ && members_.size() == c.members.size());
        for (size_t i = 0; i < members_.size(); ++i) {
            const std::string &data = members_[i].data;
            FUZZ_CHECK(members_[i].name == c.members[i].first);
            FUZZ_CHECK(members_[i].name != ua::kScriptName || data.size() <= ua::kMaxScriptSize);
            FUZZ_CHECK(ua::Sha256(reinterpret_cast<const uint8_t *>(data.data()), data.size()) == c.members[i].second);
        }
    }

private:
    struct Member {
        std::string name;
        uint64_t size;
        std::string data;
    };
    std::vector<Member> members_;
    bool open_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const int fd = ArchiveFd();
    FUZZ_CHECK(ftruncate(fd, 0) == 0);
    FUZZ_CHECK(pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
    FUZZ_CHECK(lseek(fd, 0, SEEK_SET) == 0);

    ua::ArchiveContents c;
    RecordingSink sink;
    const std::string why = ua::WalkArchive(fd, c, &sink);
    FUZZ_CHECK(why.find('\n') == std::string::npos);
    if (!why.empty()) {
        return 0;
    }
    sink.CheckAgainst(c);
    FUZZ_CHECK(c.members.size() <= 2);
    for (size_t i = 0; i < c.members.size(); ++i) {
        const std::string &name = c.members[i].first;
        FUZZ_CHECK(name == ua::kImageName || name == ua::kScriptName);
        FUZZ_CHECK(i == 0 || c.members[0].first != name);
    }
    FUZZ_CHECK(c.hasSums || c.sums.empty());
    FUZZ_CHECK(c.sums.size() <= ua::kMaxSumsLen);
    FUZZ_CHECK(!c.hasSignature || c.signature.size() == ua::kSignatureLen);

    // The whole check, as the unit runs it; no key signs fuzzed input.
    const std::string full = ua::CheckSignedArchive("/proc/self/fd/" + std::to_string(fd), ua::PublicKey{});
    FUZZ_CHECK(!full.empty() && full.find('\n') == std::string::npos);
    return 0;
}
