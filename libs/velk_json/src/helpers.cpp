/*
 * Runs tasks on threads that live no longer than the call or object that started them. Helper
 * wraps one std::thread, and the others build on it: InOrder deals out task numbers through an
 * atomic counter and reports each through its own flag, share_range cuts a range up front, and
 * write_in_order passes texts back under one mutex. A thread that cannot be started is reported
 * rather than thrown, so callers can do the work themselves.
 */
#include "helpers.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include <sched.h>

namespace velk::json::detail {

unsigned helper_threads(const Sharing& sharing) {
    if (sharing.threads) return *sharing.threads;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0u;
    // This thread works too, hence the one less: 4 processors give 3 helpers, 1 gives none, 16
    // give 5.
    return static_cast<unsigned>(std::clamp(CPU_COUNT(&set) - 1, 0, 5));
}

bool Helper::start(std::function<void()> task) {
    try {
        thread_ = std::thread(std::move(task));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void Helper::join() {
    if (thread_.joinable()) thread_.join();
}

InOrder::InOrder(std::size_t n, unsigned helpers, std::function<void(std::size_t)> task)
    : task_(std::move(task)), n_(n), done_(new std::atomic<bool>[n]), threads_(helpers) {
    for (std::size_t k = 0; k < n; ++k) done_[k].store(false, std::memory_order_relaxed);
    for (auto& t : threads_) {
        started_ += t.start([this] {
            // fetch_add gives each number to one thread only; the release store below pairs with
            // the acquire in wait, so whoever waited sees what the task wrote.
            for (std::size_t k; (k = next_.fetch_add(1)) < n_;) {
                task_(k);
                done_[k].store(true, std::memory_order_release);
                done_[k].notify_all();
            }
        });
    }
}

InOrder::~InOrder() {
    for (auto& t : threads_) t.join();
}

// With no helper started the flag is never set and this blocks for good: check started() first.
void InOrder::wait(std::size_t k) const { done_[k].wait(false, std::memory_order_acquire); }

void share_range(std::size_t n, unsigned helpers, const std::function<void(std::size_t, std::size_t)>& work) {
    std::vector<Helper> threads(helpers);
    std::size_t done = 0;
    for (unsigned t = 0; t < helpers; ++t) {
        // For n = 10 and 2 helpers: [0, 3) and [3, 6), leaving [6, 10) here. If the second fails
        // to start, done stays 3 and this thread takes [3, 10).
        const std::size_t from = n / (helpers + 1) * t, to = n / (helpers + 1) * (t + 1);
        if (!threads[t].start([&work, from, to] { work(from, to); })) break;
        done = to;
    }
    work(done, n);
    for (auto& t : threads) t.join();
}

bool write_in_order(std::size_t n, unsigned helpers, std::size_t window,
                    const std::function<void(std::size_t, std::string&)>& write,
                    const std::function<void(std::string&)>& hand_on) {
    struct Batch {
        std::string text;
        bool done = false, failed = false;
    };
    std::vector<Batch> written(n);
    std::mutex m;
    std::condition_variable done_cv, room_cv;
    std::size_t next = 0, handed = 0;
    bool stop = false;

    const auto help = [&] {
        for (;;) {
            std::size_t k;
            {
                std::unique_lock lock(m);
                // With a window of 2 and nothing handed on, batches 0 and 1 may be taken and 2
                // waits. A window of 0 would let none start.
                room_cv.wait(lock, [&] { return stop || next == n || next < handed + window; });
                if (stop || next == n) return;
                k = next++;
            }
            std::string text;
            bool failed = false;
            try {
                write(k, text);
            } catch (const std::exception&) {
                failed = true;
            }
            {
                const std::lock_guard lock(m);
                written[k].text = std::move(text);
                written[k].done = true;
                written[k].failed = failed;
            }
            done_cv.notify_all();
        }
    };

    std::vector<Helper> threads(helpers);
    unsigned started = 0;
    for (auto& t : threads) started += t.start(help);
    const auto finish = [&] {
        {
            const std::lock_guard lock(m);
            // Set under the lock, so that a helper about to sleep cannot miss it.
            stop = true;
        }
        room_cv.notify_all();
        for (auto& t : threads) t.join();
    };
    if (started == 0) return false;
    try {
        for (std::size_t k = 0; k < n; ++k) {
            std::string text;
            bool failed;
            {
                std::unique_lock lock(m);
                done_cv.wait(lock, [&] { return written[k].done; });
                text = std::move(written[k].text);
                failed = written[k].failed;
                ++handed;
            }
            room_cv.notify_all();
            if (failed) write(k, text);
            hand_on(text);
        }
    } catch (...) {
        // Helpers waiting for room must be told to stop before they are joined, or the join would
        // never return.
        finish();
        throw;
    }
    finish();
    return true;
}

}  // namespace velk::json::detail
