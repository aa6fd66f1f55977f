// Internal to the update service: where the install reads and writes, and
// how it runs commands, gathered in one place so that tests can point it at
// a scratch directory and record the commands instead of running them.
#ifndef UPDATE_UPDATE_COMMON_INTERNAL_H
#define UPDATE_UPDATE_COMMON_INTERNAL_H

#include <string>

#include "update_common.h"

namespace update_detail {

struct Environment {
    std::string archivePath = "/mnt/userdata/tmp/usbupdate.tar.gz";
    std::string unpackDir = "/tmp/";
    std::string imagePath = "/tmp/uImage_DM810X_TI_EVM";
    std::string mtdPath = "/dev/mtd2";
    std::string finishScript = "/tmp/upgradefinish";
    std::string flagPath = "/mnt/userdata/tmp/updateflag.tmp";
    int (*runShell)(const char *command) = nullptr;  // null: system()
    int (*nandWrite)(const char *file, const char *mtd, int flags) = my_nand_write_from_file;
    int (*nandVerify)(const char *file, const char *mtd, int flags) = my_nand_verify_from_file;
};

// The service's environment; tests replace it before Update_Common_Init.
Environment &Env();

// The transfer record, for tests to read.
const UpdateFileAttr &Transfer();

}  // namespace update_detail

#endif
