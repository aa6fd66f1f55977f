#ifndef LIBCOMMON_CAPTURE_H
#define LIBCOMMON_CAPTURE_H

#include "api.h"

LC_BEGIN_DECLS

LC_END_DECLS

#endif
