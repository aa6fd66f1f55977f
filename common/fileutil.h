/* File, shell and byte utilities, the MFI flag and the debug log. */
#ifndef LIBCOMMON_FILEUTIL_H
#define LIBCOMMON_FILEUTIL_H

#include "api.h"

LC_BEGIN_DECLS

#define MFI_FLAG_FILE "/var/dis.tmp"
#define DEBUG_LOG_FILE "/opt/tmp/debuglog.txt"
#define DEBUG_LOG_EXPORT_DIR "/mnt/usb/"

/* The byte with its nibbles swapped. */
LC_API uint8_t ExchgINT8UHLBit(uint8_t ucByte);
/* Prints each byte as "%02x " and then a newline. */
LC_API void PrintHex(const uint8_t *pucBuf, uint32_t ulLen);
/* In-place case conversion by the C library's mapping. */
LC_API void Str_To_Lower(char *pcStr);
LC_API void Str_To_Upper(char *pcStr);

/* Size in bytes, or -1 when the path cannot be examined or the size does
 * not fit the signed 32-bit result (above 2 GiB - 1). */
LC_API int GetFileSize(const char *pcPath);
/* 1 when the path can be examined (file, directory, anything), else 0. */
LC_API int IfFileExist(const char *pcPath);
/* Pointer just past the last '/' of pcPath (the whole string without one). */
LC_API char *GetBaseName(const char *pcPath);
/* Exactly ulLen bytes from the start of the file: 0, or -1 (also for 0). */
LC_API int ReadFile(const char *pcPath, uint8_t *pucBuf, uint32_t ulLen);
/* Writes ulLen bytes as the file's whole content: 0, or -1 (also for a
 * length of 0, the file then created or emptied). The caller needs the right
 * to write the file itself, as for a shell's ">".
 * An existing regular file with one link, whose owner and mode the caller
 * can keep, and a new file, are written to a new file beside them,
 * ".<name>.wf-" and 12 random letters and digits, then renamed over the
 * name: a failed write leaves the old content, and a descriptor opened on
 * the old file keeps reading the old content. The new file is made with no
 * access for other users (0600, or the final mode where that is stricter)
 * and has its final owner and mode before its first byte, so no one else
 * holds a descriptor of it that reads the new content too soon; a name
 * someone else took (a symbolic link, never followed) is passed over, and
 * when no name is free the file is written in place. Such a file left by a
 * crash or power cut is removed by the next write of the same name. The folder is opened once and the new file
 * made and renamed in it, and only while the folder's entry of that name is
 * still the file the write opened: a link or folder on the path swapped
 * meanwhile leads the write nowhere else, and the file it opened is then
 * written in place. A new file whose name was taken meanwhile is written
 * in place as well.
 * Anything else (another link, another user's file, a device, a pipe, a
 * kernel attribute, a folder the caller may not read), and a file with no
 * room beside it for a second copy, is written in place. A regular file
 * grows first: the bytes beyond its old length are written before any old
 * byte is overwritten, and a write that cannot grow it (no room, a size
 * limit) cuts it back to its old length and returns -1 with the old content
 * whole. Still at risk when written in place: an overwrite of old bytes that
 * the file system cannot place (a compressing or log-structured flash file
 * system such as JFFS2 or UBIFS needs new room for it) leaves the file part
 * new, part old; a write to a device or pipe is gone once sent; a kernel
 * attribute is cut to length 0 before it is written.
 * WriteFile syncs the new file before the rename, then runs "sync" whatever
 * the outcome. */
LC_API int WriteFile(const char *pcPath, const uint8_t *pucData, uint32_t ulLen);
LC_API int WriteFile_No_Sync(const char *pcPath, const uint8_t *pucData, uint32_t ulLen);

/* Resets the 68013 USB controller through GPIO 60: the shell status of the
 * last command (non-zero on failure). */
LC_API int Reset_68013(void);
/* The MFI flag is the presence of "/var/dis.tmp". Set: 0/-1 when nothing had
 * to change (file present / absent), else the shell status of the change. */
LC_API int MFI_Ctrl_Set(int slState);
LC_API int MFI_Ctrl_Get(void);

/* Appends "[%10ld.%-6ld]\t<message>\n" to "/opt/tmp/debuglog.txt" in one
 * write; the message is data only. */
LC_API void Debug_PrintLog(const char *pcMsg);
/* Moves the debug log to "/mnt/usb/". */
LC_API void Debug_ExportLog(void);

LC_END_DECLS

#endif
