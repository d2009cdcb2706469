#ifndef YSP_CORE_PROC_H
#define YSP_CORE_PROC_H

/* Process services of the daemon: fault-signal handling, detaching from the
 * terminal and the pid file. */

/* SIGSEGV and SIGFPE end the process with status 0 (its supervisor starts a
 * fresh worker); SIGPIPE is reported and otherwise ignored. */
int pid_setup_signal();
void proc_process_sig(int sig);
void ysp_proc_dump_stack();
/* Returns in the detached grandchild only. */
void pid_daemonize();
int pid_save_file(int pid, const char *path);

#endif
