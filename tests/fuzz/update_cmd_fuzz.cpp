// Random request frames through the update service's dispatcher: every
// handler, the transfer and the install, with the archive in a scratch
// directory, the parameter store beside it, and the shell commands and the
// NAND writer replaced by stand-ins whose results the input chooses.
// Invariants: a reply never passes the reply buffer, a refused or unknown
// command leaves no reply, and the results are 0, -1 or -3.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board_internal.h"
#include "fuzz_check.h"
#include "libcommon.h"
#include "update_common.h"
#include "update_common_internal.h"

extern "C" void Update_Stop_Push(void)
{
}

namespace {

int g_shellResult = 0;
int g_nandWrite = 0;
int g_nandVerify = 0;

int FakeShell(const char *command)
{
    // A successful unpack leaves an image behind, as tar would, so that the
    // NAND and script steps stay reachable.
    if (g_shellResult == 0 && std::strncmp(command, "tar ", 4) == 0) {
        const int fd = open(update_detail::Env().imagePath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            close(fd);
        }
    }
    return g_shellResult;
}

int FakeNandWrite(const char *, const char *, int)
{
    return g_nandWrite;
}

int FakeNandVerify(const char *, const char *, int)
{
    return g_nandVerify;
}

constexpr uint32_t kReplyCap = 1010;
constexpr uint32_t kCanary = 32;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char tmpl[] = "/tmp/update-fuzz-XXXXXX";
    FUZZ_CHECK(mkdtemp(tmpl) != nullptr);
    const std::string dir = tmpl;
    auto &env = update_detail::Env();
    env.archivePath = dir + "/usbupdate.tar.gz";
    env.unpackDir = dir + "/";
    env.imagePath = dir + "/uImage_DM810X_TI_EVM";
    env.finishScript = dir + "/upgradefinish";
    env.flagPath = dir + "/updateflag.tmp";
    env.runShell = FakeShell;
    env.runScript = FakeShell;
    env.nandWrite = FakeNandWrite;
    env.nandVerify = FakeNandVerify;
    board_detail::Para_SetDir(dir.c_str());
    Update_Common_Init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const uint8_t flags = data[0];
    g_shellResult = (flags & 1) != 0 ? 1 : 0;
    g_nandWrite = (flags & 2) != 0 ? -1 : 0;
    g_nandVerify = (flags & 4) != 0 ? 1 : 0;

    // Records: command set, command id, receiver, sender, payload length (2
    // bytes), payload.
    size_t pos = 1;
    while (size - pos >= 6) {
        const ProSendHeader head = {data[pos + 3], data[pos + 2], 0, data[pos], data[pos + 1], 0, 0};
        size_t len = data[pos + 4] | (static_cast<size_t>(data[pos + 5]) << 8);
        pos += 6;
        len = std::min({len, size - pos, static_cast<size_t>(PRO_MAX_FRAME_LEN - PRO_MIN_FRAME_LEN)});
        uint8_t frame[PRO_MAX_FRAME_LEN];
        const int frameLen = Vex_Frame_Build(&head, data + pos, static_cast<uint32_t>(len), frame, sizeof frame);
        pos += len;
        FUZZ_CHECK(frameLen >= 0);
        std::vector<uint8_t> reply(kReplyCap + kCanary, 0xA5);
        ProCmdContext ctx{};
        ctx.pucFrame = frame;
        ctx.ulDataLen = static_cast<uint32_t>(len);
        ctx.pucData = frame + PRO_HEADER_LEN;
        ctx.pucReplyBuf = reply.data();
        ctx.ulReplyBufSize = kReplyCap;
        const int result = Update_Common_Cmd(&ctx);
        FUZZ_CHECK(result == 0 || result == -1 || result == kNoSuchCommand);
        FUZZ_CHECK(ctx.ulReplyLen <= kReplyCap);
        FUZZ_CHECK(result == 0 || ctx.ulReplyLen == 0);
        for (uint32_t i = kReplyCap; i < reply.size(); ++i) {
            FUZZ_CHECK(reply[i] == 0xA5);  // nothing written past the reply buffer
        }
    }
    return 0;
}
