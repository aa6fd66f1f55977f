// Internal to libcommon: the termios arithmetic of the serial port, apart from
// the device so it can be checked on any struct (a pty forces 8 bits and no
// parity whatever it is told).
#ifndef LIBCOMMON_SERIAL_INTERNAL_H
#define LIBCOMMON_SERIAL_INTERNAL_H

#include <termios.h>

namespace lc_detail {

// Applies speed, character format and raw mode to `tio` (see serial.h).
void ApplySettings(struct termios &tio, int baud, int dataBits, int stopBits, int parity);

}  // namespace lc_detail

#endif
