#pragma once
// doc import's one locked place: what became of each document, the point to resume from, the
// results file, the progress line and the summary. The source and every sender report here.

#include "command.hpp"
#include "output.hpp"

#include <velk/indexer_sdk/records.hpp>
#include <velk/openrpc/error.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velk::cli::import {

/// Where a document stands in the input, and its number among all the documents read (from
/// 0, as --skip counts them).
struct Place {
    const std::string* input = nullptr;  // the input's name, kept for the whole run
    std::uint64_t line = 0, column = 0;
    std::uint64_t index = 0;
};

/// The documents an earlier run's --results file records as added, by their numbers.
class Resumed {
public:
    /// Reads `path`; fails naming it and the line that is not one of its results.
    static velk::openrpc::Outcome<Resumed> read(const std::string& path);
    bool added(std::uint64_t index) const;
    /// The inputs it names, so that a resume of another input is refused before anything is sent.
    const std::set<std::string>& inputs() const { return inputs_; }

private:
    void add(std::uint64_t index);
    std::map<std::uint64_t, std::uint64_t> runs_;  // first -> one past the last, disjoint, not adjacent
    std::set<std::string> inputs_;
};

class Ledger {
public:
    Ledger(const DocImport& options, const Presentation& presentation);
    Ledger(const Ledger&) = delete;
    ~Ledger();

    /// Opens the results file when one was asked for: appended to when it is also the file
    /// resumed from, so that it goes on recording the whole input.
    velk::openrpc::Outcome<> open_results(bool append);

    void skipped(const Place& place);
    /// Checked and sent nowhere (--dry-run).
    void checked(const Place& place);
    /// A document that cannot be sent: counted as failed and reported. False when the import
    /// is to read no further (--on-error stop); what was read before it is still sent.
    bool bad(const Place& place, const std::string& message);
    void sending(const Place& place);
    /// Read, and not sent because the import stopped first.
    void unsent(const Place& place);
    void answered(const Place& place, const velk::openrpc::Result<velk::indexer::DocAddOutput>& result);

    /// No document is sent from now on; `error`, when given, is reported with the summary.
    void stop(const std::string& error = {});
    /// The first of SIGINT, SIGTERM or SIGHUP: the same, and the run's status tells of it.
    void interrupted(int signal);
    bool stopping() const { return stopping_.load(std::memory_order_relaxed); }

    /// How far the input is read, for the progress line; `size` 0 when not known.
    void progress(std::uint64_t consumed, std::uint64_t size);

    /// The summary, and the run's status.
    int finish();
    /// After a second signal: the calls in flight listed as unanswered, the summary, and the
    /// process ends with 128 + `signal`.
    [[noreturn]] void end_now(int signal);

private:
    void done(std::uint64_t index);
    void unanswered(const Place& place, const std::string& message);
    void report(const Place& place, const std::string& message);
    void write_result(const Place& place, const std::string& member, const std::string& json,
                      bool unanswered = false);
    void show_progress(bool force);
    void print_summary();

    const DocImport& options_;
    const Presentation& presentation_;
    std::mutex m_;
    std::atomic<bool> stopping_{false};
    std::string stop_error_;
    int signal_ = 0;
    int results_fd_ = -1;
    std::vector<Place> in_flight_;  // at most the jobs: a list beats a tree
    std::set<std::uint64_t> done_past_;  // done documents past the first not done
    std::uint64_t done_below_ = 0;       // every document before it is done
    std::uint64_t read_ = 0, skipped_ = 0, added_ = 0, valid_ = 0, failed_ = 0;
    std::vector<Place> unanswered_;
    std::optional<Place> stopped_at_;  // the failed document a stop came from
    ProgressLine progress_;
    std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now(), shown_;
    std::uint64_t consumed_ = 0, size_ = 0;
};

}  // namespace velk::cli::import
