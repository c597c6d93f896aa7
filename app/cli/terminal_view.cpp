/*
 * When standard output is a terminal, redirects it into a pipe and keeps a fixed table of job rows
 * at the top of the screen, with the piped lines scrolling in a region below it. A reader thread
 * copies the pipe's lines to the terminal, and a watcher thread redraws after SIGWINCH. Each
 * observer callback first forwards to the wrapped stream, then updates the table state and redraws
 * under `m_mutex`.
 */
#include "app/cli/terminal_view.h"

#include "app/core/provisioning_job.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <vector>

namespace prov {
namespace {

constexpr int kHeaderLines = 2;  // title with counters, column heading
constexpr int kLocationWidth = 12;
constexpr const char* kReset = "\x1b[0m";
// The window's row colours: green for a success, red for a failure.
constexpr const char* kRowColours[] = {"", "\x1b[30;42m", "\x1b[97;41m"};

// The signal handler only stores this flag; WatchResizes polls it and does the redraw outside the
// handler.
std::atomic<bool> g_resized{false};
extern "C" void OnResize(int) {
    g_resized = true;
}

TerminalSize SizeOf(int fd) {
    winsize ws{};
    if (ioctl(fd, TIOCGWINSZ, &ws) != 0) {
        // A zero size fails RenderTable's minimum, so the table is left rather than drawn wrong.
        return {};
    }
    return {ws.ws_row, ws.ws_col};
}

// `text` cut or padded to exactly `width` columns (bytes: the station's texts are ASCII;
// anything else is cut where it falls).
std::string Fit(const std::string& text, size_t width) {
    // Fit("abc", 5) gives "abc  " and Fit("abcdef", 3) gives "abc".
    std::string out = text.substr(0, width);
    out.resize(width, ' ');
    return out;
}

bool StartsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

}  // namespace

// Returns nothing below the minimum size; otherwise the header lines, one line per table row and a
// closing rule.
std::vector<std::string> RenderTable(const TableState& state, TerminalSize size) {
    if (size.rows < kTableMinRows || size.columns < kTableMinColumns) {
        return {};
    }
    const size_t width = static_cast<size_t>(size.columns);
    std::vector<std::string> lines;
    lines.push_back("\x1b[1m" +
                    Fit("success " + state.counters[0] + "  failure " + state.counters[1] +
                            "  total " + state.counters[2] + "  unconfirmed " +
                            std::to_string(state.unconfirmed),
                        width) +
                    kReset);
    lines.push_back(Fit(" #  " + Fit("location", kLocationWidth) + " status", width));
    for (int row = 0; row < kTableRows; ++row) {
        char number[8];
        // "%2d" keeps the location column aligned for row numbers up to 99.
        std::snprintf(number, sizeof number, "%2d  ", row + 1);
        std::string text =
            number + Fit(state.location[row], kLocationWidth) + " " + state.status[row];
        lines.push_back(kRowColours[state.colour[row]] + Fit(text, width) + kReset);
    }
    lines.push_back(std::string(width, '-'));
    return lines;
}

std::unique_ptr<TerminalTableView> TerminalTableView::StartIfTerminal(StationObserver& stream) {
    if (isatty(STDOUT_FILENO) == 0) {
        return nullptr;
    }
    int terminal = dup(STDOUT_FILENO);
    int fds[2];
    if (terminal < 0 || pipe(fds) != 0) {
        if (terminal >= 0) {
            close(terminal);
        }
        return nullptr;
    }
    // Flushed before the redirect so text already buffered still reaches the terminal.
    std::fflush(stdout);
    auto view = std::unique_ptr<TerminalTableView>(new TerminalTableView(stream, terminal, fds[0]));
    dup2(fds[1], STDOUT_FILENO);
    // After this, standard output holds the pipe's only write end; the destructor's dup2 drops it,
    // and the reader then sees end of file.
    close(fds[1]);
    // Line buffering hands each printed line to the reader at once instead of when a pipe-sized
    // buffer fills.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::signal(SIGWINCH, OnResize);
    {
        std::lock_guard<std::mutex> lock(view->m_mutex);
        view->m_size = SizeOf(terminal);
        view->Redraw();
    }
    view->m_reader = std::thread([v = view.get()] { v->ReadStream(); });
    view->m_watcher = std::thread([v = view.get()] { v->WatchResizes(); });
    return view;
}

TerminalTableView::TerminalTableView(StationObserver& stream, int terminalFd, int pipeRead)
    : m_stream(stream), m_terminal(terminalFd), m_pipeRead(pipeRead) {}

// Order matters: restoring stdout ends the pipe so the reader drains and exits; only then is the
// watcher stopped and the scroll region reset.
TerminalTableView::~TerminalTableView() {
    // Standard output goes back to the terminal; the pipe's last lines are shown.
    std::fflush(stdout);
    dup2(m_terminal, STDOUT_FILENO);
    m_reader.join();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_watcher.join();
    std::signal(SIGWINCH, SIG_DFL);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_table) {
            // The scroll region back to the whole screen, the cursor below everything.
            Write("\x1b[r\x1b[" + std::to_string(m_size.rows) + ";1H\n");
        }
    }
    close(m_pipeRead);
    close(m_terminal);
}

// Retries short writes; on an error it gives up silently.
void TerminalTableView::Write(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(m_terminal, text.data() + done, text.size() - done);
        if (n <= 0) {
            return;
        }
        done += static_cast<size_t>(n);
    }
}

// The caller holds `m_mutex`.
void TerminalTableView::Redraw() {
    std::vector<std::string> lines = RenderTable(m_state, m_size);
    if (lines.empty()) {
        LeaveTable();
        return;
    }
    std::string screen;
    if (!m_table) {
        // Clear, keep the lines below the table as a scroll region, put the cursor there.
        const int top = kHeaderLines + kTableRows + 2;
        screen += "\x1b[2J\x1b[" + std::to_string(top) + ";" + std::to_string(m_size.rows) +
                  "r\x1b[" + std::to_string(top) + ";1H";
        m_table = true;
    }
    // ESC 7 and ESC 8 save and restore the cursor, so messages continue where they stopped after
    // the table is drawn.
    screen +=
        "\x1b"
        "7";  // save the cursor in the message area
    for (size_t i = 0; i < lines.size(); ++i) {
        screen += "\x1b[" + std::to_string(i + 1) + ";1H" + lines[i];
    }
    screen +=
        "\x1b"
        "8";
    Write(screen);
}

void TerminalTableView::LeaveTable() {
    if (m_table) {
        Write("\x1b[r\x1b[2J\x1b[H");
        m_table = false;
    }
}

// Runs on the reader thread; the lock keeps its output from landing inside a redraw.
void TerminalTableView::ShowLine(const std::string& line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_table && (StartsWith(line, "row ") || StartsWith(line, "counters "))) {
        return;  // on the table already
    }
    Write(line + "\n");
}

// Splits the pipe's bytes at newlines, keeps a partial line until the rest arrives, and shows any
// unterminated tail at end of file.
void TerminalTableView::ReadStream() {
    std::string pending;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(m_pipeRead, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        pending.append(buffer, static_cast<size_t>(n));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            ShowLine(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
    if (!pending.empty()) {
        ShowLine(pending);
    }
}

void TerminalTableView::WatchResizes() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping) {
                return;
            }
            // Leaving first clears the screen and resets the scroll region before the table is
            // drawn again for the new size.
            if (g_resized.exchange(false)) {
                m_size = SizeOf(m_terminal);
                if (m_table) {
                    LeaveTable();  // drawn afresh for the new size
                }
                Redraw();
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// `listRow` counts from 0 here; column 1 is the location and column 2 the status, and any other
// cell only reaches the stream.
void TerminalTableView::OnCellText(int listRow, int column, const std::string& text) {
    m_stream.OnCellText(listRow, column, text);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (listRow < 0 || listRow >= kTableRows || column < 1 || column > 2) {
        return;
    }
    if (column == 1) {
        m_state.location[listRow] = text;
    } else {
        m_state.status[listRow] = text;
        if (text.empty()) {
            m_state.colour[listRow] = 0;  // as the window: a job or a device starts afresh
        }
    }
    Redraw();
}

void TerminalTableView::OnUnconfirmed(int row, int item, int err) {
    m_stream.OnUnconfirmed(row, item, err);
}

// Remembers whether the row's result was unconfirmed; OnJobDone counts it only when the job also
// succeeds.
void TerminalTableView::OnJobResult(int row, const JobResult& result) {
    m_stream.OnJobResult(row, result);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (row >= 1 && row <= kTableRows) {
        m_unconfirmedResult[row - 1] = result.Outcome() == JobOutcome::SuccessUnconfirmed;
    }
}

void TerminalTableView::OnJobDone(int row, bool success) {
    m_stream.OnJobDone(row, success);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (row >= 1 && row <= kTableRows) {
        // `row` counts from 1 here, unlike OnCellText's `listRow`.
        m_state.colour[row - 1] = success ? 1 : 2;
        if (success && m_unconfirmedResult[row - 1]) {
            ++m_state.unconfirmed;
        }
        m_unconfirmedResult[row - 1] = false;
    }
    Redraw();
}

// The counters arrive as text and are shown unchanged.
void TerminalTableView::OnCounters(const std::string& success, const std::string& failure,
                                   const std::string& total) {
    m_stream.OnCounters(success, failure, total);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state.counters[0] = success;
    m_state.counters[1] = failure;
    m_state.counters[2] = total;
    Redraw();
}

}  // namespace prov
