#pragma once
// Every thread of the engine starts, waits and ends here: the reader's parts and escapes and
// the writer's batches hand their work to these, and hold no thread, lock or condition of their
// own. What runs alongside touches only what it was given.

#include <velk/json/value.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace velk::json::detail {

/// Threads to help read or write a large value: as `sharing` says, or one fewer than the
/// processors this may run on, at most five.
unsigned helper_threads(const Sharing& sharing);

/// One task on a thread of its own, waited for at the latest when this ends.
class Helper {
public:
    Helper() = default;
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;
    ~Helper() { join(); }
    /// False when no thread could be started (the task is then not run).
    bool start(std::function<void()> task);
    void join();

private:
    std::thread thread_;
};

/// Tasks 0 to n - 1 run by up to `helpers` threads, taken in order by whichever is free; `wait`
/// returns once a given task has run. Every task has run when this ends.
class InOrder {
public:
    InOrder(std::size_t n, unsigned helpers, std::function<void(std::size_t)> task);
    InOrder(const InOrder&) = delete;
    InOrder& operator=(const InOrder&) = delete;
    ~InOrder();
    /// The helpers that could be started: none, and no task runs.
    unsigned started() const { return started_; }
    void wait(std::size_t k) const;

private:
    std::function<void(std::size_t)> task_;
    std::size_t n_;
    std::atomic<std::size_t> next_{0};
    std::unique_ptr<std::atomic<bool>[]> done_;
    std::vector<Helper> threads_;
    unsigned started_ = 0;
};

/// `work(from, to)` over [0, n) in helpers + 1 even ranges: the helpers take the first ones and
/// this thread the last, and those of any helper that could not be started. Returns once all
/// are done.
void share_range(std::size_t n, unsigned helpers, const std::function<void(std::size_t, std::size_t)>& work);

/// Batches 0 to n - 1 written by `helpers` threads into texts of their own, at most `window`
/// ahead of the one handed on, and handed to `hand_on` in order on this thread. A batch whose
/// writing threw on a helper is written again here, where what it throws is the caller's.
/// False, with nothing written, when no helper could be started.
bool write_in_order(std::size_t n, unsigned helpers, std::size_t window,
                    const std::function<void(std::size_t, std::string&)>& write,
                    const std::function<void(std::string&)>& hand_on);

}  // namespace velk::json::detail
