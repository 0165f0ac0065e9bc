#include "import.hpp"

#include "document_stream.hpp"
#include "output.hpp"
#include "selection_lock.hpp"

#include <velk/indexer_sdk/client.hpp>
#include <velk/openrpc/blocking.hpp>
#include <velk/openrpc/record.hpp>
#include <velk/json/utf8.hpp>
#include <velk/json/value.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <csignal>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velk_indexer {
namespace {

namespace asio = boost::asio;
namespace sdk = velk_indexer_sdk;
using openrpc::Value;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// How long the lock is held at a time: other runs of the program get their turn in between.
constexpr auto slice = std::chrono::milliseconds(100);
// Between two slices, the lock stays free this long when another run waits for it: that run is
// woken as it is released, and would lose it again to this run's next take were it taken at
// once. With nobody waiting the next slice begins at once, but for every tenth: a run that
// waits without marking it (another program taking the lock) still gets its turn.
constexpr auto between_slices = std::chrono::milliseconds(5);
constexpr int slices_without_gap = 9;
constexpr auto progress_every = std::chrono::milliseconds(200);
constexpr const char* standard_input = "(standard input)";

std::string system_message(int err) { return std::generic_category().message(err); }

// SIGINT and SIGTERM counted as they arrive, in the handler itself. While blocking calls run (no
// bound), the runtime does not, and its own handler's work waits until they have ended: the
// import looks here instead. Installed over the runtime's handler, which it then
// calls, so that both see every signal.
class SignalCount {
public:
    SignalCount() {
        struct sigaction ours {};
        ours.sa_handler = &SignalCount::handler;
        sigfillset(&ours.sa_mask);  // no SA_RESTART: a blocking call is told of each signal
        for (std::size_t k = 0; k < std::size(signals); ++k) ::sigaction(signals[k], &ours, &previous_[k]);
    }
    SignalCount(const SignalCount&) = delete;
    ~SignalCount() {
        for (std::size_t k = 0; k < std::size(signals); ++k) ::sigaction(signals[k], &previous_[k], nullptr);
    }
    static int seen() { return seen_.load(); }
    static int last() { return last_.load(); }

private:
    static constexpr int signals[] = {SIGINT, SIGTERM};
    static void handler(int signal) {
        last_.store(signal);
        seen_.fetch_add(1);
        for (std::size_t k = 0; k < std::size(signals); ++k) {
            const auto previous = previous_[k].sa_handler;
            if (signals[k] == signal && previous != SIG_DFL && previous != SIG_IGN) previous(signal);
        }
    }
    static inline std::atomic<int> seen_{0}, last_{0};
    static inline struct sigaction previous_[std::size(signals)];
};

// A document as the import tracks it: where it is in the input, and its place in the count.
struct Place {
    const std::string* input = nullptr;  // kept by the import for the whole run: not copied for each document
    std::uint64_t line = 0;
    std::uint64_t index = 0;  // among all the documents read, from 0
};

class Import {
public:
    Import(const IndexCall& call, const DocImport& options, asio::any_io_executor ex)
        : call_(call), options_(options), wake_(ex, Clock::time_point::max()), signals_(ex, SIGINT, SIGTERM) {}

    asio::awaitable<Exit> run();

private:
    asio::awaitable<void> import_input(const std::string& name, int fd, std::uint64_t size);
    // The next document to send, the others before it counted (skipped, refused, checked);
    // nothing at the input's end or once stopping.
    std::optional<std::pair<Value, Place>> admit(DocumentStream& stream, const std::string& name);
    // admit's two halves: the next document's text not skipped, and one that is not JSON.
    std::optional<std::pair<std::string, Place>> take(DocumentStream& stream, const std::string& name);
    void refused(const Place& place, const std::string& message);
    void end_input(const DocumentStream& stream, const std::string& name);
    asio::awaitable<void> send(Value document, Place place);
    asio::awaitable<void> add(Value document, Place place);
    void added(const Place& place, const openrpc::Result<sdk::DocAddOutput>& result);
    // Several jobs with no bound: each a thread of its own that takes the next document, makes
    // its call with blocking system calls and counts what came of it.
    void import_in_threads(const std::string& name, int fd, std::uint64_t size);
    void job(DocumentStream& stream, const std::string& name);
    bool take_turn_here(openrpc::BlockingRunner& runner);
    asio::awaitable<void> wait_for(std::size_t in_flight_at_most);
    asio::awaitable<bool> take_turn();
    void end_turn() { lock_.reset(); }
    // Ends the slice; how long to leave the lock free before the next one.
    Clock::duration end_slice();
    void done(std::uint64_t index);
    void landed(const Place& place);  // no longer in flight
    void report(const Place& place, const std::string& message);
    void failed(const Place& place, const std::string& message);  // reported, and in the results
    void write_result(const Place& place, const std::string& member, const std::string& json);
    void stop(std::string error = {});
    void on_signal(const boost::system::error_code& ec, int signal);
    // The `seen`th signal so far, `signal` the latest: the first stops the import, the second
    // ends the run. Either source may tell of a signal the other told of before.
    void signalled(int seen, int signal);
    void check_signals() {
        if (counted_ && SignalCount::seen() > seen_) signalled(SignalCount::seen(), SignalCount::last());
    }
    void show_progress(bool force = false);
    Value summary() const;
    void print_summary();

    const IndexCall& call_;
    const DocImport& options_;
    std::optional<sdk::VelkIndexAPIClient> client_;
    std::optional<SelectionLock> lock_;
    Clock::time_point slice_began_;
    int slices_since_gap_ = 0;
    asio::steady_timer wake_;  // cancelled whenever a call ends, for whoever waits
    asio::signal_set signals_;
    int signal_ = 0;
    int seen_ = 0;       // signals acted on
    int delivered_ = 0;  // signals the runtime delivered
    std::optional<SignalCount> counted_;  // while calls block
    // With jobs on threads of their own, all of the above is theirs to touch under `m_` (but for
    // the calls); `jobs_wake_` is notified whenever a call ends or the turn changes hands.
    bool threads_ = false;
    std::mutex m_;
    std::condition_variable jobs_wake_;
    std::condition_variable job_ended_;  // for the thread that started them, woken by nothing else
    bool taking_turn_ = false;
    bool input_done_ = false;      // a job met the end of the input
    std::size_t jobs_running_ = 0;
    Clock::time_point next_turn_;  // not taken before, so that other runs get theirs
    bool stopping_ = false;
    std::string stop_error_;
    int results_fd_ = -1;
    std::vector<Place> in_flight_;  // at most the jobs: a list beats a tree
    std::set<std::uint64_t> done_past_;  // done documents past the first not done
    std::uint64_t done_below_ = 0;       // every document before it is done
    std::uint64_t read_ = 0, skipped_ = 0, added_ = 0, valid_ = 0, failed_ = 0;
    std::vector<Place> unanswered_;
    std::deque<std::string> input_names_;  // what Places point at
    ProgressLine progress_;
    Clock::time_point began_ = Clock::now(), shown_;
    std::uint64_t input_size_ = 0;
    const DocumentStream* stream_ = nullptr;
};

void Import::done(std::uint64_t index) {
    done_past_.insert(index);
    while (!done_past_.empty() && *done_past_.begin() == done_below_) {
        done_past_.erase(done_past_.begin());
        ++done_below_;
    }
}

void Import::report(const Place& place, const std::string& message) {
    progress_.clear();
    print_err(velk_json::utf8::lossy(*place.input) + ":" + std::to_string(place.line) + ": " + message + "\n");
}

void Import::failed(const Place& place, const std::string& message) {
    report(place, message);
    write_result(place, "error", openrpc::write_json(Value(message)).value());
}

void Import::write_result(const Place& place, const std::string& member, const std::string& json) {
    if (results_fd_ < 0) return;
    const std::string input = openrpc::write_json(Value(velk_json::utf8::lossy(*place.input))).value();
    const std::string line = "{\"input\":" + input + ",\"line\":" + std::to_string(place.line) + ",\"" + member +
                             "\":" + json + "}\n";
    for (std::size_t off = 0; off < line.size();) {
        const ssize_t n = ::write(results_fd_, line.data() + off, line.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            stop("cannot write " + velk_json::utf8::lossy(options_.results) + ": " + system_message(errno));
            return;
        }
        off += static_cast<std::size_t>(n);
    }
}

void Import::stop(std::string error) {
    stopping_ = true;
    if (!error.empty() && stop_error_.empty()) stop_error_ = std::move(error);
}

void Import::show_progress(bool force) {
    const auto now = Clock::now();
    if (!force && now - shown_ < progress_every) return;
    shown_ = now;
    const double seconds = std::chrono::duration<double>(now - began_).count();
    const std::uint64_t count = options_.dry_run ? valid_ : added_;
    char line[160];
    int n = std::snprintf(line, sizeof line, "%s: %llu documents, %.0f/s", options_.dry_run ? "checked" : "imported",
                          static_cast<unsigned long long>(count), seconds > 0 ? static_cast<double>(count) / seconds : 0.0);
    if (input_size_ > 0 && stream_ != nullptr && n > 0) {
        const double share = static_cast<double>(stream_->consumed()) / static_cast<double>(input_size_);
        n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), ", %.0f%% read", 100 * std::min(share, 1.0));
        if (share > 0.01 && share < 1)
            std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), ", %.0fs left", seconds / share - seconds);
    }
    progress_.show(line);
}

Value Import::summary() const {
    std::vector<Value> unanswered;
    auto listed = unanswered_;
    auto in_flight = in_flight_;
    std::sort(in_flight.begin(), in_flight.end(), [](const Place& a, const Place& b) { return a.index < b.index; });
    listed.insert(listed.end(), in_flight.begin(), in_flight.end());
    for (const auto& place : listed)
        unanswered.push_back(Value::object({{"input", velk_json::utf8::lossy(*place.input)}, {"line", place.line}}));
    std::vector<std::pair<std::string, Value>> members = {
        {"read", read_}, {"skipped", skipped_}, {"failed", failed_}, {"resume_skip", done_below_},
        {"unanswered", Value::array(std::move(unanswered))}};
    members.emplace_back(options_.dry_run ? "valid" : "added", options_.dry_run ? valid_ : added_);
    return Value::object(std::move(members));
}

void Import::print_summary() {
    progress_.clear();
    if (!stop_error_.empty()) print_err("Error: " + stop_error_ + "\n");
    if (auto printed = print_record(call_.presentation, summary()); !printed)
        print_err("Error: " + printed.error().message + "\n");
}

// The first signal lets the calls in flight end, the second ends the run at once.
void Import::on_signal(const boost::system::error_code& ec, int signal) {
    if (ec) return;
    ++delivered_;
    signalled(counted_ ? std::max(delivered_, SignalCount::seen()) : delivered_, signal);
    signals_.async_wait([this](const boost::system::error_code& e, int s) {
        if (!e) on_signal(e, s);
    });
}

void Import::signalled(int seen, int signal) {
    if (seen <= seen_) return;
    seen_ = seen;
    if (seen >= 2) {
        print_summary();
        std::_Exit(128 + signal);
    }
    signal_ = signal;
    stop();
    if (threads_) jobs_wake_.notify_all();
    else wake_.cancel();
}

asio::awaitable<void> Import::wait_for(std::size_t in_flight_at_most) {
    while (in_flight_.size() > in_flight_at_most) co_await wake_.async_wait(use_tuple);
}

// The lock, then the selection: a new slice.
asio::awaitable<bool> Import::take_turn() {
    auto lock = SelectionLock::acquire(call_.socket, call_.timeout);
    if (!lock) {
        stop(lock.error().message);
        co_return false;
    }
    lock_.emplace(std::move(*lock));
    sdk::DbSelectInput params{options_.db};
    auto selected = co_await client_->db_select(std::move(params));
    if (!selected) {
        end_turn();
        stop(openrpc::Error(selected.error()).message);
        co_return false;
    }
    slice_began_ = Clock::now();
    co_return true;
}

Clock::duration Import::end_slice() {
    const bool make_way = lock_->others_waiting() || ++slices_since_gap_ > slices_without_gap;
    end_turn();
    if (!make_way) return Clock::duration::zero();
    slices_since_gap_ = 0;
    return between_slices;
}

// One "doc.add" of the slice; the caller saw to the turn.
asio::awaitable<void> Import::add(Value document, Place place) {
    sdk::DocAddInput params{std::move(document)};
    auto result = co_await client_->doc_add(std::move(params));
    added(place, result);
    if (options_.jobs > 1) wake_.cancel();
}

void Import::landed(const Place& place) {
    const auto it = std::find_if(in_flight_.begin(), in_flight_.end(), [&](const Place& p) { return p.index == place.index; });
    if (it == in_flight_.end()) return;
    *it = in_flight_.back();
    in_flight_.pop_back();
}

void Import::added(const Place& place, const openrpc::Result<sdk::DocAddOutput>& result) {
    landed(place);
    if (result) {
        ++added_;
        done(place.index);
        if (results_fd_ >= 0) {
            auto json = openrpc::write_compact(*result);
            write_result(place, "result", json ? *json : std::string("null"));
        }
    } else if (result.error().kind == openrpc::OpenRpcError::Kind::RpcError) {
        // The server refused this one document.
        ++failed_;
        done(place.index);
        failed(place, result.error().text());
        if (options_.on_error == "stop") stop();
    } else {
        // What became of it is not known: not done, so that a resume sends it again.
        failed(place, result.error().text());
        unanswered_.push_back(place);
        stop();
    }
}

asio::awaitable<void> Import::send(Value document, Place place) {
    check_signals();
    co_await wait_for(static_cast<std::size_t>(options_.jobs) - 1);
    if (stopping_) co_return;
    // A slice ends once its calls are answered; the next one selects again.
    if (lock_ && Clock::now() - slice_began_ >= slice) {
        co_await wait_for(0);
        if (const auto gap = end_slice(); gap != Clock::duration::zero()) {
            asio::steady_timer timer(co_await asio::this_coro::executor, gap);
            co_await timer.async_wait(use_tuple);
        }
        if (stopping_) co_return;
    }
    if (!lock_ && !co_await take_turn()) co_return;
    in_flight_.push_back(place);
    // Named first: no temporary shares an expression with a co_await (the g++ 12 note).
    auto call = add(std::move(document), std::move(place));
    if (options_.jobs == 1) {
        co_await std::move(call);  // one at a time: nothing to run beside it
        co_return;
    }
    const auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, std::move(call), asio::detached);
}

StreamFormat stream_format(const std::string& format) {
    return format == "lines" ? StreamFormat::lines : format == "array" ? StreamFormat::array : StreamFormat::detect;
}

std::optional<std::pair<std::string, Place>> Import::take(DocumentStream& stream, const std::string& name) {
    while (!stopping_) {
        auto doc = stream.next();
        if (!doc) break;
        Place place{&name, doc->line, read_++};
        show_progress();
        if (place.index < static_cast<std::uint64_t>(options_.skip)) {
            ++skipped_;
            done(place.index);
            continue;
        }
        return std::pair(std::move(doc->text), std::move(place));
    }
    return std::nullopt;
}

void Import::refused(const Place& place, const std::string& message) {
    ++failed_;
    done(place.index);
    failed(place, message);
    if (options_.on_error == "stop") stop();
}

std::optional<std::pair<Value, Place>> Import::admit(DocumentStream& stream, const std::string& name) {
    while (auto next = take(stream, name)) {
        // Checked exactly as doc add checks its document.
        auto document = openrpc::parse_json(std::move(next->first));
        if (!document) {
            refused(next->second, document.error().message);
            continue;
        }
        if (options_.dry_run) {
            ++valid_;
            done(next->second.index);
            continue;
        }
        return std::pair(std::move(*document), std::move(next->second));
    }
    return std::nullopt;
}

void Import::end_input(const DocumentStream& stream, const std::string& name) {
    if (const auto& fault = stream.fault(); fault && !stopping_)
        stop(velk_json::utf8::lossy(name) + ":" + std::to_string(fault->line) + ": " + fault->message);
    if (stream.read_error() != 0) stop("cannot read " + velk_json::utf8::lossy(name) + ": " + system_message(stream.read_error()));
    stream_ = nullptr;
}

asio::awaitable<void> Import::import_input(const std::string& name, int fd, std::uint64_t size) {
    DocumentStream stream(fd, stream_format(options_.format));
    stream_ = &stream;
    input_size_ = size;
    while (auto next = admit(stream, name)) co_await send(std::move(next->first), std::move(next->second));
    end_input(stream, name);
}

void Import::import_in_threads(const std::string& name, int fd, std::uint64_t size) {
    DocumentStream stream(fd, stream_format(options_.format));
    std::unique_lock guard(m_);
    stream_ = &stream;
    input_size_ = size;
    input_done_ = false;
    guard.unlock();
    std::vector<std::thread> jobs;
    for (std::int64_t k = 0; k < options_.jobs; ++k) {
        guard.lock();
        ++jobs_running_;
        guard.unlock();
        try {
            jobs.emplace_back([this, &stream, &name] { job(stream, name); });
        } catch (const std::exception&) {  // no more threads: as many jobs as there are
            guard.lock();
            --jobs_running_;
            guard.unlock();
            break;
        }
    }
    if (jobs.empty()) {
        guard.lock();
        ++jobs_running_;
        guard.unlock();
        job(stream, name);  // on this thread, then
    }
    guard.lock();
    // A signal this thread takes is seen here (the jobs see those that interrupt their calls).
    while (jobs_running_ > 0) {
        job_ended_.wait_for(guard, std::chrono::milliseconds(50));
        check_signals();
    }
    guard.unlock();
    for (auto& t : jobs) t.join();
    guard.lock();
    end_input(stream, name);
}

// A new slice on a job's thread, while the others wait: the lock, then the selection.
bool Import::take_turn_here(openrpc::BlockingRunner& runner) {
    auto lock = SelectionLock::acquire(call_.socket, call_.timeout);
    if (!lock) {
        const std::lock_guard guard(m_);
        stop(lock.error().message);
        return false;
    }
    std::optional<SelectionLock> turn(std::move(*lock));
    sdk::DbSelectInput params{options_.db};
    const auto selected = runner.run(client_->db_select(std::move(params)));
    const std::lock_guard guard(m_);
    if (!selected) {
        stop(openrpc::Error(selected.error()).message);
        return false;
    }
    lock_ = std::move(turn);
    slice_began_ = Clock::now();
    return true;
}

void Import::job(DocumentStream& stream, const std::string& name) {
    openrpc::BlockingRunner runner;  // this job's calls, each run to its end at once
    std::unique_lock guard(m_);
    for (;;) {
        check_signals();
        if (stopping_ || input_done_) break;
        if (lock_ && Clock::now() - slice_began_ >= slice) {
            // The slice ends once its calls are answered; the next one selects again, after a gap.
            jobs_wake_.wait(guard, [&] { return in_flight_.empty() || stopping_ || !lock_; });
            if (lock_ && !stopping_) {
                next_turn_ = Clock::now() + end_slice();
                jobs_wake_.notify_all();
            }
            continue;
        }
        if (!lock_) {
            if (taking_turn_) {
                jobs_wake_.wait(guard, [&] { return !taking_turn_ || stopping_; });
                continue;
            }
            taking_turn_ = true;
            const auto at = next_turn_;
            guard.unlock();
            std::this_thread::sleep_until(at);
            const bool turn = take_turn_here(runner);
            guard.lock();
            taking_turn_ = false;
            jobs_wake_.notify_all();
            if (!turn) break;
            continue;
        }
        auto taken = take(stream, name);
        if (!taken) {
            input_done_ = true;
            break;
        }
        // In flight from here on, read and checked while the other jobs go on: a stop waits for
        // it as for the calls, so that no document is left behind one a later job has added, and
        // the resume number stays exact. The slice cannot end before it is answered.
        const Place place = taken->second;
        in_flight_.push_back(place);
        guard.unlock();
        // Checked exactly as doc add checks its document.
        auto document = openrpc::parse_json(std::move(taken->first));
        std::optional<openrpc::Result<sdk::DocAddOutput>> result;
        if (document) {
            sdk::DocAddInput params{std::move(*document)};
            result.emplace(runner.run(client_->doc_add(std::move(params))));
        }
        guard.lock();
        if (result) {
            added(place, *result);
        } else {
            landed(place);
            refused(place, document.error().message);
        }
        // Only a job ending a slice waits on the calls, for all of them: the others are not
        // woken for every document.
        if (in_flight_.empty() || stopping_) jobs_wake_.notify_all();
    }
    --jobs_running_;
    jobs_wake_.notify_all();
    job_ended_.notify_all();
}

asio::awaitable<Exit> Import::run() {
    if (!options_.results.empty()) {
        results_fd_ = ::open(options_.results.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (results_fd_ < 0)
            co_return Exit{1, "", "Error: cannot write " + velk_json::utf8::lossy(options_.results) + ": " + system_message(errno) + "\n"};
    }
    if (!options_.dry_run) {
        auto client = co_await sdk::VelkIndexAPIClient::connect_socket(call_.socket, call_.timeout);
        if (!client) {
            if (results_fd_ >= 0) ::close(results_fd_);
            co_return Exit{1, "", "Error: " + client.error().text() + "\n"};
        }
        client_.emplace(std::move(*client));
        // A call cut off under the lock keeps the selection until the server has answered it.
        client_->transport().on_cut_off([this](int connection, bool whole) { keep_selection(lock_, connection, whole); });
        trace_calls(client_->transport(), call_.trace);
        if (!call_.timeout) {
            // No call bounded: each is made with blocking system calls, which saves the event
            // loop's on every document; several jobs each on a thread of their own.
            counted_.emplace();
            if (options_.jobs == 1) {
                client_->transport().block_unbounded_calls([this] { check_signals(); });
            } else {
                threads_ = true;
                client_->transport().block_unbounded_calls([this] {
                    const std::lock_guard guard(m_);
                    check_signals();
                });
            }
        }
    }
    signals_.async_wait([this](const boost::system::error_code& e, int s) {
        if (!e) on_signal(e, s);  // not after the import's end
    });

    std::vector<std::string> inputs = options_.file;
    if (inputs.empty()) inputs.emplace_back("-");
    for (const auto& input : inputs) {
        if (stopping_) break;
        const bool stdin_input = input == "-";
        const std::string& name = input_names_.emplace_back(stdin_input ? standard_input : input);
        const int fd = stdin_input ? STDIN_FILENO : ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            stop("cannot read " + velk_json::utf8::lossy(input) + ": " + system_message(errno));
            break;
        }
        struct stat st {};
        const std::uint64_t size =
            ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
        if (threads_) import_in_threads(name, fd, size);
        else co_await import_input(name, fd, size);
        if (!stdin_input) ::close(fd);
    }
    co_await wait_for(0);
    end_turn();
    check_signals();
    counted_.reset();
    boost::system::error_code ignored;
    signals_.cancel(ignored);
    if (results_fd_ >= 0) ::close(results_fd_);

    print_summary();
    if (signal_ != 0) co_return Exit{128 + signal_, "", ""};
    const bool complete = failed_ == 0 && unanswered_.empty() && stop_error_.empty();
    co_return Exit{complete ? 0 : 1, "", ""};
}

}  // namespace

boost::asio::awaitable<Exit> run_import(const IndexCall& call, const DocImport& import) {
    const auto ex = co_await asio::this_coro::executor;
    Import run(call, import, ex);
    co_return co_await run.run();
}

}  // namespace velk_indexer
