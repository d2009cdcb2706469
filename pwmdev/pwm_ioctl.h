/* ioctl commands of /dev/pwm_ctrl, shared by the pwmdev module and user programs. */
#ifndef PWM_IOCTL_H
#define PWM_IOCTL_H

#include <linux/ioctl.h>
#include <linux/types.h>

/* Both values in nanoseconds; negative ones are refused. */
struct pwm_ioctl_config {
	__s32 duty_ns;
	__s32 period_ns;
};

struct pwm_ioctl_state {
	__u32 duty_ns;
	__u32 period_ns;
	__u32 enabled;  /* 0 or 1 */
	__u32 inversed; /* 1 when the polarity is inversed, else 0 */
};

#define PWM_IOCTL_SET_CONFIG   _IOW('P', 1, struct pwm_ioctl_config)
#define PWM_IOCTL_ENABLE       _IO('P', 2)
#define PWM_IOCTL_DISABLE      _IO('P', 3)
/* Argument: __s32, 0 for normal polarity, any other value for inversed.
 * Refused with EBUSY while the output is enabled. */
#define PWM_IOCTL_SET_POLARITY _IOW('P', 4, __s32)
#define PWM_IOCTL_GET_STATE    _IOR('P', 5, struct pwm_ioctl_state)

#endif
