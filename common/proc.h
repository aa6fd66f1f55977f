#ifndef LIBCOMMON_PROC_H
#define LIBCOMMON_PROC_H

#include "api.h"

LC_BEGIN_DECLS

LC_END_DECLS

#endif
