#include "import_ledger.hpp"

#include <velk/json/utf8.hpp>
#include <velk/json/value.hpp>
#include <velk/openrpc/record.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace velk::cli::import {
namespace {

using Clock = std::chrono::steady_clock;
using velk::json::Value;
constexpr auto progress_every = std::chrono::milliseconds(200);

std::string system_message(int err) { return std::generic_category().message(err); }
std::string shown(const std::string& text) { return velk::json::utf8::escaped(text); }

// A JSON string of outside text: never fails, whatever its bytes.
std::string json_text(const std::string& text) {
    auto json = velk::json::write_json(Value(shown(text)));
    return json ? std::move(*json) : std::string("\"\"");
}

}  // namespace

velk::openrpc::Outcome<Resumed> Resumed::read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return velk::openrpc::Error::msg("cannot read " + shown(path) + ": " + system_message(errno));
    Resumed resumed;
    std::string line;
    for (std::uint64_t at = 1; std::getline(in, line); ++at) {
        if (line.empty()) continue;
        const auto fail = [&] {
            return velk::openrpc::Error::msg(shown(path) + ":" + std::to_string(at) + ": not a line of a --results file");
        };
        auto value = velk::json::parse_json(std::move(line));
        if (!value || !value->is_object()) return fail();
        const auto input = value->find("input");
        const auto index = value->find("document");
        const bool counted = index && (index->kind() == Value::Kind::Unsigned ||
                                       (index->kind() == Value::Kind::Integer && index->as_int64() >= 0));
        if (!input || !input->is_string() || !counted) return fail();
        resumed.inputs_.emplace(input->as_string());
        const std::uint64_t number = index->kind() == Value::Kind::Unsigned ? index->as_uint64()
                                                                            : static_cast<std::uint64_t>(index->as_int64());
        if (value->find("result")) resumed.add(number);
    }
    if (in.bad()) return velk::openrpc::Error::msg("cannot read " + shown(path) + ": " + system_message(errno));
    return resumed;
}

void Resumed::add(std::uint64_t index) {
    // Runs of numbers, so that a file of millions of lines takes a few entries.
    auto next = runs_.upper_bound(index);
    if (next != runs_.begin()) {
        auto run = std::prev(next);
        if (index < run->second) return;
        if (index == run->second) {
            run->second = index + 1;
            if (next != runs_.end() && next->first == run->second) {
                run->second = next->second;
                runs_.erase(next);
            }
            return;
        }
    }
    if (next != runs_.end() && next->first == index + 1) {
        const std::uint64_t end = next->second;
        runs_.erase(next);
        runs_.emplace(index, end);
        return;
    }
    runs_.emplace(index, index + 1);
}

bool Resumed::added(std::uint64_t index) const {
    auto next = runs_.upper_bound(index);
    return next != runs_.begin() && index < std::prev(next)->second;
}

Ledger::Ledger(const DocImport& options, const Presentation& presentation)
    : options_(options), presentation_(presentation) {}

Ledger::~Ledger() {
    if (results_fd_ >= 0) ::close(results_fd_);
}

velk::openrpc::Outcome<> Ledger::open_results(bool append) {
    if (options_.results.empty()) return {};
    results_fd_ = ::open(options_.results.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
    if (results_fd_ < 0) return velk::openrpc::Error::msg("cannot write " + shown(options_.results) + ": " + system_message(errno));
    return {};
}

void Ledger::done(std::uint64_t index) {
    done_past_.insert(index);
    while (!done_past_.empty() && *done_past_.begin() == done_below_) {
        done_past_.erase(done_past_.begin());
        ++done_below_;
    }
}

void Ledger::skipped(const Place& place) {
    const std::lock_guard guard(m_);
    ++read_;
    ++skipped_;
    done(place.index);
}

void Ledger::checked(const Place& place) {
    const std::lock_guard guard(m_);
    ++read_;
    ++valid_;
    done(place.index);
    show_progress(false);
}

bool Ledger::bad(const Place& place, const std::string& message) {
    const std::lock_guard guard(m_);
    ++read_;
    ++failed_;
    done(place.index);
    report(place, message);
    write_result(place, "error", json_text(message));
    if (options_.on_error != "stop") return true;
    stopped_at_ = place;
    return false;
}

void Ledger::sending(const Place& place) {
    const std::lock_guard guard(m_);
    ++read_;
    in_flight_.push_back(place);
    show_progress(false);
}

void Ledger::unsent(const Place&) {
    const std::lock_guard guard(m_);
    ++read_;
}

void Ledger::answered(const Place& place, const velk::openrpc::Result<velk::indexer::DocAddOutput>& result) {
    const std::lock_guard guard(m_);
    const auto it = std::find_if(in_flight_.begin(), in_flight_.end(), [&](const Place& p) { return p.index == place.index; });
    if (it != in_flight_.end()) {
        *it = in_flight_.back();
        in_flight_.pop_back();
    }
    if (result) {
        ++added_;
        done(place.index);
        if (results_fd_ >= 0) {
            auto json = velk::openrpc::write_compact(*result);
            write_result(place, "result", json ? *json : std::string("null"));
        }
    } else if (result.error().kind == velk::openrpc::OpenRpcError::Kind::RpcError) {
        // The server refused this one document.
        ++failed_;
        done(place.index);
        const std::string message = result.error().text();
        report(place, message);
        write_result(place, "error", json_text(message));
        if (options_.on_error == "stop") {
            if (!stopped_at_) stopped_at_ = place;
            stopping_ = true;
        }
    } else {
        // What became of it is not known: not done, so that a resume sends it again.
        unanswered(place, result.error().text());
        stopping_ = true;
    }
    show_progress(false);
}

void Ledger::unanswered(const Place& place, const std::string& message) {
    report(place, message);
    write_result(place, "error", json_text(message), true);
    unanswered_.push_back(place);
}

void Ledger::stop(const std::string& error) {
    const std::lock_guard guard(m_);
    if (!error.empty() && stop_error_.empty()) stop_error_ = error;
    stopping_ = true;
}

void Ledger::interrupted(int signal) {
    const std::lock_guard guard(m_);
    if (signal_ == 0) signal_ = signal;
    stopping_ = true;
}

void Ledger::report(const Place& place, const std::string& message) {
    progress_.clear();
    print_err(shown(*place.input) + ":" + std::to_string(place.line) + ":" + std::to_string(place.column) + ": " +
              message + "\n");
}

void Ledger::write_result(const Place& place, const std::string& member, const std::string& json, bool unanswered) {
    if (results_fd_ < 0) return;
    std::string line = "{\"input\":" + json_text(*place.input) + ",\"line\":" + std::to_string(place.line) +
                       ",\"document\":" + std::to_string(place.index) + ",\"" + member + "\":" + json;
    line += unanswered ? ",\"unanswered\":true}\n" : "}\n";
    for (std::size_t off = 0; off < line.size();) {
        const ssize_t n = ::write(results_fd_, line.data() + off, line.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (stop_error_.empty()) stop_error_ = "cannot write " + shown(options_.results) + ": " + system_message(errno);
            stopping_ = true;
            ::close(results_fd_);
            results_fd_ = -1;
            return;
        }
        off += static_cast<std::size_t>(n);
    }
}

void Ledger::progress(std::uint64_t consumed, std::uint64_t size) {
    const std::lock_guard guard(m_);
    consumed_ = consumed;
    size_ = size;
}

void Ledger::show_progress(bool force) {
    const auto now = Clock::now();
    if (!force && now - shown_ < progress_every) return;
    shown_ = now;
    const double seconds = std::chrono::duration<double>(now - began_).count();
    const std::uint64_t count = options_.dry_run ? valid_ : added_;
    char line[160];
    int n = std::snprintf(line, sizeof line, "%s: %llu documents, %.0f/s", options_.dry_run ? "checked" : "imported",
                          static_cast<unsigned long long>(count), seconds > 0 ? static_cast<double>(count) / seconds : 0.0);
    if (size_ > 0 && n > 0) {
        const double share = std::min(static_cast<double>(consumed_) / static_cast<double>(size_), 1.0);
        n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), ", %.0f%% read", 100 * share);
        if (share > 0.01 && share < 1)
            std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), ", %.0fs left", seconds / share - seconds);
    }
    progress_.show(line);
}

void Ledger::print_summary() {
    progress_.clear();
    if (!stop_error_.empty()) print_err("Error: " + stop_error_ + "\n");
    const auto place_of = [](const Place& place) {
        return std::vector<std::pair<std::string, Value>>{{"input", shown(*place.input)}, {"line", place.line}};
    };
    std::vector<Value> unanswered;
    auto listed = unanswered_;
    auto in_flight = in_flight_;
    std::sort(in_flight.begin(), in_flight.end(), [](const Place& a, const Place& b) { return a.index < b.index; });
    listed.insert(listed.end(), in_flight.begin(), in_flight.end());
    for (const auto& place : listed) unanswered.push_back(Value::object(place_of(place)));
    const double seconds = std::chrono::duration<double>(Clock::now() - began_).count();
    const std::uint64_t count = options_.dry_run ? valid_ : added_;
    std::vector<std::pair<std::string, Value>> members = {
        {"read", read_},
        {"skipped", skipped_},
        {"failed", failed_},
        {"resume_skip", done_below_},
        {"unanswered", Value::array(std::move(unanswered))},
        {options_.dry_run ? "valid" : "added", count},
        // Milliseconds are as fine as a person reads them, and keep the text short.
        {"seconds", static_cast<double>(static_cast<std::int64_t>(seconds * 1000)) / 1000},
        {"per_second", seconds > 0 ? static_cast<std::uint64_t>(static_cast<double>(count) / seconds) : 0},
    };
    if (stopped_at_) {
        auto at = place_of(*stopped_at_);
        at.emplace_back("column", stopped_at_->column);
        at.emplace_back("document", stopped_at_->index);
        members.emplace_back("stopped_at", Value::object(std::move(at)));
    }
    if (auto printed = print_record(presentation_, Value::object(std::move(members))); !printed)
        print_err("Error: " + printed.error().message + "\n");
}

int Ledger::finish() {
    const std::lock_guard guard(m_);
    if (results_fd_ >= 0) {
        ::close(results_fd_);
        results_fd_ = -1;
    }
    print_summary();
    if (signal_ != 0) return 128 + signal_;
    return failed_ == 0 && unanswered_.empty() && stop_error_.empty() ? 0 : 1;
}

void Ledger::end_now(int signal) {
    const std::lock_guard guard(m_);
    for (const auto& place : in_flight_) write_result(place, "error", json_text("no answer before the second signal"), true);
    print_summary();
    std::_Exit(128 + signal);
}

}  // namespace velk::cli::import
