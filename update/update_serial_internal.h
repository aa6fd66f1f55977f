// Internal to the serial channel: how it tells a hung-up port (the gadget
// unbound from its controller by a cable pull) and one step of its polling
// thread, for tests to drive on a pty of their own.
#ifndef UPDATE_UPDATE_SERIAL_INTERNAL_H
#define UPDATE_UPDATE_SERIAL_INTERNAL_H

#include <sys/types.h>

#include "libcommon.h"

namespace update_detail {

// A hung-up tty: poll gives POLLHUP or POLLERR, a read that poll called
// readable returns 0, a write fails with EIO.
bool PollSaysHungUp(short revents);
bool ReadSaysHungUp(int result);
bool WriteSaysHungUp(int result, int err);

// The port the channel opens; null restores /dev/ttyGS0. Before
// Update_Serial_Init.
void SetSerialPortPath(const char *pcPath);

// One step of the polling thread: an engine poll on a sound port; on a
// hung-up one a quiet probe and, once the port opens again, its reopening
// (Serial_reset, whose line is the one the service prints for a pull).
// Returns the pause before the next step: 10 ms, 500 ms while the port
// cannot be had.
useconds_t Update_Serial_Step(void);

// Closes the port and unbinds the channel (the service never does).
void Update_Serial_Release(void);
// The channel's handle (null before Update_Serial_Init).
SerialHandle *Update_Serial_Port(void);

}  // namespace update_detail

#endif
