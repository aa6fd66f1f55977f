// SPDX-License-Identifier: GPL-2.0
/*
 * fracclk: the misc device /dev/fracclk, whose one ioctl hands the pixel
 * clock's fractional-M value to the display driver (set_fracm, exported by
 * the vpss module, which must be loaded first).
 *
 *   FRACCLK_SET_FRACM  (fracclk.h)  argument: address of an int
 *
 * Every other command does nothing and succeeds. The value is passed on
 * unchanged; its range is the display driver's business.
 *
 * Builds on 2.6.37 (the unit) and on current kernels alike: only the misc
 * device framework, unlocked_ioctl and copy_from_user are used.
 */
#include <linux/fs.h>
#include <linux/ioctl.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/uaccess.h>

#include "fracclk.h"
#include "vpss_fracm.h"

static long fracclk_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	int fracm;

	if (cmd != FRACCLK_SET_FRACM)
		return 0;

	/* The argument is a user address: never read it directly. */
	if (copy_from_user(&fracm, (const void __user *)arg, sizeof(fracm)) != 0)
		return -EFAULT;

	set_fracm(fracm);
	return 0;
}

static const struct file_operations fracclk_fops = {
	.owner = THIS_MODULE,
	.unlocked_ioctl = fracclk_ioctl,
};

static struct miscdevice fracclk_dev = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = FRACCLK_NAME,
	.fops = &fracclk_fops,
};

static int __init fracclk_init(void)
{
	return misc_register(&fracclk_dev);
}

static void __exit fracclk_exit(void)
{
	misc_deregister(&fracclk_dev);
}

module_init(fracclk_init);
module_exit(fracclk_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Fractional-M control of the display pixel clock");
