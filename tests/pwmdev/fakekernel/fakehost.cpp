/*
 * Provides the fake kernel with memory, text formatting, two lists of lines and mutexes built on
 * the C library and pthreads. Messages are formatted first and then appended to the call log or
 * the misuse list, which tests read back by index. Locking and unlocking keep a per-thread record
 * of held mutexes, which exposes double locks and foreign unlocks and answers queries by name.
 * Broken locking rules are recorded and the call returns; unsuitable mutex storage aborts the
 * process.
 */
#include "fakehost.h"
#include "fake_control.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

// Guards both lists. The record of held mutexes needs no lock because each thread has its own.
std::mutex lines_lock;
// A deque keeps earlier lines in place, so handed-out pointers stay valid until a clear.
std::deque<std::string> log_lines;
std::deque<std::string> misuse_lines;

// Mutexes the calling thread holds, with the names they were initialised under.
thread_local std::vector<std::pair<const void *, const char *>> held;

std::string vformat(const char *fmt, va_list ap)
{
    // Longer messages are cut to 511 characters and stay terminated.
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    return buf;
}

void append(std::deque<std::string> &lines, std::string line)
{
    std::lock_guard<std::mutex> guard(lines_lock);
    lines.push_back(std::move(line));
}

const char *line_at(const std::deque<std::string> &lines, size_t i)
{
    std::lock_guard<std::mutex> guard(lines_lock);
    // An index past the end gives null.
    return i < lines.size() ? lines[i].c_str() : nullptr;
}

size_t size_of(const std::deque<std::string> &lines)
{
    std::lock_guard<std::mutex> guard(lines_lock);
    return lines.size();
}

} // namespace

extern "C" {

void *fk_host_alloc(size_t size)
{
    // malloc(0) may return null, which a caller could not tell from a failed allocation.
    return std::malloc(size ? size : 1);
}

void fk_host_free(void *p)
{
    std::free(p);
}

void fk_host_fill(void *p, int byte, size_t size)
{
    if (size)
        std::memset(p, byte, size);
}

void fk_host_copy(void *to, const void *from, size_t size)
{
    if (size) // a faulting copy may pass a null user pointer with nothing to move
        std::memcpy(to, from, size);
}

int fk_host_streq(const char *a, const char *b)
{
    // Null equals nothing, not even null, so an unnamed mutex never matches a name query.
    return a && b && std::strcmp(a, b) == 0;
}

void fk_host_vformat(char *buf, size_t size, const char *fmt, va_list ap)
{
    std::vsnprintf(buf, size, fmt, ap);
}

void fk_host_format(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, size, fmt, ap);
    va_end(ap);
}

void fk_host_log(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    append(log_lines, vformat(fmt, ap));
    va_end(ap);
}

void fk_host_vlog(const char *prefix, const char *fmt, va_list ap)
{
    // Only the message is subject to the length limit; the prefix is added whole.
    append(log_lines, std::string(prefix) + ": " + vformat(fmt, ap));
}

void fk_host_misuse(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    append(misuse_lines, vformat(fmt, ap));
    va_end(ap);
}

void fk_host_clear(void)
{
    // Empties both lists under one lock, whereas fk_log_clear keeps the misuse lines. Pointers
    // handed out earlier become invalid.
    std::lock_guard<std::mutex> guard(lines_lock);
    log_lines.clear();
    misuse_lines.clear();
}

void fk_host_mutex_init(void *storage, size_t size)
{
    // The storage comes from the caller, so its size and alignment are checked before pthread
    // writes into it.
    if (size < sizeof(pthread_mutex_t) || reinterpret_cast<uintptr_t>(storage) % alignof(pthread_mutex_t)) {
        std::fprintf(stderr, "fake mutex storage cannot hold a pthread mutex\n");
        std::abort();
    }
    pthread_mutex_init(static_cast<pthread_mutex_t *>(storage), nullptr);
}

void fk_host_mutex_lock(void *storage, const char *name)
{
    // Mutexes are told apart by address. Locking again could block the thread forever, so the call
    // is reported and skipped; the mutex stays held once, and a second unlock is reported too.
    for (const auto &h : held)
        if (h.first == storage) {
            fk_host_misuse("mutex %s locked twice by one thread", name ? name : "(unnamed)");
            return;
        }
    pthread_mutex_lock(static_cast<pthread_mutex_t *>(storage));
    // The name is kept as a pointer and must stay valid while the mutex is held.
    held.emplace_back(storage, name);
}

void fk_host_mutex_unlock(void *storage, const char *name)
{
    // Searching by address allows mutexes to be released in a different order from locking.
    auto it = std::find_if(held.begin(), held.end(),
                           [storage](const std::pair<const void *, const char *> &h) { return h.first == storage; });
    if (it == held.end()) {
        fk_host_misuse("mutex %s unlocked by a thread not holding it", name ? name : "(unnamed)");
        return;
    }
    held.erase(it);
    pthread_mutex_unlock(static_cast<pthread_mutex_t *>(storage));
}

int fk_host_holds(const char *name)
{
    // Any held mutex with this name is enough; its address does not matter.
    for (const auto &h : held)
        if (fk_host_streq(h.second, name))
            return 1;
    return 0;
}

int fk_host_release_held(void)
{
    // A result above 0 means that the thread still held locks, which are now free for other
    // threads.
    int n = static_cast<int>(held.size());
    for (const auto &h : held)
        pthread_mutex_unlock(static_cast<pthread_mutex_t *>(const_cast<void *>(h.first)));
    held.clear();
    return n;
}

void fk_host_yield(void)
{
    sched_yield();
}

size_t fk_log_size(void)
{
    return size_of(log_lines);
}

const char *fk_log_line(size_t i)
{
    return line_at(log_lines, i);
}

void fk_log_clear(void)
{
    std::lock_guard<std::mutex> guard(lines_lock);
    log_lines.clear();
}

size_t fk_misuse_size(void)
{
    return size_of(misuse_lines);
}

const char *fk_misuse_line(size_t i)
{
    return line_at(misuse_lines, i);
}

} // extern "C"
