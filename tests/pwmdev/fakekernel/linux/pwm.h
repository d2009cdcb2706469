/* Fake kernel: PWM consumer interface. */
#ifndef FK_LINUX_PWM_H
#define FK_LINUX_PWM_H

#include <linux/device.h>
#include <linux/types.h>
#include <linux/version.h>

enum pwm_polarity {
	PWM_POLARITY_NORMAL,
	PWM_POLARITY_INVERSED,
};

struct pwm_state {
#if LINUX_VERSION_CODE < KERNEL_VERSION(5, 9, 0)
	unsigned int period;
	unsigned int duty_cycle;
#else
	u64 period;
	u64 duty_cycle;
#endif
	enum pwm_polarity polarity;
	bool enabled;
};

struct pwm_device {
	struct pwm_state state;
	int fk_index;
};

/* Released when the consumer device is unbound. */
struct pwm_device *devm_pwm_get(struct device *dev, const char *con_id);

void pwm_get_state(const struct pwm_device *pwm, struct pwm_state *state);

/* The core refuses a zero period and a duty longer than the period. */
#if LINUX_VERSION_CODE < KERNEL_VERSION(6, 8, 0)
int pwm_apply_state(struct pwm_device *pwm, const struct pwm_state *state);
#else
int pwm_apply_might_sleep(struct pwm_device *pwm, const struct pwm_state *state);
#endif

#endif
