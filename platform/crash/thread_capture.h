#pragma once
// Stops the other threads of the process where they are and hands their register state to
// the dump writer, from inside a fatal-signal handler.
//
// Each other thread is sent a capture signal (tgkill); its handler publishes the signal's
// ucontext and waits, so its registers and stack stay as they were while the dump is
// written. A thread that does not answer within the time limit (it blocks the signal, or
// is stopped) is left out. Everything here is async-signal-safe.
//
// Why not a helper process that attaches to the crashed one with ptrace: that needs the
// right to trace (Yama, seccomp in containers, a non-dumpable process can each forbid it),
// a fork from a crashed process and care to detach; a signal needs none of it, and the
// writer already runs inside the crashed process.

#include <cstddef>

#include "platform/crash/minidump.h"

namespace prov::crash {

// Installs the capture signal's handler (once; later calls do nothing). Returns false when
// it could not be installed; captures then find no thread.
bool InstallThreadCapture();

// Stops every thread of the process but the caller and fills `out` with the ones that
// answered within `timeoutMs` (at most `capacity`); returns their number. Until
// ReleaseCapturedThreads the stopped threads stay in their handlers, and the contexts in
// `out` stay valid. One capture at a time.
std::size_t CaptureOtherThreads(OtherThread* out, std::size_t capacity, int timeoutMs);

// Lets the stopped threads go on.
void ReleaseCapturedThreads();

}  // namespace prov::crash
