#ifndef LIBCOMMON_SHA256_H
#define LIBCOMMON_SHA256_H

#include "api.h"

LC_BEGIN_DECLS

LC_END_DECLS

#endif
