/*
 * Every line passed to WriteLine is appended to one vector under one mutex. Tests read the lines
 * back with Lines or Contains and reset them with Clear, even while other threads are still
 * writing.
 */
#pragma once
// Test double: a cmLog that keeps every record's text in memory instead of writing
// files. Thread-safe.

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "support/log.h"

namespace prov {

class RecordingLog final : public cmLog {
public:
    RecordingLog() : cmLog(nullptr) {}
    int WriteLine(const std::string& text) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(text);
        return 1;
    }
    bool IsEnabled() const override { return true; }
    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Returns a copy, so the caller can go through the lines after the lock is released.
        return m_lines;
    }
    bool Contains(const std::string& text) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::find(m_lines.begin(), m_lines.end(), text) != m_lines.end();
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }

private:
    // mutable so the const readers Lines and Contains can still take the lock.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

}  // namespace prov
