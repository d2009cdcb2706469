#include "ysp/core/thread.h"

#include "ysp/core/debug.h"

#include <errno.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

ysp_thread_create_f ysp_thread_create_hook = nullptr;

int ysp_thread_init(ysp_thread_t *thread, ysp_thread_route_f route, void *user)
{
    if (sem_init(&thread->start_sem, 0, 0) != 0)
        return -1;
    thread->state.store(YSP_THREAD_CREATED);
    thread->handle = 0;
    thread->tid = 0;
    thread->route = route;
    thread->user = user;
    return 0;
}

void *ysp_thread_static_route(void *arg)
{
    auto *thread = (ysp_thread_t *)arg;
    thread->tid = (int)syscall(SYS_gettid);
    thread->state.store(YSP_THREAD_RUNNING);
    /* After a successful post the starter may return and the record's owner
     * may read it; the fields it needs are already written. */
    if (sem_post(&thread->start_sem) == 0 && thread->route)
        thread->route(thread->user, thread);
    thread->state.store(YSP_THREAD_FINISHED);
    return nullptr;
}

void *ysp_thread_glb_process(void *thread)
{
    return ysp_thread_static_route(thread);
}

int ysp_thread_start(ysp_thread_t *thread)
{
    int ret;
    if (ysp_thread_create_hook)
        ret = ysp_thread_create_hook(&thread->handle, ysp_thread_glb_process, thread);
    else
        ret = pthread_create(&thread->handle, nullptr, ysp_thread_static_route, thread);
    if (ret != 0) {
        thread->handle = 0;
        errno = ret;
        perror("ysp_thread_start");
        ysp_debug("create thread failed.\n");
        return ret;
    }
    /* A signal caught by this thread while it waits is no reason to give up
     * on a thread that is already being created. */
    while ((ret = sem_wait(&thread->start_sem)) != 0 && errno == EINTR) {
    }
    if (ret != 0) {
        int err = errno;
        perror("ysp_thread_start");
        ysp_debug("get semaphore failed.\n");
        return err;
    }
    return 0;
}

int ysp_thread_join(ysp_thread_t *thread)
{
    if (!thread->handle)
        return 0;
    int ret = pthread_join(thread->handle, nullptr);
    thread->handle = 0;
    return ret;
}
