#ifndef YSP_CORE_THREAD_H
#define YSP_CORE_THREAD_H
#include <atomic>
#include <pthread.h>
#include <semaphore.h>

/* A thread record whose start returns only once the new thread runs and has
 * stored its kernel thread id. */

enum {
    YSP_THREAD_CREATED = 0,
    YSP_THREAD_RUNNING = 1,
    YSP_THREAD_FINISHED = 2,
};

typedef struct ysp_thread ysp_thread_t;
typedef int (*ysp_thread_route_f)(void *user, ysp_thread_t *thread);

struct ysp_thread {
    sem_t start_sem;
    std::atomic<int> state; /* read by other threads while this one runs */
    pthread_t handle;       /* 0 when not started or joined */
    int tid;
    ysp_thread_route_f route;
    void *user;
};

/* Replaces pthread_create for every start when set; it must run routine(arg)
 * on a new thread and store the thread's handle. */
typedef int (*ysp_thread_create_f)(pthread_t *handle, void *(*routine)(void *), void *arg);
extern ysp_thread_create_f ysp_thread_create_hook;

int ysp_thread_init(ysp_thread_t *thread, ysp_thread_route_f route, void *user);
int ysp_thread_start(ysp_thread_t *thread);
int ysp_thread_join(ysp_thread_t *thread);
void *ysp_thread_static_route(void *thread);
/* The routine handed to the creation hook; the same as the static route. */
void *ysp_thread_glb_process(void *thread);

#endif
