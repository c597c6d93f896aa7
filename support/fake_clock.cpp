/*
 * Keeps three separate readings (monotonic, UTC and local) behind one mutex. SleepMs and AdvanceMs
 * move all three by the same amount, while the setters change one reading alone.
 */
#include "support/fake_clock.h"

#include <ctime>

namespace prov {
namespace {

// Adds milliseconds to a broken-down local time through timegm, which normalises day,
// month and year overflow without consulting the time zone.
LocalTime AddMs(LocalTime t, int64_t ms) {
    int64_t total = t.millisecond + ms;
    // Rounds the carry toward minus infinity so the millisecond field stays in 0..999: a total of
    // -1 gives carry -1 and millisecond 999, and a total of 2500 gives carry 2 and millisecond
    // 500.
    int64_t carrySecs = total >= 0 ? total / 1000 : -((999 - total) / 1000);
    t.millisecond = static_cast<int>(total - carrySecs * 1000);
    std::tm tm{};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    // timegm and gmtime_r both treat the fields as UTC, so a daylight-saving change in the host's
    // zone cannot shift the result.
    std::time_t secs = timegm(&tm) + static_cast<std::time_t>(carrySecs);
    gmtime_r(&secs, &tm);
    t.year = tm.tm_year + 1900;
    t.month = tm.tm_mon + 1;
    t.day = tm.tm_mday;
    t.hour = tm.tm_hour;
    t.minute = tm.tm_min;
    t.second = tm.tm_sec;
    return t;
}

}  // namespace

LocalTime FakeClock::LocalNow() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_local;
}

int64_t FakeClock::UtcNowMs() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_utcMs;
}

void FakeClock::SetUtcMs(int64_t utcMs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_utcMs = utcMs;
}

int64_t FakeClock::MonotonicMs() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_monotonicMs;
}

void FakeClock::SleepMs(uint32_t ms) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Each sleep is recorded in call order, before time moves, for Sleeps() to return.
    m_sleeps.push_back(ms);
    m_monotonicMs += ms;
    m_utcMs += ms;
    m_local = AddMs(m_local, ms);
}

void FakeClock::SetLocal(LocalTime t) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_local = t;
}

void FakeClock::AdvanceMs(int64_t ms) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_monotonicMs += ms;
    m_utcMs += ms;
    m_local = AddMs(m_local, ms);
}

std::vector<uint32_t> FakeClock::Sleeps() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sleeps;
}

void FakeClock::ClearSleeps() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sleeps.clear();
}

}  // namespace prov
