#ifndef UACBRIDGE_UAC_INTERNAL_H
#define UACBRIDGE_UAC_INTERNAL_H

/* Not exported. */
namespace uacbridge {

/* Root of the kernel's sound-card files; tests point it at a fixture folder. */
extern const char *proc_root;

/* Messages of the library go to standard output at once. */
__attribute__((format(printf, 1, 2))) void say(const char *fmt, ...);

} // namespace uacbridge

#endif
