// A thread's alternate signal stack: set while the helper lives, put back when it goes,
// and left alone when the thread already had one.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "platform/crash/alt_signal_stack.h"

namespace {

using prov::crash::AltSignalStack;

stack_t Current() {
    stack_t s{};
    EXPECT_EQ(sigaltstack(nullptr, &s), 0);
    return s;
}

TEST(AltSignalStackTest, SetForItsLifetimeAndPutBackAfter) {
    std::thread([] {
        // A sanitizer's runtime may give new threads a signal stack of its own: start from
        // none, and give it back at the end.
        const stack_t inherited = Current();
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ASSERT_EQ(sigaltstack(&off, nullptr), 0);
        {
            AltSignalStack outer;
            ASSERT_TRUE(outer.Active());
            stack_t set = Current();
            EXPECT_EQ(set.ss_flags & SS_DISABLE, 0);
            EXPECT_EQ(set.ss_size, AltSignalStack::kBytes);
            {
                AltSignalStack inner;  // the thread has one: nothing changes
                EXPECT_TRUE(inner.Active());
                EXPECT_EQ(Current().ss_sp, set.ss_sp);
            }
            EXPECT_EQ(Current().ss_sp, set.ss_sp) << "the inner helper took the outer's stack";
            EXPECT_EQ(Current().ss_flags & SS_DISABLE, 0);
        }
        EXPECT_NE(Current().ss_flags & SS_DISABLE, 0);
        if ((inherited.ss_flags & SS_DISABLE) == 0) {
            stack_t back = inherited;
            back.ss_flags = 0;
            sigaltstack(&back, nullptr);
        }
    }).join();
}

}  // namespace
