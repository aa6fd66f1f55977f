/* libcommon: the board's common library. One include for every facility. */
#ifndef LIBCOMMON_H
#define LIBCOMMON_H

#include "frame.h"
#include "capture.h"
#include "framing.h"
#include "serial.h"
#include "watchdog.h"
#include "proc.h"
#include "fileutil.h"
#include "version.h"
#include "crypto.h"
#include "sha256.h"

#endif
