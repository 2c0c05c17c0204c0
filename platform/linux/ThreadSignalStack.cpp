// The per-thread alternate signal stack behind prepareThreadForCrashReports().
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

#include "platform/CrashReporter.h"

namespace nuv {
namespace {

// The calling thread's own alternate stack, with an inaccessible guard page
// below it; taken down when the thread ends.
struct ThreadSignalStack {
    void* mapping = nullptr;
    std::size_t mappingSize = 0;
    void* stack = nullptr;

    ~ThreadSignalStack() {
        if (!mapping) return;
        stack_t current {};
        if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == stack) {
            if (current.ss_flags & SS_ONSTACK) return;  // a handler runs on it: leave it
            stack_t off {};
            off.ss_flags = SS_DISABLE;
            if (::sigaltstack(&off, nullptr) != 0) return;
        }
        ::munmap(mapping, mappingSize);
    }
};

thread_local ThreadSignalStack threadStack;

}  // namespace

bool prepareThreadForCrashReports() {
    if (threadStack.mapping) return true;
    stack_t current {};
    if (::sigaltstack(nullptr, &current) != 0) return false;
    // One set up by someone else (a sanitizer's runtime, a library) serves as well.
    if (!(current.ss_flags & SS_DISABLE)) return true;

    const long page = ::sysconf(_SC_PAGESIZE);
    const std::size_t pageSize = page > 0 ? static_cast<std::size_t>(page) : 4096;
    std::size_t size = std::max<std::size_t>(static_cast<std::size_t>(SIGSTKSZ), 64 * 1024);
    size = (size + pageSize - 1) / pageSize * pageSize;
    void* mapping = ::mmap(nullptr, size + pageSize, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) return false;
    // Stacks grow down: the guard page lies below the lowest address.
    if (::mprotect(mapping, pageSize, PROT_NONE) != 0) {
        ::munmap(mapping, size + pageSize);
        return false;
    }
    stack_t stack {};
    stack.ss_sp = static_cast<char*>(mapping) + pageSize;
    stack.ss_size = size;
    stack.ss_flags = 0;
    if (::sigaltstack(&stack, nullptr) != 0) {
        ::munmap(mapping, size + pageSize);
        return false;
    }
    threadStack.mapping = mapping;
    threadStack.mappingSize = size + pageSize;
    threadStack.stack = stack.ss_sp;
    return true;
}

}  // namespace nuv
