// The progress line; see progress.h.
#include "orvandel/progress.h"

#include <unistd.h>

#include <cstdio>

namespace orvandel_tool {

namespace {
// Draws the progress line on standard error and wipes it again. report() hands its numbers to
// show(), which drops a call that comes within kInterval of the last line, and finish() erases
// what show() left. The terminal test made in the constructor takes effect in due(), not in
// show(), so callers must ask due() before they report.
constexpr double kInterval = 0.25;  // seconds between two lines
}

Progress::Progress(std::string label, std::string unit, double total_work)
    : active_(isatty(STDERR_FILENO) == 1),
      label_(std::move(label)),
      unit_(std::move(unit)),
      total_(total_work),
      start_(std::chrono::steady_clock::now()) {
    // The first batch already shows a line; later ones at most every kInterval.
    last_ = start_ - std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(kInterval));
}

Progress::~Progress() {
    finish();
}

void Progress::show(long long count, double work_done) {
    const auto now = std::chrono::steady_clock::now();
    if (std::chrono::duration<double>(now - last_).count() < kInterval) return;
    last_ = now;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    const double rate = elapsed > 0 ? static_cast<double>(count) / elapsed : 0;
    char eta[32] = "?";
    if (total_ > 0 && work_done > 0 && elapsed > 0 && work_done <= total_) {
        // Assumes the pace so far goes on: 30 of 120 done in 10 s leaves 90 * 10 / 30 = 30 s.
        const double left = (total_ - work_done) * elapsed / work_done;
        std::snprintf(eta, sizeof eta, "%.0fs", left);
    }
    std::fprintf(stderr, "\r%s: %lld %s, %.0f %s/s, ETA %s\033[K", label_.c_str(), count,
                 unit_.c_str(), rate, unit_.c_str(), eta);
    std::fflush(stderr);
    shown_ = true;
}

void Progress::finish() {
    if (!shown_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    shown_ = false;
}

}  // namespace orvandel_tool
