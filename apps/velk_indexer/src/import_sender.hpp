#pragma once
// doc import's sender: up to --jobs workers, each making one blocking "doc.add" at a time, and
// the one policy by which they share the selection lock's slices with other runs.

#include "command.hpp"
#include "import_ledger.hpp"
#include "import_source.hpp"

#include <velk/indexer_sdk/client.hpp>
#include <velk/indexer_sdk/selection_lock.hpp>
#include <velk/openrpc/blocking.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velk::cli::import {

/// When a slice ends and how long the lock then stays free: held about 100 ms at a time, left
/// free 5 ms between slices when another run waits for it (that run is woken as it is released,
/// and would lose it again to this run's next take were it taken at once), and after every
/// tenth slice in any case, for runs that wait without marking it.
struct TurnPolicy {
    std::chrono::milliseconds slice{100};
    std::chrono::milliseconds gap{5};
    int slices_without_gap = 9;
};

/// The selection for the calls of every worker: the lock, then "db.select", for one slice;
/// a slice ends once its calls are answered, and the next one selects again.
class Turn {
public:
    /// `select` takes the selection once the lock is held; its error stops the import.
    using Select = std::function<velk::openrpc::Outcome<>(velk::openrpc::BlockingRunner&)>;
    using Acquire = std::function<velk::openrpc::Outcome<velk::indexer::SelectionLock>()>;
    Turn(Acquire acquire, Select select, TurnPolicy policy = {})
        : acquire_(std::move(acquire)), select_(std::move(select)), policy_(policy) {}

    /// Holds the selection for one call; false when the import is stopping or the selection
    /// cannot be had (the ledger then knows why).
    bool enter(velk::openrpc::BlockingRunner& runner, Ledger& ledger);
    void leave();
    /// Releases the lock at the end.
    void end();
    /// The lock of the slice, for a call cut off during it (read only while the call is in it).
    const std::optional<velk::indexer::SelectionLock>& lock() const { return lock_; }

private:
    Acquire acquire_;
    Select select_;
    TurnPolicy policy_;
    std::mutex m_;
    std::condition_variable changed_;
    std::optional<velk::indexer::SelectionLock> lock_;
    std::chrono::steady_clock::time_point began_, next_turn_;
    int calls_ = 0;        // in the slice now
    bool changing_ = false;  // one worker ends the slice or takes the next
    int slices_since_gap_ = 0;
};

class Sender {
public:
    /// `interrupts` is called on the calling thread while it waits, and by its blocking calls
    /// when a signal arrives; the workers' threads take no signals.
    Sender(const DocImport& options, Ledger& ledger, Turn& turn, const velk::indexer::VelkIndexAPIClient& client,
           std::function<void()> interrupts);
    Sender(const Sender&) = delete;
    ~Sender();  // waits for the workers

    /// Sends `item`: at once with one job, else by the next free worker, waiting while all are
    /// busy.
    void send(Item item);
    /// Waits until every call has been answered.
    void finish();

private:
    void call(velk::openrpc::BlockingRunner& runner, Item item);
    void work();
    // Until a worker frees room, or for a while, then looks for a signal.
    void wait(std::unique_lock<std::mutex>& guard);

    Ledger& ledger_;
    Turn& turn_;
    const velk::indexer::VelkIndexAPIClient& client_;
    std::function<void()> interrupts_;
    std::int64_t jobs_;
    velk::openrpc::BlockingRunner runner_;  // the calling thread's
    std::mutex m_;
    std::condition_variable ready_;  // for the workers: an item, or the end
    std::condition_variable freed_;  // for the sending thread: a worker done with one
    std::deque<Item> queue_;  // at most one a worker, besides those in the calls
    bool waiting_ = false;    // the sending thread waits for room, or for the end
    bool closing_ = false;
    int busy_ = 0;
    std::vector<std::thread> workers_;
};

}  // namespace velk::cli::import
