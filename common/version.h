#ifndef LIBCOMMON_VERSION_H
#define LIBCOMMON_VERSION_H

#include "api.h"

LC_BEGIN_DECLS

LC_END_DECLS

#endif
