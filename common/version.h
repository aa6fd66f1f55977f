/* Version reporting: the main board and the 68013 USB controller.
 *
 * A version a.b.c.d is kept as four bytes d, c, b, a (a little-endian word
 * a<<24 | b<<16 | c<<8 | d), each number cut to its low 8 bits. */
#ifndef LIBCOMMON_VERSION_H
#define LIBCOMMON_VERSION_H

#include "api.h"

LC_BEGIN_DECLS

#define APP_VERSION_FILE "/opt/dvr_rdk/ti810x/etc/version"
#define VERSION_RECORD_LEN 30
#define HW_ID_MAIN_BOARD 0x02010000u
#define HW_ID_68013_IF00 0x01000000u
#define HW_ID_68013_IF01 0x01010000u

/* The 30-byte record of Update_Fill_Version / Update_Fill_68013_Version.
 * Multi-byte fields are little-endian. */
typedef struct VersionRecord {
    uint8_t ucReserved;       /* 0 */
    char acHwName[16];        /* NUL-terminated, zero-filled */
    uint8_t aucHwId[4];       /* hardware id */
    uint8_t aucFwVersion[4];  /* d, c, b, a; all 0 when unreadable */
    uint8_t aucMaxLen[4];     /* 0x000003FF */
    uint8_t ucEnd;            /* 1 */
} VersionRecord;

/* The main board's application version from its version file: 0, or -1. */
LC_API int Update_Parse_App_Version(uint8_t *pucVer);
/* The 68013 controller (USB vendor 0x0547) from the kernel's USB device
 * list: hardware id and firmware version; 0, or -1. */
LC_API int Update_Parse_68013_Version(uint32_t *pulHwId, uint8_t *pucVer);
/* "DE01" with its NUL (5 bytes); 0. */
LC_API int GetHardwareVersion(char *pcBuf);
/* "IF00" / "IF01" with its NUL for their ids, else an empty string; 0. */
LC_API int Get68013HardwareVersion(uint32_t ulHwId, char *pcBuf);
/* Fill a 30-byte VersionRecord; return 30. */
LC_API int Update_Fill_Version(uint8_t *pucRec);
LC_API int Update_Fill_68013_Version(uint8_t *pucRec);

LC_END_DECLS

#endif
