#ifndef LIBCOMMON_FRAMING_H
#define LIBCOMMON_FRAMING_H

#include "api.h"

LC_BEGIN_DECLS

LC_END_DECLS

#endif
