/* SPDX-License-Identifier: GPL-2.0 WITH Linux-syscall-note */
/*
 * User-space interface of the fracclk module: the ioctl of /dev/fracclk.
 * Shared by the module and its user-space callers (outmode), so it uses
 * nothing but <linux/ioctl.h>.
 *
 *   FRACCLK_SET_FRACM  argument: address of an int, the pixel clock's
 *                      fractional-M value, handed to the display driver
 *                      unchanged
 */
#ifndef _UAPI_FRACCLK_H
#define _UAPI_FRACCLK_H

#include <linux/ioctl.h>

#define FRACCLK_NAME		"fracclk"
#define FRACCLK_DEVICE		"/dev/" FRACCLK_NAME
#define FRACCLK_IOC_MAGIC	'V'

#define FRACCLK_SET_FRACM	_IOW(FRACCLK_IOC_MAGIC, 0, int)

#endif /* _UAPI_FRACCLK_H */
