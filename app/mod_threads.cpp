#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include "app/mod.h"

/* The hub's threads as they run until the road of a block is built: each
 * names itself (for /proc), pins itself where its CPU is fixed, and loops
 * while its run bit is set, dropping what it receives. The callbacks take
 * nothing yet. */

namespace {

/* Pops with a short wait, so that a cleared bit is seen. */
template <uint8_t Bit> int drain(jrn_mod_t *hub, ysp_blockqueue_t *queue)
{
    while (hub->run_flags.load() & Bit) {
        ysp_queue_node_t *n = ysp_blockqueue_pop(queue, 100, nullptr);
        if (n)
            jrn_msg_push_node(hub->msg, jrn_msg_node_of(n));
    }
    return 0;
}

void begin(jrn_mod_t *hub, const char *name, int cpu)
{
    pthread_setname_np(pthread_self(), name);
    if (cpu >= 0)
        jrn_mod_set_cpu(hub, cpu);
}

} // namespace

int jrn_mod_rcd_entry(void *user, ysp_thread_t *)
{
    auto *hub = (jrn_mod_t *)user;
    begin(hub, "af-capture", 1);
    while (hub->run_flags.load() & JRN_MOD_RUN_CAPTURE)
        jrn_record_read(hub->record);
    return 0;
}

int jrn_mod_jform_entry(void *user, ysp_thread_t *)
{
    auto *hub = (jrn_mod_t *)user;
    begin(hub, "af-engine", 3);
    return drain<JRN_MOD_RUN_ENGINE>(hub, &hub->jform_queue);
}

int jrn_mod_usbaudio_entry(void *user, ysp_thread_t *)
{
    auto *hub = (jrn_mod_t *)user;
    begin(hub, "af-usb", 2);
    return drain<JRN_MOD_RUN_USB>(hub, &hub->usbaudio_queue);
}

int jrn_mod_lineout_entry(void *user, ysp_thread_t *)
{
    auto *hub = (jrn_mod_t *)user;
    begin(hub, "af-lineout", -1);
    return drain<JRN_MOD_RUN_LINEOUT>(hub, &hub->lineout_queue);
}

int jrn_mod_savepcm_entry(void *user, ysp_thread_t *)
{
    auto *hub = (jrn_mod_t *)user;
    begin(hub, "af-wav", 0);
    return drain<JRN_MOD_RUN_WAV>(hub, &hub->savepcm_queue);
}

int jrn_mod_uart_entry(void *user, ysp_thread_t *)
{
    auto *hub = (jrn_mod_t *)user;
    begin(hub, "af-uart-w", -1);
    return drain<JRN_MOD_RUN_UART_W>(hub, &hub->uart_queue);
}

int jrn_mod_uart_read_entry(void *user, ysp_thread_t *)
{
    auto *hub = (jrn_mod_t *)user;
    begin(hub, "af-uart-r", -1);
    while (hub->run_flags.load() & JRN_MOD_RUN_UART_R) {
        if (!hub->uart) {
            usleep(100 * 1000);
            continue;
        }
        struct pollfd p = {hub->uart->fd, POLLIN, 0};
        char buf[256];
        if (poll(&p, 1, 100) > 0 && read(hub->uart->fd, buf, sizeof buf) <= 0)
            usleep(100 * 1000);
    }
    return 0;
}

int jrn_mod_consist_entry(void *user, ysp_thread_t *)
{
    auto *hub = (jrn_mod_t *)user;
    begin(hub, "af-consist", -1);
    return drain<JRN_MOD_RUN_CONSIST>(hub, &hub->consist_queue);
}

void jrn_mod_on_vboxebf(void *, short *, int) {}

void jrn_mod_on_resample(void *, short *, int) {}

void jrn_mod_on_consist(void *, int, int, float) {}
