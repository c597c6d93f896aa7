#pragma once
// A thread's own alternate signal stack, for as long as the object lives. The fatal-signal
// handler runs on it, so a thread that overflows its stack still leaves a dump. Every
// thread the station starts makes one at its top:
//
//     void WorkerProc() {
//         prov::crash::AltSignalStack crashStack;
//         ...
//     }

#include <signal.h>

#include <cstddef>

namespace prov::crash {

class AltSignalStack final {
public:
    // Room for the signal frame, the handler and the dump writer (whose big buffers are
    // static), with a guard page below it so an overrun faults instead of corrupting.
    static constexpr std::size_t kBytes = 64 * 1024;

    // Sets a new stack unless the thread already has one of at least kBytes (then the
    // object does nothing). Never throws; Active() says whether a stack is in place.
    AltSignalStack() noexcept;
    // Puts back what the thread had before and frees the stack.
    ~AltSignalStack();
    AltSignalStack(const AltSignalStack&) = delete;
    AltSignalStack& operator=(const AltSignalStack&) = delete;

    // True when the thread has a big enough alternate stack (its own or an earlier one).
    bool Active() const { return m_active; }

private:
    void* m_mapping = nullptr;  // guard page + stack, when this object set one
    std::size_t m_mappingSize = 0;
    stack_t m_previous{};
    bool m_active = false;
};

}  // namespace prov::crash
