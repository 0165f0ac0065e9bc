#include "import_sender.hpp"

#include <csignal>
#include <system_error>

#include <pthread.h>

namespace velk::cli::import {
namespace {

using Clock = std::chrono::steady_clock;
namespace sdk = velk::indexer;
// How often a thread that waits on the workers looks for a signal.
constexpr auto look_every = std::chrono::milliseconds(50);

}  // namespace

bool Turn::enter(velk::openrpc::BlockingRunner& runner, Ledger& ledger) {
    std::unique_lock guard(m_);
    for (;;) {
        if (ledger.stopping()) return false;
        if (changing_) {
            changed_.wait(guard);
            continue;
        }
        if (lock_ && Clock::now() - began_ < policy_.slice) {
            ++calls_;
            return true;
        }
        // No slice, or it is over: this worker ends it once its calls are answered and takes
        // the next, while the others wait.
        changing_ = true;
        changed_.wait(guard, [&] { return calls_ == 0; });
        if (lock_) {
            const bool make_way = lock_->others_waiting() || ++slices_since_gap_ > policy_.slices_without_gap;
            lock_.reset();
            if (make_way) {
                slices_since_gap_ = 0;
                next_turn_ = Clock::now() + policy_.gap;
            }
        }
        const auto at = next_turn_;
        guard.unlock();
        std::this_thread::sleep_until(at);
        auto lock = acquire_();
        guard.lock();
        if (lock) lock_.emplace(std::move(*lock));  // before the selection: a cut-off select keeps it
        guard.unlock();
        auto selected = lock ? select_(runner) : velk::openrpc::Outcome<>(lock.error());
        guard.lock();
        changing_ = false;
        changed_.notify_all();
        if (!selected) {
            lock_.reset();
            guard.unlock();
            ledger.stop(selected.error().message);
            return false;
        }
        began_ = Clock::now();
    }
}

void Turn::leave() {
    const std::lock_guard guard(m_);
    if (--calls_ == 0) changed_.notify_all();
}

void Turn::end() {
    const std::lock_guard guard(m_);
    lock_.reset();
}

Sender::Sender(const DocImport& options, Ledger& ledger, Turn& turn, const sdk::VelkIndexAPIClient& client,
               std::function<void()> interrupts)
    : ledger_(ledger), turn_(turn), client_(client), interrupts_(std::move(interrupts)), jobs_(options.jobs) {
    if (jobs_ <= 1) return;
    // The workers take no signal: each reaches the thread that reads, which acts on it.
    sigset_t blocked, before;
    sigemptyset(&blocked);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&blocked, signal);
    pthread_sigmask(SIG_BLOCK, &blocked, &before);
    for (std::int64_t k = 0; k < jobs_; ++k) {
        try {
            workers_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            break;  // no more threads: as many jobs as there are, or none beside this thread
        }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

Sender::~Sender() {
    {
        const std::lock_guard guard(m_);
        closing_ = true;
    }
    ready_.notify_all();
    for (auto& worker : workers_) worker.join();
}

void Sender::call(velk::openrpc::BlockingRunner& runner, Item item) {
    if (!turn_.enter(runner, ledger_)) {
        ledger_.unsent(item.place);
        return;
    }
    ledger_.sending(item.place);
    sdk::DocAddInput params{std::move(item.document)};
    auto result = runner.run(client_.doc_add(std::move(params)));
    turn_.leave();
    ledger_.answered(item.place, result);
}

void Sender::send(Item item) {
    if (workers_.empty()) {
        call(runner_, std::move(item));
        return;
    }
    std::unique_lock guard(m_);
    while (queue_.size() >= workers_.size()) wait(guard);
    queue_.push_back(std::move(item));
    guard.unlock();
    ready_.notify_one();
}

void Sender::finish() {
    if (workers_.empty()) return;
    std::unique_lock guard(m_);
    while (!queue_.empty() || busy_ > 0) wait(guard);
}

void Sender::wait(std::unique_lock<std::mutex>& guard) {
    waiting_ = true;
    const bool woken = freed_.wait_for(guard, look_every) == std::cv_status::no_timeout;
    waiting_ = false;
    if (woken) return;
    guard.unlock();
    interrupts_();
    guard.lock();
}

void Sender::work() {
    velk::openrpc::BlockingRunner runner;
    std::unique_lock guard(m_);
    for (;;) {
        ready_.wait(guard, [&] { return !queue_.empty() || closing_; });
        if (queue_.empty()) return;
        Item item = std::move(queue_.front());
        queue_.pop_front();
        ++busy_;
        guard.unlock();
        call(runner, std::move(item));
        guard.lock();
        --busy_;
        // The sending thread is woken once half the queue is free, not for every document.
        if (waiting_ && (queue_.size() <= workers_.size() / 2 || busy_ == 0)) freed_.notify_one();
    }
}

}  // namespace velk::cli::import
