#ifndef APP_DAEMON_H
#define APP_DAEMON_H

/* The process around the hub: the worker that builds and runs it, and the
 * supervisor that keeps one worker alive. */

/* Denormal results become zero from here on, in this thread and in every
 * thread and process it starts. */
void jrn_set_flush_to_zero(void);

/* Loads the configuration, builds and starts the hub, then idles for good.
 * Returns 0 only when start-up failed. */
int jformssl_run(const char *cfg_path);

/* Detaches, writes the pid file and replaces the worker whenever it ends.
 * Never returns. */
void jrn_daemon_fixbeam_run_daemon(const char *cfg_path);

#endif
