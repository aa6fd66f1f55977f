// The sysfs writer of outmode.
#ifndef VOU_TOOLS_SYSFS_WRITE_H
#define VOU_TOOLS_SYSFS_WRITE_H

// Writes a value string to a sysfs attribute. slCount is the number of
// arguments after it: 2 (path, value), 3 (path format, one int, value) or 4
// (path format, two ints, value); any other count does nothing. The value is
// written with its terminating NUL. Always returns 0; failures are printed.
int sysfs_write(int slCount, const char *pcPathFormat, ...);

#endif
