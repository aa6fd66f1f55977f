/* Board set-up at the start of the update service.
 *
 * The service needs nothing set up by it: the USB gadget (serial and network
 * functions) is brought up by the unit's start scripts before the service
 * runs, the watchdog is opened by the library's feeder, and the NAND writer
 * opens the MTD device itself. hw_init is kept as the place for such work
 * and returns 0.
 */
#include "board.h"

extern "C" int hw_init(void)
{
    return 0;
}
