/* Export and linkage macros shared by every public header of libcommon. */
#ifndef LIBCOMMON_API_H
#define LIBCOMMON_API_H

#include <stddef.h>
#include <stdint.h>

/* Every public function and table is declared with LC_API: the library is
 * built with hidden visibility, so only these names leave libcommon.so. */
#define LC_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define LC_BEGIN_DECLS extern "C" {
#define LC_END_DECLS }
#else
#define LC_BEGIN_DECLS
#define LC_END_DECLS
#endif

#endif
