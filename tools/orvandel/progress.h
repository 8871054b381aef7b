// A progress line for long loads and checks: "LABEL: N UNIT, R UNIT/s, ETA Ts", rewritten in
// place on standard error while it runs and erased at the end. Only when standard error is a
// terminal; otherwise nothing is ever written, so scripts and logs see exactly what they did.
#pragma once

#include <chrono>
#include <string>

namespace orvandel_tool {

class Progress {
  public:
    // unit names what is counted ("rows", "slots"); total_work is what the estimate of the time
    // left compares the work done with (bytes of a file, slots of a database), 0 when unknown.
    Progress(std::string label, std::string unit, double total_work);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // True once every kBatch items while the line is shown at all: then call report() with
    // the work done, which may cost a little to find out (a file position). Cheap to call for
    // every item.
    bool due(long long count) {
        if (!active_ || count - checked_ < kBatch) return false;
        checked_ = count;
        return true;
    }
    // count items are done, work_done of total_work; the line is written at most a few times a
    // second.
    void report(long long count, double work_done) { show(count, work_done); }

    // Erases the line (also done by the destructor).
    void finish();

    static constexpr long long kBatch = 4096;

  private:
    void show(long long count, double work_done);

    bool active_;
    std::string label_;
    std::string unit_;
    double total_;
    long long checked_ = 0;
    bool shown_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_;
};

}  // namespace orvandel_tool
