#ifndef LIBCOMMON_CRYPTO_H
#define LIBCOMMON_CRYPTO_H

#include "api.h"

LC_BEGIN_DECLS

LC_END_DECLS

#endif
