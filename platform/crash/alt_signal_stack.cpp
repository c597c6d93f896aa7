#include "platform/crash/alt_signal_stack.h"

#include <sys/mman.h>
#include <unistd.h>

namespace prov::crash {

AltSignalStack::AltSignalStack() noexcept {
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 &&
        current.ss_size >= kBytes) {
        m_active = true;  // an earlier owner's stack; it stays theirs
        return;
    }
    long page = sysconf(_SC_PAGESIZE);
    std::size_t guard = page > 0 ? static_cast<std::size_t>(page) : 4096;
    std::size_t size = guard + kBytes;
    void* mapping =
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) {
        return;
    }
    mprotect(mapping, guard, PROT_NONE);  // the stack grows down onto the guard
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(mapping) + guard;
    stack.ss_size = kBytes;
    if (sigaltstack(&stack, &m_previous) != 0) {
        munmap(mapping, size);
        return;
    }
    m_mapping = mapping;
    m_mappingSize = size;
    m_active = true;
}

AltSignalStack::~AltSignalStack() {
    if (m_mapping == nullptr) {
        return;
    }
    stack_t restore = m_previous;
    if ((restore.ss_flags & SS_DISABLE) != 0 || restore.ss_size == 0) {
        restore = stack_t{};
        restore.ss_flags = SS_DISABLE;
    } else {
        restore.ss_flags = 0;
    }
    // Fails only while a handler runs on this stack; then it must stay mapped.
    if (sigaltstack(&restore, nullptr) == 0) {
        munmap(m_mapping, m_mappingSize);
    }
}

}  // namespace prov::crash
