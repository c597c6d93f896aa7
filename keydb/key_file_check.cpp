/*
 * Runs the same CKeyFile load the window uses, but passes a log that keeps its lines in memory
 * instead of filing them. The outcome becomes either a text report of the header's counts and
 * creation time, or the captured failure text.
 */
#include "keydb/key_file_check.h"

#include <mutex>

#include "keydb/key_file.h"
#include "support/log.h"

namespace prov {
namespace {

// Keeps the lines a load writes, so they can be shown instead of filed.
class CapturingLog final : public cmLog {
public:
    CapturingLog() : cmLog(nullptr) {}
    int WriteLine(const std::string& text) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_text += text;
        m_text += '\n';
        return 1;
    }
    bool IsEnabled() const override { return true; }
    std::string Text() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_text;
    }

private:
    mutable std::mutex m_mutex;
    std::string m_text;
};

}  // namespace

KeyFileCheck CheckKeyFile(const std::string& path) {
    KeyFileCheck check;
    CapturingLog log;
    int error = 0;
    CKeyFile file(path, error, &log);
    check.error = error;
    if (error != 0) {
        // CKeyFile logs one line at its first failing step, so this text carries that step's
        // message.
        check.failure = log.Text();
        return check;
    }
    std::string created;
    file.GetCreateTime(created);
    check.report = "Key file: " + path + "\n" + "Key count: " + std::to_string(file.GetKeyCount()) +
                   "\n" + "Unused count: " + std::to_string(file.GetUnusedCount()) + "\n" +
                   "Create time: " + created + "\n";
    return check;
}

}  // namespace prov
