#pragma once
// The live table of `provisor-cli run` on a terminal: the 16 rows with their colours and
// the counters drawn in place at the top of the screen, like the window, and the run's
// other lines (start, attribute file, messages, the end) scrolling below them.
//
// It stands in front of the stream view: every station event is passed on to it, so its
// counts and exit code stay the stream's own, while the stream's standard output is taken
// into a pipe; its row and counter lines are dropped (the table shows them) and the rest
// is shown below the table. A terminal too small for the table (or made so by a resize)
// gets the whole stream instead, and gets the table back when it grows again.

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/core/provisor_dlg.h"

namespace prov {

struct TerminalSize {
    int rows = 0;
    int columns = 0;
};

// Rows and columns the table needs: a title, a heading, 16 rows, a rule and two lines
// of messages; the status column keeps at least 20 characters.
inline constexpr int kTableMinRows = 21;
inline constexpr int kTableMinColumns = 60;
inline constexpr int kTableRows = 16;

// The table's text for a size: one string per screen line, with colour escapes. Empty
// when the size is too small for it.
struct TableState {
    std::string location[kTableRows];
    std::string status[kTableRows];
    int colour[kTableRows] = {};  // 0 none, 1 success, 2 failure
    std::string counters[3] = {"00000", "00000", "00000"};
    int unconfirmed = 0;
};
std::vector<std::string> RenderTable(const TableState& state, TerminalSize size);

class TerminalTableView final : public StationObserver {
public:
    // Null unless standard output is a terminal (the stream is kept then).
    static std::unique_ptr<TerminalTableView> StartIfTerminal(StationObserver& stream);
    ~TerminalTableView() override;
    TerminalTableView(const TerminalTableView&) = delete;
    TerminalTableView& operator=(const TerminalTableView&) = delete;

    void OnCellText(int listRow, int column, const std::string& text) override;
    void OnUnconfirmed(int row, int item, int err) override;
    void OnJobResult(int row, const JobResult& result) override;
    void OnJobDone(int row, bool success) override;
    void OnCounters(const std::string& success, const std::string& failure,
                    const std::string& total) override;

private:
    TerminalTableView(StationObserver& stream, int terminalFd, int pipeRead);
    void Redraw();      // m_mutex held
    void LeaveTable();  // m_mutex held
    void ShowLine(const std::string& line);
    void ReadStream();    // the pipe reader thread
    void WatchResizes();  // the resize watcher thread
    void Write(const std::string& text);

    StationObserver& m_stream;
    int m_terminal;  // the terminal, duplicated before standard output went to the pipe
    int m_pipeRead;
    std::mutex m_mutex;
    TableState m_state;
    // Per row, whether the job about to end succeeded without the device's word on an item
    // (told by OnJobResult just before OnJobDone).
    bool m_unconfirmedResult[kTableRows] = {};
    TerminalSize m_size;
    bool m_table = false;  // the table is on screen
    bool m_stopping = false;
    std::thread m_reader;
    std::thread m_watcher;
};

}  // namespace prov
