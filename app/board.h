#ifndef APP_BOARD_H
#define APP_BOARD_H
#include <stdio.h>

/* The board as the daemon sees it: the fixed files it opens or names in
 * shell commands, the command texts themselves, and the one way shell
 * commands are run.
 *
 * A build with YSP_BOARD_ROOT_ENV (every test build) puts every path of the
 * table under the directory YSP_BOARD_ROOT names at the first call, when that
 * is an absolute directory named with letters, digits and "/._+-" only (its
 * paths go into shell command lines); the device build never reads the
 * variable and uses the paths as they stand. Nothing else is rewritten:
 * configured paths and grep patterns stay as given, and tools are found on
 * the fixed PATH of jrn_board_shell_path. */

typedef enum {
    JRN_BOARD_PID_FILE,     /* /mnt/UDISK/norvale/pid.log */
    JRN_BOARD_DROP_CACHES,  /* /proc/sys/vm/drop_caches */
    JRN_BOARD_SOUND_CARDS,  /* /proc/asound/cards */
    JRN_BOARD_MIC_GAIN_REG, /* /sys/class/dmic/dmic_reg_debug */
    JRN_BOARD_GADGET,       /* /sys/kernel/config/usb_gadget/g1 */
    JRN_BOARD_UDC_DIR,      /* /sys/class/udc/ */
    JRN_BOARD_UPGRADE_TOOL, /* .../tavrin/brisk_uartup */
    JRN_BOARD_UPGRADE_CFG,  /* .../tavrin/res/uart.cfg */
    JRN_BOARD_FW_VERSION,   /* /sys/class/mrv_version/mrv_os_version */
    JRN_BOARD_ALGO_VERSION, /* .../tavrin/version.txt */
    JRN_BOARD_PATH_COUNT
} jrn_board_path_id_t;

/* Longest root taken; a longer one is refused like a relative one. */
#define JRN_BOARD_ROOT_MAX 1024
/* Room enough for every command text of this header with any root taken. */
#define JRN_BOARD_CMD_MAX 4096
/* The USB service-mode set-up runs this many commands, in order. */
#define JRN_BOARD_GADGET_CMDS 10

/* The root in force ("" on the device), fixed at the first call. */
const char *jrn_board_root(void);

/* The PATH of every shell command: /usr/sbin:/usr/bin:/sbin:/bin, under a
 * root its four directories under the root first. */
const char *jrn_board_shell_path(void);

/* Root + the literal path; lives as long as the process. Null for an id
 * outside the table. */
const char *jrn_board_path(jrn_board_path_id_t id);

/* Command texts, written to buf (size bytes with the NUL). 0, or -1 when
 * an argument is out of range or the text does not fit (buf then holds ""). */

/* "echo 1,0x<reg>,0x<g><g><g><g> > <mic gain register>": g is gain as "%2x"
 * cut to three characters; reg is 0x30 or 0x34. */
int jrn_board_cmd_mic_gain(char *buf, int size, int reg, int gain);
/* "amixer cset numid=<numid> <gain>" (numid 4 or 5). */
int jrn_board_cmd_cb_gain(char *buf, int size, int numid, int gain);
/* "echo 2 > <drop_caches>". */
int jrn_board_cmd_drop_caches(char *buf, int size);
/* "df | grep /dev/by-name/UDISK | awk '{print $4}'": free KiB of the data partition. */
int jrn_board_cmd_free_space(char *buf, int size);
/* Step 0 .. JRN_BOARD_GADGET_CMDS-1 of the USB service-mode set-up. */
int jrn_board_cmd_gadget(char *buf, int size, int step);
/* "<upgrade tool> -c <upgrade configuration>". */
int jrn_board_cmd_upgrade(char *buf, int size);

/* The shell hook: every command of the application goes through these.
 * Unless a test installed its own, they behave as system(3), popen(3) ("r"
 * or "w") and pclose(3), except that the command runs with the PATH above
 * and inherits no descriptor but 0 to 2. */
int jrn_board_system(const char *cmd);
FILE *jrn_board_popen(const char *cmd, const char *mode);
int jrn_board_pclose(FILE *f);

typedef struct {
    int (*system)(void *user, const char *cmd);
    FILE *(*popen)(void *user, const char *cmd, const char *mode);
    int (*pclose)(void *user, FILE *f);
    void *user;
} jrn_board_shell_t;

/* Installs a shell (copied); null restores the real one. Not meant to race
 * with commands in flight: tests install it before starting threads. */
void jrn_board_set_shell(const jrn_board_shell_t *shell);

#endif
