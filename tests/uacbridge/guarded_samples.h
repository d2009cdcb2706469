#ifndef TESTS_UACBRIDGE_GUARDED_SAMPLES_H
#define TESTS_UACBRIDGE_GUARDED_SAMPLES_H

#include <stddef.h>
#include <sys/mman.h>
#include <unistd.h>

/* count samples ending exactly at an inaccessible page: one sample more and
 * the process faults, whatever the build (the converter library is not
 * instrumented, so a sanitizer would not see it). */
class GuardedSamples {
public:
    explicit GuardedSamples(size_t count)
    {
        const size_t page = (size_t)sysconf(_SC_PAGESIZE);
        const size_t bytes = count * sizeof(short);
        size_ = (bytes + page - 1) / page * page + page;
        base_ = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base_ == MAP_FAILED) {
            base_ = nullptr;
            return;
        }
        char *guard = (char *)base_ + size_ - page;
        if (mprotect(guard, page, PROT_NONE) == 0)
            data_ = (short *)(guard - bytes);
    }
    ~GuardedSamples()
    {
        if (base_)
            munmap(base_, size_);
    }
    GuardedSamples(const GuardedSamples &) = delete;
    GuardedSamples &operator=(const GuardedSamples &) = delete;
    short *data() const { return data_; }

private:
    void *base_ = nullptr;
    size_t size_ = 0;
    short *data_ = nullptr;
};

#endif
