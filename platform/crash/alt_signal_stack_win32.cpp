// On Windows a thread's reserve for its stack-overflow handler is its stack guarantee:
// the system keeps that many bytes free at the end of the stack for the exception filter
// (SetThreadStackGuarantee), so an overflowing thread still writes its dump.
#include <windows.h>

#include "platform/crash/alt_signal_stack.h"

namespace prov::crash {

AltSignalStack::AltSignalStack() noexcept {
    ULONG guarantee = 0;
    if (!SetThreadStackGuarantee(&guarantee)) {
        return;
    }
    m_previous.ss_size = guarantee;
    if (guarantee >= kBytes) {
        m_active = true;
        return;
    }
    ULONG wanted = static_cast<ULONG>(kBytes);
    m_active = SetThreadStackGuarantee(&wanted) != 0;
}

// The guarantee is a property of the thread's stack and cannot shrink again: it stays.
AltSignalStack::~AltSignalStack() = default;

}  // namespace prov::crash
