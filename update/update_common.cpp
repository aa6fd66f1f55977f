#include "update_common.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "libcommon.h"
#include "update_common_internal.h"

extern char **environ;

namespace {

// The service's log lines are the system's own texts, kept byte for byte on
// purpose: the fixed numbers and function names in them ("ERROR:
// Update_Common_Load_Data_DM368 394 ...", "ERROR: Update_Common_File_SetAttr
// error.") are what the unit's logs have always shown and what those who read
// them search for, not stale line numbers or names waiting to be tidied.
constexpr const char *kLoadDataName = "Update_Common_Load_Data_DM368";

enum TransferState : int32_t { kIdle = 0, kReceiving = 1, kReceived = 2, kFinished = 3 };

UpdateFileAttr s_tDM368FileAttr;
// The USB controller's firmware transfer: no command performs one, so the
// record is only reset at start, kept beside the main processor's as the
// unit's service has always laid them out.
UpdateFileAttr s_t68013FileAttr;
pthread_mutex_t s_UpdateCommonCmdMutex;

// Stops against installs, under s_StopMutex. An install holds stops back
// from its start until its reply has gone; the first stop that came
// meanwhile is handed on then. While the finishing script runs, each further
// stop ends the script: SIGTERM to its process group, then SIGKILL. A NAND
// write is never cut short.
struct StopState {
    bool bInstalling = false;
    int slPending = 0;        // the first stop during the install, 0: none
    int slScriptKills = 0;    // signals sent to the finishing script so far
    pid_t slScriptGroup = 0;  // the running finishing script's process group, 0: none
};
pthread_mutex_t s_StopMutex = PTHREAD_MUTEX_INITIALIZER;
StopState s_tStop;

uint8_t Sender(const ProCmdContext *ctx)
{
    return ctx->pucFrame[PRO_OFF_SENDER];
}

uint8_t Receiver(const ProCmdContext *ctx)
{
    return ctx->pucFrame[PRO_OFF_RECEIVER];
}

// Writes the reply payload; false (nothing written) when it would not fit the
// engine's reply buffer.
bool Reply(ProCmdContext *ctx, const uint8_t *bytes, uint32_t len)
{
    if (len > ctx->ulReplyBufSize) {
        return false;
    }
    std::memcpy(ctx->pucReplyBuf, bytes, len);
    ctx->ulReplyLen = len;
    return true;
}

int Reply(ProCmdContext *ctx, std::initializer_list<uint8_t> bytes)
{
    return Reply(ctx, bytes.begin(), static_cast<uint32_t>(bytes.size())) ? 0 : -1;
}

int RunShell(const char *command)
{
    return update_detail::Env().runShell(command);
}

// Fixed commands with one path formatted into them.
int RemoveTree(const char *path)
{
    char command[512];
    std::snprintf(command, sizeof command, "rm -rf  %s", path);
    return RunShell(command);
}

uint32_t Le32(const uint8_t *p)
{
    uint32_t v = 0;
    GetINT32LittleEnd(&v, p);
    return v;
}

// ---- Control commands --------------------------------------------------

int Update_Common_Enter_Loader(ProCmdContext *ctx)
{
    if (Receiver(ctx) != kUnitAddress) {
        return -1;
    }
    return Reply(ctx, {kStatusOk, 0x01, 0x01});
}

int Update_Common_Get_Device_State(ProCmdContext *ctx)
{
    if (Receiver(ctx) != kUnitAddress) {
        return -1;
    }
    return Reply(ctx, {kStatusOk, 0x00, 0x01, 0x00, 0x00, 0x00});
}

int Update_Common_Reboot(ProCmdContext *ctx)
{
    if (Receiver(ctx) != kUnitAddress || ctx->ulDataLen < kRebootLen - 1) {
        return -1;
    }
    // A payload one byte short carries only three bytes of the delay: the
    // missing high byte counts as 0 rather than being read from beyond the
    // payload.
    uint8_t delay[4] = {};
    std::memcpy(delay, ctx->pucData + kRebootDelayAt, ctx->ulDataLen >= kRebootLen ? 4 : 3);
    if (Reply(ctx, {kStatusOk}) != 0) {
        return -1;
    }
    ctx->pfnPostReply = Update_Common_Reboot_CallBack;
    ctx->ulPostReplyArg = Le32(delay);
    return 0;
}

int Update_Common_FwUpgrade_Ctrl(ProCmdContext *ctx)
{
    if (ctx->ulDataLen == 0) {
        return -1;
    }
    uint8_t status = kStatusFail;
    if (ctx->pucData[0] == kFwCtrlStopPush) {
        Update_Stop_Push();
        status = kStatusOk;
    }
    return Reply(ctx, {status});
}

// The parameter-store indices of the parameter items.
constexpr int kParamReadOnly = 19;   // item kItemReadOnly
constexpr int kParamReadWrite = 25;  // item kItemReadWrite

int Dec_Serial_Get_GS_Ctrl(ProCmdContext *ctx)
{
    if (ctx->ulReplyBufSize == 0) {
        return -1;
    }
    uint8_t *reply = ctx->pucReplyBuf;
    uint8_t status = kStatusOk;
    uint32_t len = 1;
    for (uint32_t i = 0; i < ctx->ulDataLen; ++i) {
        const uint8_t id = ctx->pucData[i];
        uint32_t slot = 0;
        const bool known = id == kItemReadOnly || id == kItemReadWrite;
        // An answer that would not fit the reply buffer is not given: the id
        // counts as unanswered.
        if (!known || len + 3 > ctx->ulReplyBufSize || Para_Get(id == kItemReadOnly ? kParamReadOnly : kParamReadWrite, &slot) == -1) {
            status = kStatusFail;
            continue;
        }
        reply[len] = id;
        reply[len + 1] = 0x01;
        reply[len + 2] = static_cast<uint8_t>(slot);
        len += 3;
    }
    reply[0] = status;
    ctx->ulReplyLen = len;
    return 0;
}

int Dec_Serial_Set_GS_Ctrl(ProCmdContext *ctx)
{
    const uint8_t *data = ctx->pucData;
    const uint32_t end = ctx->ulDataLen;
    uint8_t status = kStatusOk;
    for (uint32_t pos = 0; pos + 2 <= end;) {
        const uint8_t id = data[pos];
        const uint32_t n = data[pos + 1];
        const uint32_t next = pos + 2 + n;
        if (next > end) {
            break;  // the cut item and whatever follows are ignored
        }
        // An item without a value byte (length 0) sets nothing.
        if (id == kItemReadWrite && n > 0) {
            const uint32_t slot = data[pos + 2];
            if (Para_Set(kParamReadWrite, &slot) == -1) {
                status = kStatusFail;
            }
        } else {
            status = kStatusFail;
        }
        pos = next;
    }
    return Reply(ctx, {status});
}

// ---- Transfer ----------------------------------------------------------

// A new archive file that only the service can read and write. Whatever
// lies at the path goes first (an earlier archive, or a link planted there:
// it is the link that goes, never what it names), then O_EXCL creates the
// file afresh: never through a symbolic link, never into a file another
// name shares, never with an earlier file's mode. A name that cannot be
// removed (a directory) refuses the transfer. -1 when it cannot be made.
int CreateArchive(const char *path)
{
    if (unlink(path) != 0 && errno != ENOENT) {
        std::printf("ERROR: remove the old %s: %s\n", path, std::strerror(errno));
    }
    return open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

int Update_Common_Load_Start(ProCmdContext *ctx)
{
    if (Receiver(ctx) != kUnitAddress || ctx->ulDataLen < kLoadStartLen) {
        return -1;
    }
    const uint32_t size = Le32(ctx->pucData + kLoadStartSizeAt);
    const uint8_t selector = ctx->pucData[kLoadStartSelectorAt];
    if (selector != 0 && (selector & 1u) == 0) {
        return -1;
    }

    UpdateFileAttr &t = s_tDM368FileAttr;
    if (t.slFd >= 0) {
        close(t.slFd);
    }
    t.slFd = CreateArchive(update_detail::Env().archivePath.c_str());
    if (t.slFd < 0) {
        std::puts("ERROR: open upgrade file error!");
        std::puts("ERROR: Update_Common_File_SetAttr error.");
        t.slFd = -1;
        return Reply(ctx, {kStatusFail});
    }
    t.ulBlockSize = kBlockSize;
    t.ucSender = Sender(ctx);
    t.ulFileSize = size;
    // In 64 bits: a size near 4 GiB must not wrap to a handful of blocks.
    t.slBlockCount = static_cast<int32_t>((static_cast<uint64_t>(size) + kBlockSize - 1) / kBlockSize);
    t.slLastBlock = -1;
    t.slState = kReceiving;
    return Reply(ctx, {kStatusOk, static_cast<uint8_t>(kBlockSize & 0xFF), static_cast<uint8_t>(kBlockSize >> 8)});
}

// Writes one block at its place; the status byte of the reply.
uint8_t WriteBlock(UpdateFileAttr &t, int32_t index, const uint8_t *data, uint32_t dataLen)
{
    if (t.slFd < 0 || index >= t.slBlockCount) {
        return kStatusFail;
    }
    if (index != t.slLastBlock + 1) {
        return kStatusOutOfOrder;
    }
    const uint64_t offset = static_cast<uint64_t>(index) * kBlockSize;
    const uint32_t length =
        index == t.slBlockCount - 1 ? static_cast<uint32_t>(t.ulFileSize - offset) : kBlockSize;
    // A block shorter than its place in the file is never padded from
    // beyond the request: refused, the host sends it again.
    if (dataLen < length) {
        return kStatusFail;
    }
    if (lseek(t.slFd, static_cast<off_t>(offset), SEEK_SET) != static_cast<off_t>(offset) ||
        write(t.slFd, data, length) != static_cast<ssize_t>(length)) {
        return kStatusFail;
    }
    t.slLastBlock = index;
    if (index == t.slBlockCount - 1) {
        close(t.slFd);
        t.slFd = -1;
        t.slState = kReceived;
    }
    return kStatusOk;
}

int Update_Common_Load_Data_DM368(ProCmdContext *ctx)
{
    UpdateFileAttr &t = s_tDM368FileAttr;
    if (Sender(ctx) != t.ucSender) {
        std::printf("ERROR: %s %d %d\n", kLoadDataName, 394, Sender(ctx));
        return -1;
    }
    if (ctx->ulDataLen < kLoadDataHeadLen) {
        std::printf("ERROR: %s %d, %d\n", kLoadDataName, 400, static_cast<int>(ctx->ulDataLen));
        return -1;
    }
    const auto index = static_cast<int32_t>(Le32(ctx->pucData + kLoadDataIndexAt));
    uint16_t dataLen = 0;
    GetINT16LittleEnd(&dataLen, ctx->pucData + kLoadDataLenAt);
    if (dataLen + kLoadDataHeadLen != ctx->ulDataLen) {
        std::printf("ERROR: %s %d %d %d\n", kLoadDataName, 414, static_cast<int>(ctx->ulDataLen), dataLen);
        return -1;
    }
    const uint8_t status = WriteBlock(t, index, ctx->pucData + kLoadDataHeadLen, dataLen);
    uint8_t reply[kLoadDataReplyLen] = {status};
    PutINT32LittleEnd(reply + 1, t.slLastBlock);
    return Reply(ctx, reply, sizeof reply) ? 0 : -1;
}

int Update_Common_Load_Data(ProCmdContext *ctx)
{
    if (Receiver(ctx) != kUnitAddress) {
        return -1;
    }
    return Update_Common_Load_Data_DM368(ctx);
}

// ---- Install -----------------------------------------------------------

void RemoveArchive()
{
    RemoveTree(update_detail::Env().archivePath.c_str());
    RunShell("sync");
}

// Only what this archive carries may be written and run: the image and the
// script an earlier install left in the unpack directory go before
// unpacking. False (with a message) when one cannot be removed.
bool RemoveStaleFiles()
{
    const auto &env = update_detail::Env();
    for (const std::string *path : {&env.imagePath, &env.finishScript}) {
        if (unlink(path->c_str()) != 0 && errno != ENOENT) {
            std::printf("ERROR: Usbupdate_Deal_DM368: remove the old %s: %s\n", path->c_str(), std::strerror(errno));
            return false;
        }
    }
    return true;
}

// What lies at a path (the link itself, never followed): which file, and its
// last change; or nothing.
struct Seen {
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    time_t ctimeSec = 0;
    long ctimeNsec = 0;
};

Seen Look(const std::string &path)
{
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0) {
        return {};
    }
    return {true, st.st_dev, st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

bool SameFile(const Seen &a, const Seen &b)
{
    return a.present == b.present && a.dev == b.dev && a.ino == b.ino && a.ctimeSec == b.ctimeSec &&
           a.ctimeNsec == b.ctimeNsec;
}

constexpr const char *kSigningNames[] = {update_archive::kSumsName, update_archive::kSignatureName};
constexpr size_t kSigningCount = sizeof kSigningNames / sizeof kSigningNames[0];

// The list and its signature serve the check of a signed archive; nothing
// reads them after unpacking, so what an archive carried of them does not
// stay in the unpack directory, whatever the unpacking came to. Only that:
// a file of those names the unpacking did not make or change (`before`,
// seen just before it) stays.
void RemoveSigningMembers(const Seen (&before)[kSigningCount])
{
    const std::string &dir = update_detail::Env().unpackDir;
    for (size_t i = 0; i < kSigningCount; ++i) {
        const std::string path = dir + kSigningNames[i];
        const Seen now = Look(path);
        if (!now.present || SameFile(before[i], now)) {
            continue;
        }
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            std::printf("ERROR: Usbupdate_Deal_DM368: remove %s: %s\n", path.c_str(), std::strerror(errno));
        }
    }
}

// A member tar unpacked is made the service's own (root's on the unit) and
// not writable by group or others (nor set-id), whatever owner and mode the
// archive gave it: on the file opened without following a link, so that
// nothing put at the name (a link in the sticky /tmp) leads anywhere else.
// A missing member is left to the later steps; anything but a regular file
// there is refused. False (with a message) when it cannot be taken.
bool TakeMember(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        return true;
    }
    struct stat st{};
    const char *step = nullptr;
    if (fd < 0) {
        step = "open";
    } else if (fstat(fd, &st) != 0) {
        step = "fstat";
    } else if (!S_ISREG(st.st_mode)) {
        std::printf("ERROR: Usbupdate_Deal_DM368: %s is not a regular file\n", path.c_str());
        close(fd);
        return false;
    } else if (fchown(fd, geteuid(), getegid()) != 0) {
        step = "change the owner of";
    } else if (fchmod(fd, st.st_mode & 0755) != 0) {
        step = "change the mode of";
    }
    const int err = errno;
    if (fd >= 0) {
        close(fd);
    }
    if (step != nullptr) {
        std::printf("ERROR: Usbupdate_Deal_DM368: %s %s: %s\n", step, path.c_str(), std::strerror(err));
    }
    return step == nullptr;
}

// Unpacking yielded the image: an archive without it is refused before
// anything touches NAND. `ours`: the install put it there itself (false
// for a signed archive that carries none: a file at that name is not its).
bool ImageUnpacked(bool ours)
{
    const auto &env = update_detail::Env();
    if (!ours || access(env.imagePath.c_str(), F_OK) != 0) {
        std::printf("ERROR: Usbupdate_Deal_DM368: no %s after unpacking: %s\n", env.imagePath.c_str(),
                    ours ? std::strerror(errno) : "the signed archive carries none");
        return false;
    }
    return true;
}

// Unpacks an archive of no signer's with tar, as installs always have,
// then takes both members (TakeMember) before either is used. False (with a
// message) when tar fails or a member cannot be taken.
bool UnpackWithTar()
{
    const auto &env = update_detail::Env();
    Seen before[kSigningCount];
    for (size_t i = 0; i < kSigningCount; ++i) {
        before[i] = Look(env.unpackDir + kSigningNames[i]);
    }
    char command[512];
    std::snprintf(command, sizeof command, "tar -zxf %s -C %s", env.archivePath.c_str(), env.unpackDir.c_str());
    const bool unpacked = RunShell(command) == 0;
    RemoveSigningMembers(before);
    return unpacked && TakeMember(env.imagePath) && TakeMember(env.finishScript);
}

// Puts the archive's image and script in the unpack directory: with a
// trusted key, the check writes them from the very bytes it judges, and
// nothing but those bytes (no tar, nothing from a tar header), and *placed
// tells which of the two it carried; without one, tar unpacks the archive,
// and whatever lies at the two names is taken. kStatusOk, kStatusNoArchive
// for an archive the key refuses (nothing is then left of it), or
// kStatusUnpack.
uint8_t Unpack(update_detail::Placed *placed)
{
    *placed = update_detail::Placed{true, true};
    update_archive::PublicKey key{};
    const update_detail::KeyState state = update_detail::TrustedKey(key);
    if (state == update_detail::KeyState::kBroken) {
        return kStatusNoArchive;
    }
    if (!RemoveStaleFiles()) {
        return kStatusUnpack;
    }
    if (state == update_detail::KeyState::kNone) {
        return UnpackWithTar() ? kStatusOk : kStatusUnpack;
    }
    switch (update_detail::WriteSignedMembers(update_detail::Env().archivePath, key, placed)) {
    case update_detail::SignedMembers::kWritten:
        return kStatusOk;
    case update_detail::SignedMembers::kRefused:
        return kStatusNoArchive;
    case update_detail::SignedMembers::kNotWritten:
        break;
    }
    return kStatusUnpack;
}

// Writes and verifies the unpacked image, runs the finishing script: those
// the unpacking placed. The status of the first step that fails, or
// kStatusOk; a script the signed archive did not carry is never run (as
// without one, kStatusScript).
uint8_t InstallUnpacked(const update_detail::Placed &placed)
{
    const auto &env = update_detail::Env();
    if (!ImageUnpacked(placed.image)) {
        return kStatusUnpack;
    }
    if (env.nandWrite(env.imagePath.c_str(), env.mtdPath.c_str(), 0) != 0) {
        return kStatusNandWrite;
    }
    if (env.nandVerify(env.imagePath.c_str(), env.mtdPath.c_str(), 0) != 0) {
        return kStatusNandVerify;
    }
    if (!placed.script) {
        std::printf("ERROR: Usbupdate_Deal_DM368: no %s in the signed archive: nothing run\n",
                    env.finishScript.c_str());
        return kStatusScript;
    }
    return env.runScript(env.finishScript.c_str()) != 0 ? kStatusScript : kStatusOk;
}

// Unpacks and installs the received archive. A refusal of the trusted key
// answers as a digest mismatch does, and nothing of the archive has been
// unpacked, written or run by then.
uint8_t Usbupdate_Deal_DM368()
{
    update_detail::Placed placed;
    uint8_t code = Unpack(&placed);
    if (code == kStatusNoArchive) {
        return code;
    }
    if (code == kStatusOk) {
        code = InstallUnpacked(placed);
    }
    std::puts(code == kStatusOk ? "INFO: Usbupdate_Deal_DM368" : "ERROR: Usbupdate_Deal_DM368");
    return code;
}

// Checks the archive's digest and installs it; the archive is removed
// whatever the outcome. The status of the finish reply.
uint8_t CheckAndInstall(const uint8_t *expectedDigest)
{
    uint8_t digest[kDigestLen];
    if (CalFileMD5(update_detail::Env().archivePath.c_str(), digest) != 0 ||
        std::memcmp(digest, expectedDigest, sizeof digest) != 0) {
        std::puts("ERROR: CalFileMD5.");
        RemoveArchive();
        return kStatusNoArchive;
    }
    const uint8_t code = Usbupdate_Deal_DM368();
    RemoveArchive();
    return code;
}

// An install holds back stops from its start until its reply has gone.
void BeginInstall()
{
    pthread_mutex_lock(&s_StopMutex);
    s_tStop = StopState{};
    s_tStop.bInstalling = true;
    pthread_mutex_unlock(&s_StopMutex);
}

// Stops are handed on at once again from here on; the one that came during
// the install goes now (under the lock, as in Update_Common_Stop).
void EndInstall()
{
    pthread_mutex_lock(&s_StopMutex);
    const int stop = s_tStop.slPending;
    s_tStop = StopState{};
    if (stop != 0) {
        update_detail::Env().handOver(stop);
    }
    pthread_mutex_unlock(&s_StopMutex);
}

// A stop after the first one during an install. Under s_StopMutex.
void StopAgain(StopState &st)
{
    if (st.slScriptGroup <= 0) {
        std::puts("INFO: stop requested again: a NAND write is never cut short; "
                  "a stop while the finishing script runs ends the script");
        return;
    }
    const bool first = st.slScriptKills++ == 0;
    std::printf("INFO: stop requested again: ending the finishing script (process group %d) with %s\n",
                static_cast<int>(st.slScriptGroup), first ? "SIGTERM" : "SIGKILL");
    kill(-st.slScriptGroup, first ? SIGTERM : SIGKILL);
}

void SetScriptGroup(pid_t group)
{
    pthread_mutex_lock(&s_StopMutex);
    s_tStop.slScriptGroup = group;
    pthread_mutex_unlock(&s_StopMutex);
}

// The finishing script's shell has ended. A script that a stop was ending
// may have left processes behind (a shell that took SIGTERM while the
// command it waited for ignores it): they go too. Otherwise what the script
// started in the background is its own affair, and stays.
void EndScriptGroup(pid_t group)
{
    pthread_mutex_lock(&s_StopMutex);
    if (s_tStop.slScriptKills > 0) {
        kill(-group, SIGKILL);
    }
    s_tStop.slScriptGroup = 0;
    pthread_mutex_unlock(&s_StopMutex);
}

int Update_Common_Load_Finish_DM368(ProCmdContext *ctx)
{
    UpdateFileAttr &t = s_tDM368FileAttr;
    if (Sender(ctx) != t.ucSender || ctx->ulDataLen < kFinishLen) {
        return -1;
    }
    if (t.slState == kFinished) {
        return Reply(ctx, {t.ucResult});
    }
    if (t.slState != kReceived) {
        return Reply(ctx, {kStatusNoArchive});
    }
    // From here on every finish replays the outcome of this one.
    t.slState = kFinished;
    t.ucResult = kStatusOk;

    BeginInstall();
    t.ucResult = CheckAndInstall(ctx->pucData + kFinishDigestAt);
    if (Reply(ctx, {t.ucResult}) != 0) {
        EndInstall();
        return -1;
    }
    // The install ends once its reply has gone: the host learns the outcome
    // before a stop that came meanwhile ends the service.
    ctx->pfnPostReply = Update_Common_Install_CallBack;
    return 0;
}

int Update_Common_Load_Finish(ProCmdContext *ctx)
{
    if (Receiver(ctx) != kUnitAddress) {
        return -1;
    }
    return Update_Common_Load_Finish_DM368(ctx);
}

const UpdateCmdEntry s_atUpdateCommonCmd[] = {
    {kSetUpdate, kCmdGetVersion, Common_Get_Version},
    {kSetUpdate, kCmdGetProductInfo, Common_Get_Product_Info},
    {kSetUpdate, kCmdEnterLoader, Update_Common_Enter_Loader},
    {kSetUpdate, kCmdGetDeviceState, Update_Common_Get_Device_State},
    {kSetUpdate, kCmdLoadStart, Update_Common_Load_Start},
    {kSetUpdate, kCmdLoadData, Update_Common_Load_Data},
    {kSetUpdate, kCmdLoadFinish, Update_Common_Load_Finish},
    {kSetUpdate, kCmdReboot, Update_Common_Reboot},
    {kSetUpdate, kCmdFwUpgradeCtrl, Update_Common_FwUpgrade_Ctrl},
    {kSetParam, kCmdParamSet, Dec_Serial_Set_GS_Ctrl},
    {kSetParam, kCmdParamGet, Dec_Serial_Get_GS_Ctrl},
    {0x00, 0x00, nullptr},
};

}  // namespace

namespace {

// Starts "/bin/sh -c command", in a process group of its own when asked; its
// pid, or -1 (with a message). The child starts with every signal unblocked
// and the stop signals at their defaults, as a command started from a shell
// would.
pid_t SpawnShell(const char *command, bool ownGroup)
{
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (const int sig : {SIGINT, SIGQUIT, SIGUSR1, SIGPIPE}) {
        sigaddset(&defaults, sig);
    }
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                       (ownGroup ? POSIX_SPAWN_SETPGROUP : 0)));
    char sh[] = "sh", dashC[] = "-c";
    char *const argv[] = {sh, dashC, const_cast<char *>(command), nullptr};
    pid_t pid = -1;
    const int err = posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (err != 0) {
        std::printf("ERROR: run \"%s\": start /bin/sh: %s\n", command, std::strerror(err));
        return -1;
    }
    return pid;
}

// Reaps the command's process: its wait status, or -1 (with a message).
int Reap(const char *command, pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            std::printf("ERROR: run \"%s\": wait for pid %d: %s\n", command, static_cast<int>(pid),
                        std::strerror(errno));
            return -1;
        }
    }
    return status;
}

}  // namespace

int update_detail::RunCommand(const char *command)
{
    const pid_t pid = SpawnShell(command, false);
    return pid < 0 ? -1 : Reap(command, pid);
}

int update_detail::RunFinishScript(const char *command)
{
    const pid_t pid = SpawnShell(command, true);
    if (pid < 0) {
        return -1;
    }
    SetScriptGroup(pid);
    // Ended but not yet reaped, its number stays its group's: a stop can
    // never signal another process group that took the number over.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    EndScriptGroup(pid);
    return Reap(command, pid);
}

int update_detail::SleepUs(uint64_t us)
{
    // Against an absolute deadline, so an interrupted sleep resumes for the
    // time still left; timespec takes durations far beyond usleep's.
    struct timespec deadline{};
    if (clock_gettime(CLOCK_MONOTONIC, &deadline) != 0) {
        return -1;
    }
    deadline.tv_sec += static_cast<time_t>(us / 1000000u);
    deadline.tv_nsec += static_cast<long>(us % 1000000u) * 1000;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_nsec -= 1000000000L;
        ++deadline.tv_sec;
    }
    int err;
    while ((err = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr)) == EINTR) {
    }
    return err == 0 ? 0 : -1;
}

void update_detail::DeliverStop(int sig)
{
    // The service keeps the stop signals blocked in every thread: raised on
    // this one and unblocked here, the signal meets its disposition now
    // (the watchdog's hand-over, or the default end). After an ignored one
    // the mask is as before.
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_kill(pthread_self(), sig);
    pthread_sigmask(SIG_UNBLOCK, &set, &old);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

update_detail::Environment &update_detail::Env()
{
    static Environment env;
    return env;
}

const UpdateFileAttr &update_detail::Transfer()
{
    return s_tDM368FileAttr;
}

extern "C" {

int Update_Common_Init(void)
{
    Set_Mutex_Attr_Recu(&s_UpdateCommonCmdMutex);
    s_tDM368FileAttr = UpdateFileAttr{};
    s_t68013FileAttr = UpdateFileAttr{};
    s_tDM368FileAttr.slFd = -1;
    s_t68013FileAttr.slFd = -1;
    // No block written yet: load data answers FF FF FF FF FF before any
    // load start.
    s_tDM368FileAttr.slLastBlock = -1;
    s_t68013FileAttr.slLastBlock = -1;
    return 0;
}

int Update_Common_Cmd(ProCmdContext *ptCtx)
{
    if (ptCtx == nullptr || ptCtx->pucFrame == nullptr) {
        return -1;
    }
    ptCtx->ulReplyLen = 0;
    const uint8_t cmdSet = ptCtx->pucFrame[PRO_OFF_CMD_SET];
    const uint8_t cmdId = ptCtx->pucFrame[PRO_OFF_CMD_ID];
    for (const UpdateCmdEntry *row = s_atUpdateCommonCmd; row->pfnHandler != nullptr; ++row) {
        if (row->ucCmdSet == cmdSet && row->ucCmdId == cmdId) {
            pthread_mutex_lock(&s_UpdateCommonCmdMutex);
            const int result = row->pfnHandler(ptCtx);
            pthread_mutex_unlock(&s_UpdateCommonCmdMutex);
            return result;
        }
    }
    return kNoSuchCommand;
}

int Update_Common_Reboot_CallBack(ProCmdContext *ptCtx, uint32_t ulDelayMs)
{
    // In 64 bits: from 4,294,968 ms on, a 32-bit product would wrap to a few
    // microseconds and the unit would reboot at once.
    const int slept = update_detail::Env().sleepUs(static_cast<uint64_t>(ulDelayMs) * 1000u);
    if (ptCtx != nullptr && ptCtx->pucFrame != nullptr && Receiver(ptCtx) == kUnitAddress) {
        return RunShell("reboot");
    }
    return slept;
}

void Update_Common_Stop(int slSig)
{
    pthread_mutex_lock(&s_StopMutex);
    StopState &st = s_tStop;
    if (!st.bInstalling) {
        // Handed on under the lock, so that no install can begin meanwhile:
        // the watchdog's hand-over ends the process inside this call.
        update_detail::Env().handOver(slSig);
    } else if (st.slPending == 0) {
        st.slPending = slSig;
        std::puts("INFO: stop requested: the service ends once the install has finished");
    } else {
        StopAgain(st);
    }
    pthread_mutex_unlock(&s_StopMutex);
}

int Update_Common_Install_CallBack(ProCmdContext *ptCtx, uint32_t ulArg)
{
    (void)ptCtx;
    (void)ulArg;
    EndInstall();
    return 0;
}

int Usbupdate_SetDM368UpdateFlag(void)
{
    char command[512];
    std::snprintf(command, sizeof command, "echo Upgrading > %s", update_detail::Env().flagPath.c_str());
    RunShell(command);
    return RunShell("sync");
}

int Usbupdate_ClearDM368UpdateFlag(void)
{
    char command[512];
    std::snprintf(command, sizeof command, "rm -rf %s", update_detail::Env().flagPath.c_str());
    RunShell(command);
    return RunShell("sync");
}

}  // extern "C"
