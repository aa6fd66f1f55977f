// SPDX-License-Identifier: GPL-2.0
/*
 * Test stand-in for the display driver: a module named "vpss" that exports
 * set_fracm and records its calls, readable from user space as
 *   /sys/module/vpss/parameters/fracm_calls  (number of calls)
 *   /sys/module/vpss/parameters/fracm_last   (value of the last call)
 * Used only by the real-kernel tests of fracclk.
 */
#include <linux/moduleparam.h>
#include <linux/module.h>
#include <linux/spinlock.h>

#include "../vpss_fracm.h"

static DEFINE_SPINLOCK(fracm_lock);
static int fracm_calls;
static int fracm_last;
module_param(fracm_calls, int, 0444);
module_param(fracm_last, int, 0444);

int set_fracm(int fracm)
{
	spin_lock(&fracm_lock);
	fracm_calls++;
	fracm_last = fracm;
	spin_unlock(&fracm_lock);
	return 0;
}
EXPORT_SYMBOL(set_fracm);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Test stand-in for the display driver's set_fracm");
