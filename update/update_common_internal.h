// Internal to the update service: where the install reads and writes, and
// how it runs commands, gathered in one place so that tests can point it at
// a scratch directory and record the commands instead of running them.
#ifndef UPDATE_UPDATE_COMMON_INTERNAL_H
#define UPDATE_UPDATE_COMMON_INTERNAL_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "update_common.h"
#include "wire/archive_check.h"

namespace update_detail {

// Runs `command` with "/bin/sh -c" and waits for it; the wait status as
// system() gives it, -1 when no shell could be started. Unlike system() it
// leaves the process's signal handling alone while the command runs.
int RunCommand(const char *command);

// Runs the finishing script as RunCommand does, in a process group of its
// own that a repeated stop can end (see Update_Common_Stop).
int RunFinishScript(const char *command);

// Sleeps `us` microseconds in full, resuming after interruptions; 0, or -1
// when the clock refuses.
int SleepUs(uint64_t us);

// Hands a stop signal on under the disposition in force for it, on the
// calling thread (the watchdog's hand-over ends the process there).
void DeliverStop(int sig);

// The size of the MTD device at `mtd` (MEMGETINFO) in `size`: 0, or -1
// with errno set.
int MtdSize(const char *mtd, uint64_t *size);

struct Environment {
    std::string archivePath = "/mnt/userdata/tmp/usbupdate.tar.gz";
    std::string unpackDir = "/tmp/";
    std::string imagePath = unpackDir + update_archive::kImageName;
    std::string mtdPath = "/dev/mtd2";
    std::string finishScript = unpackDir + update_archive::kScriptName;
    std::string flagPath = "/mnt/userdata/tmp/updateflag.tmp";
    // The owner's public key (PEM): with it, only archives it signed install.
    std::string trustedKeyPath = "/etc/update/trusted_key.pem";
    uid_t trustedKeyOwner = 0;  // the key file must belong to root
    int (*runShell)(const char *command) = RunCommand;
    int (*runScript)(const char *command) = RunFinishScript;
    int (*sleepUs)(uint64_t us) = SleepUs;
    void (*handOver)(int sig) = DeliverStop;
    int (*nandWrite)(const char *file, const char *mtd, int flags) = my_nand_write_from_file;
    int (*nandVerify)(const char *file, const char *mtd, int flags) = my_nand_verify_from_file;
    int (*mtdSize)(const char *mtd, uint64_t *size) = MtdSize;
};

// The service's environment; tests replace it before Update_Common_Init.
Environment &Env();

// The transfer record, for tests to read.
const UpdateFileAttr &Transfer();

// The trusted key at `path`: none (no such file), trusted (read into `key`),
// or broken (`why` says what is wrong with the file).
enum class KeyState { kNone, kTrusted, kBroken };
KeyState LoadTrustedKey(const std::string &path, uid_t owner, update_archive::PublicKey &key, std::string &why);

// The unit's trusted key (Env's path and owner), as LoadTrustedKey reads
// it; prints the ERROR line of a broken one.
KeyState TrustedKey(update_archive::PublicKey &key);

// Writes the members of a signed archive as its check reads them, into a
// folder of its own in the unpack directory (mkdtemp, mode 0700) that no one
// else can enter: the image (mode 0644) and the script (mode 0700). A member
// larger than the folder's free space is refused at its header. Commit moves
// them to imagePath and finishScript once the archive is judged; whatever
// goes wrong, Discard (or the destructor) removes the folder and everything
// in it.
// Not thread-safe; one walk at a time.
class MemberWriter final : public update_archive::MemberSink {
public:
    MemberWriter() = default;
    ~MemberWriter() override;
    MemberWriter(const MemberWriter &) = delete;
    MemberWriter &operator=(const MemberWriter &) = delete;

    std::string Open(const std::string &name, uint64_t size) override;
    std::string Write(const uint8_t *data, size_t len) override;
    std::string Close() override;

    // Moves every member written to its place (rename: whatever lay there
    // is replaced, a link never followed) and removes the folder. Empty, or
    // the reason (then nothing of them is left).
    std::string Commit();
    // Whether the walk stopped here (a file could not be written), rather
    // than at a refusal of the archive.
    bool Failed() const { return failed_; }
    // Removes the folder and every file this writer made in it.
    void Discard();
    // Whether Commit moved a member of this writer's to `place`.
    bool Placed(const std::string &place) const;

private:
    struct Member {
        std::string made, place;
    };
    std::string MakeFolder();
    std::string Refuse(const std::string &why);

    int fd_ = -1;
    std::string folder_;
    std::string path_;
    std::vector<Member> members_;
    std::vector<std::string> placed_;
    bool failed_ = false;
};

// What became of the members of a signed archive.
enum class SignedMembers {
    kWritten,     // the key signed exactly these bytes: both written
    kRefused,     // not signed by the key (ERROR line printed), nothing left
    kNotWritten,  // a member could not be written (ERROR line printed), nothing left
};

// Which of the image and the script the install itself put at their places.
// The unpack directory is shared: whatever else lies at a name there may be
// another user's, put there after the stale files went.
struct Placed {
    bool image = false;
    bool script = false;
};

// Checks the archive at `archivePath` against `key`, reading it once, from
// one descriptor, and writes its members as they are checked (MemberWriter),
// the image bounded by the size of the MTD at mtdPath. Anything written is
// removed again unless the whole archive passes; *placed tells which members
// it carried (both false unless kWritten).
SignedMembers WriteSignedMembers(const std::string &archivePath, const update_archive::PublicKey &key,
                                 Placed *placed);

}  // namespace update_detail

#endif
