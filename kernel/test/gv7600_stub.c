// SPDX-License-Identifier: GPL-2.0
/*
 * Test stand-in for the GV7600 serializer's driver: a misc device
 * /dev/gv7600 with the driver's two register requests over a bank of 16-bit
 * registers held in memory, so that sdireg meets a real kernel's ioctl path.
 * The request numbers and the record layout are written here on their own
 * (not taken from sdireg), so that a change on either side shows.
 *   register N starts as 0xA000 | N;  addresses >= 0x400: -EINVAL.
 * Used only by the real-kernel tests.
 */
#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/uaccess.h>

#define GV7600_REGS 0x400

struct gv7600_reg {
	u16 addr;
	u16 value;
};

#define GV7600_READ _IOR('G', 0, struct gv7600_reg)
#define GV7600_WRITE _IOW('G', 1, struct gv7600_reg)

static DEFINE_MUTEX(regs_lock);
static u16 regs[GV7600_REGS];

static long gv7600_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct gv7600_reg reg;
	void __user *user = (void __user *)arg;

	if (cmd != GV7600_READ && cmd != GV7600_WRITE)
		return -ENOTTY;
	if (copy_from_user(&reg, user, sizeof(reg)))
		return -EFAULT;
	if (reg.addr >= GV7600_REGS)
		return -EINVAL;
	mutex_lock(&regs_lock);
	if (cmd == GV7600_WRITE)
		regs[reg.addr] = reg.value;
	else
		reg.value = regs[reg.addr];
	mutex_unlock(&regs_lock);
	if (cmd == GV7600_READ && copy_to_user(user, &reg, sizeof(reg)))
		return -EFAULT;
	return 0;
}

static const struct file_operations gv7600_fops = {
	.owner = THIS_MODULE,
	.unlocked_ioctl = gv7600_ioctl,
};

static struct miscdevice gv7600_dev = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "gv7600",
	.fops = &gv7600_fops,
};

static int __init gv7600_init(void)
{
	int i;

	for (i = 0; i < GV7600_REGS; i++)
		regs[i] = 0xA000 | i;
	return misc_register(&gv7600_dev);
}

static void __exit gv7600_exit(void)
{
	misc_deregister(&gv7600_dev);
}

module_init(gv7600_init);
module_exit(gv7600_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Test stand-in for the GV7600 serializer's register access");
