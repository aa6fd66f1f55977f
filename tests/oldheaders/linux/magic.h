/* Stands in for <linux/magic.h> of the kernel headers the unit's software may
 * be built against (Linux 2.6.37 and older): names there differ by kernel
 * release, so this one holds none: code built against it must carry every
 * file system magic number it uses itself. */
#ifndef VOU_OLDHEADERS_LINUX_MAGIC_H
#define VOU_OLDHEADERS_LINUX_MAGIC_H
#endif
