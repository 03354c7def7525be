/*
 * Replaces the allocator's entry points and the mutex lock functions with versions that count and
 * then forward to the real ones. The flags and counters are thread-local, so work on other threads
 * does not show up in a probe's numbers. RealtimeProbe switches the counting on and off, while
 * FailingLocks makes the lock functions return an error without touching the mutex. Under the
 * address sanitizer an allocation hook does the counting instead of replaced entry points.
 */
#include "host/realtime_probe.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>

namespace {

// Constant initialisation matters here: malloc itself reads these variables, so their first use on
// a thread must not need any set-up code.
constinit thread_local bool armed = false;
constinit thread_local std::uint64_t allocations = 0;
constinit thread_local std::uint64_t locks = 0;
constinit thread_local bool failing_locks = false;

void note_allocation() {
  if (armed) ++allocations;
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer owns the allocator; it calls a hook for every allocation.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*,
                                                                  std::size_t),
                                                         void (*)(const volatile void*));
namespace {
void on_malloc(const volatile void*, std::size_t) { note_allocation(); }
void on_free(const volatile void*) {}
// Exists for its initialiser, which installs the hooks while the program's statics are set up.
[[maybe_unused]] const int hooks_installed =
    __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
}  // namespace
#else
// The C library's own allocator behind our counting entry points.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t size) {
  note_allocation();
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  note_allocation();
  return __libc_calloc(count, size);
}
void* realloc(void* old, std::size_t size) {
  note_allocation();
  return __libc_realloc(old, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
  note_allocation();
  return __libc_memalign(alignment, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
  note_allocation();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  note_allocation();
  void* p = __libc_memalign(alignment, size);
  // The error is the return value, and the caller's pointer stays untouched.
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}
// Frees are not counted, but they must reach the same allocator as the replaced functions above.
void free(void* p) { __libc_free(p); }
}
#endif

namespace {

using LockFunction = int (*)(pthread_mutex_t*);

// The next definition after ours (the C library's, or the sanitizer's wrapper of it).
LockFunction next_definition(const char* name) {
  static_assert(sizeof(void*) == sizeof(LockFunction));
  void* found = dlsym(RTLD_NEXT, name);
  if (found == nullptr) std::abort();
  return reinterpret_cast<LockFunction>(found);
}

std::atomic<LockFunction> real_lock{nullptr};
std::atomic<LockFunction> real_trylock{nullptr};

int forward(std::atomic<LockFunction>& real, const char* name, pthread_mutex_t* mutex) {
  // Counted before the failure check, so a lock that FailingLocks refuses still appears in the
  // counts.
  if (armed) ++locks;
  if (failing_locks) return 22;  // EINVAL
  LockFunction f = real.load(std::memory_order_acquire);
  // Looked up at first use. Two threads may both get here, but they find the same address, so the
  // second store changes nothing.
  if (f == nullptr) {
    f = next_definition(name);
    real.store(f, std::memory_order_release);
  }
  return f(mutex);
}

}  // namespace

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
  return forward(real_lock, "pthread_mutex_lock", mutex);
}
extern "C" int pthread_mutex_trylock(pthread_mutex_t* mutex) {
  return forward(real_trylock, "pthread_mutex_trylock", mutex);
}

namespace quellora_hal::test {

// Use one probe at a time on a thread: a nested one would reset the outer counts and stop the
// counting when it ends.
RealtimeProbe::RealtimeProbe() {
  allocations = 0;
  locks = 0;
  armed = true;
}

RealtimeProbe::~RealtimeProbe() { armed = false; }

RealtimeCounts RealtimeProbe::counts() const { return {allocations, locks}; }

FailingLocks::FailingLocks() { failing_locks = true; }
FailingLocks::~FailingLocks() { failing_locks = false; }

}  // namespace quellora_hal::test
