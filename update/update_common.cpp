#include "update_common.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "libcommon.h"
#include "update_common_internal.h"

namespace {

constexpr uint32_t kBlockSize = 980;
constexpr uint32_t kLoadStartMinLen = 13;
constexpr uint32_t kLoadDataHeaderLen = 7;
constexpr uint32_t kFinishMinLen = 17;
constexpr const char *kLoadDataName = "Update_Common_Load_Data_DM368";

enum TransferState : int32_t { kIdle = 0, kReceiving = 1, kReceived = 2, kFinished = 3 };

UpdateFileAttr s_tDM368FileAttr;
UpdateFileAttr s_t68013FileAttr;
pthread_mutex_t s_UpdateCommonCmdMutex;

uint8_t Sender(const ProCmdContext *ctx)
{
    return ctx->pucFrame[4];
}

uint8_t Receiver(const ProCmdContext *ctx)
{
    return ctx->pucFrame[5];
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
    const auto run = update_detail::Env().runShell;
    return run != nullptr ? run(command) : std::system(command);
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
    if (Receiver(ctx) != kUnitAddress || ctx->ulDataLen <= 4) {
        return -1;
    }
    // The delay is bytes 2-5. A 5-byte payload carries only three of them:
    // the missing high byte counts as 0 rather than being read from beyond
    // the payload.
    uint8_t delay[4] = {};
    std::memcpy(delay, ctx->pucData + 2, ctx->ulDataLen >= 6 ? 4 : 3);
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
    if (ctx->pucData[0] == 4) {
        Update_Stop_Push();
        status = kStatusOk;
    }
    return Reply(ctx, {status});
}

// Item ids of the parameter commands and their parameter-store indices.
constexpr uint8_t kItemReadOnly = 20;   // parameter 19, read only
constexpr uint8_t kItemReadWrite = 26;  // parameter 25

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
        if (!known || len + 3 > ctx->ulReplyBufSize || Para_Get(id == kItemReadOnly ? 19 : 25, &slot) == -1) {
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
            if (Para_Set(25, &slot) == -1) {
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

int Update_Common_Load_Start(ProCmdContext *ctx)
{
    if (Receiver(ctx) != kUnitAddress || ctx->ulDataLen < kLoadStartMinLen) {
        return -1;
    }
    const uint32_t size = Le32(ctx->pucData + 1);
    const uint8_t selector = ctx->pucData[11];
    if (selector != 0 && (selector & 1u) == 0) {
        return -1;
    }

    UpdateFileAttr &t = s_tDM368FileAttr;
    if (t.slFd >= 0) {
        close(t.slFd);
    }
    t.slFd = open(update_detail::Env().archivePath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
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
    if (ctx->ulDataLen < kLoadDataHeaderLen) {
        std::printf("ERROR: %s %d, %d\n", kLoadDataName, 400, static_cast<int>(ctx->ulDataLen));
        return -1;
    }
    const auto index = static_cast<int32_t>(Le32(ctx->pucData + 1));
    uint16_t dataLen = 0;
    GetINT16LittleEnd(&dataLen, ctx->pucData + 5);
    if (dataLen + kLoadDataHeaderLen != ctx->ulDataLen) {
        std::printf("ERROR: %s %d %d %d\n", kLoadDataName, 414, static_cast<int>(ctx->ulDataLen), dataLen);
        return -1;
    }
    const uint8_t status = WriteBlock(t, index, ctx->pucData + kLoadDataHeaderLen, dataLen);
    uint8_t reply[5] = {status};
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

// Unpacks the archive, writes and verifies the image, runs the finishing
// script. The status of the first step that fails, or kStatusOk.
uint8_t Usbupdate_Deal_DM368()
{
    const auto &env = update_detail::Env();
    char command[512];
    std::snprintf(command, sizeof command, "tar -zxf %s -C %s", env.archivePath.c_str(), env.unpackDir.c_str());
    uint8_t code = kStatusOk;
    if (RunShell(command) != 0) {
        code = kStatusUnpack;
    } else if (env.nandWrite(env.imagePath.c_str(), env.mtdPath.c_str(), 0) != 0) {
        code = kStatusNandWrite;
    } else if (env.nandVerify(env.imagePath.c_str(), env.mtdPath.c_str(), 0) != 0) {
        code = kStatusNandVerify;
    } else if (RunShell(env.finishScript.c_str()) != 0) {
        code = kStatusScript;
    }
    std::puts(code == kStatusOk ? "INFO: Usbupdate_Deal_DM368" : "ERROR: Usbupdate_Deal_DM368");
    return code;
}

int Update_Common_Load_Finish_DM368(ProCmdContext *ctx)
{
    UpdateFileAttr &t = s_tDM368FileAttr;
    if (Sender(ctx) != t.ucSender || ctx->ulDataLen < kFinishMinLen) {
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

    uint8_t digest[16];
    if (CalFileMD5(update_detail::Env().archivePath.c_str(), digest) != 0 ||
        std::memcmp(digest, ctx->pucData + 1, sizeof digest) != 0) {
        std::puts("ERROR: CalFileMD5.");
        t.ucResult = kStatusNoArchive;
        RemoveArchive();
        return Reply(ctx, {kStatusNoArchive});
    }
    const uint8_t code = Usbupdate_Deal_DM368();
    RemoveArchive();
    t.ucResult = code;
    return Reply(ctx, {code});
}

int Update_Common_Load_Finish(ProCmdContext *ctx)
{
    if (Receiver(ctx) != kUnitAddress) {
        return -1;
    }
    return Update_Common_Load_Finish_DM368(ctx);
}

const UpdateCmdEntry s_atUpdateCommonCmd[] = {
    {0x00, 0x01, Common_Get_Version},
    {0x00, 0xFF, Common_Get_Product_Info},
    {0x00, 0x07, Update_Common_Enter_Loader},
    {0x00, 0x0C, Update_Common_Get_Device_State},
    {0x00, 0x08, Update_Common_Load_Start},
    {0x00, 0x09, Update_Common_Load_Data},
    {0x00, 0x0A, Update_Common_Load_Finish},
    {0x00, 0x0B, Update_Common_Reboot},
    {0x00, 0x41, Update_Common_FwUpgrade_Ctrl},
    {0x08, 0x01, Dec_Serial_Set_GS_Ctrl},
    {0x08, 0x02, Dec_Serial_Get_GS_Ctrl},
    {0x00, 0x00, nullptr},
};

}  // namespace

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
    const uint8_t cmdSet = ptCtx->pucFrame[9];
    const uint8_t cmdId = ptCtx->pucFrame[10];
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
    const int slept = usleep(ulDelayMs * 1000u);
    if (ptCtx != nullptr && ptCtx->pucFrame != nullptr && Receiver(ptCtx) == kUnitAddress) {
        return RunShell("reboot");
    }
    return slept;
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
