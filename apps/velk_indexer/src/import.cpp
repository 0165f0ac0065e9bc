#include "import.hpp"

#include "import_ledger.hpp"
#include "import_sender.hpp"
#include "document_input.hpp"
#include "import_source.hpp"
#include "output.hpp"

#include <velk/indexer_sdk/client.hpp>
#include <velk/indexer_sdk/selection_lock.hpp>
#include <velk/json/utf8.hpp>

#include <atomic>
#include <csignal>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include <sys/stat.h>

namespace velk::cli {
namespace {

namespace sdk = velk::indexer;
using namespace import;

// The one way a signal reaches the import: SIGINT, SIGTERM and SIGHUP counted by the handler,
// and acted on by the thread that reads, when it next looks (between documents, while it
// waits for the workers, and when a signal interrupts its own call). The first stops the
// sending, the second ends the run. No SA_RESTART: a blocking call is told of each signal.
class Interrupts {
public:
    explicit Interrupts(Ledger& ledger) : ledger_(ledger) {
        struct sigaction ours {};
        ours.sa_handler = &Interrupts::handler;
        sigfillset(&ours.sa_mask);
        for (std::size_t k = 0; k < std::size(signals); ++k) ::sigaction(signals[k], &ours, &previous_[k]);
    }
    Interrupts(const Interrupts&) = delete;
    ~Interrupts() {
        for (std::size_t k = 0; k < std::size(signals); ++k) ::sigaction(signals[k], &previous_[k], nullptr);
    }

    /// Set by the first signal: what the reading looks at where it cannot call check().
    static const std::atomic<bool>& raised() { return raised_; }

    void check() {
        if (std::this_thread::get_id() != reader_) return;
        const int seen = seen_.load();
        if (seen <= acted_) return;
        acted_ = seen;
        if (seen >= 2) ledger_.end_now(last_.load());
        ledger_.interrupted(last_.load());
    }

private:
    static constexpr int signals[] = {SIGINT, SIGTERM, SIGHUP};
    static void handler(int signal) {
        last_.store(signal);
        seen_.fetch_add(1);
        raised_.store(true);
    }
    static inline std::atomic<int> seen_{0}, last_{0};

    Ledger& ledger_;
    static inline std::atomic<bool> raised_{false};
    const std::thread::id reader_ = std::this_thread::get_id();
    int acted_ = 0;
    struct sigaction previous_[std::size(signals)];
};

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Exit failure(const std::string& message) { return Exit{1, "", "Error: " + message + "\n"}; }

}  // namespace

boost::asio::awaitable<Exit> run_import(const IndexCall& call, const DocImport& options) {
    std::optional<Resumed> resumed;
    if (!options.resume.empty()) {
        auto read = Resumed::read(options.resume);
        if (!read) co_return failure(read.error().message);
        resumed.emplace(std::move(*read));
    }
    auto source = Source::open(options, max_document_bytes, resumed ? &*resumed : nullptr, &Interrupts::raised());
    if (!source) co_return failure(source.error().message);
    Ledger ledger(options, call.presentation);
    if (auto opened = ledger.open_results(resumed && same_file(options.resume, options.results)); !opened)
        co_return failure(opened.error().message);

    std::optional<sdk::VelkIndexAPIClient> client;
    if (!options.dry_run) {
        auto connected = co_await sdk::VelkIndexAPIClient::connect_socket(call.socket, call.timeout);
        if (!connected) co_return Exit{1, "", "Error: " + connected.error().text() + "\n"};
        client.emplace(std::move(*connected));
    }
    Interrupts interrupts(ledger);
    Turn turn([&] { return sdk::SelectionLock::acquire(call.socket, call.timeout); },
              [&](velk::openrpc::BlockingRunner& runner) -> velk::openrpc::Outcome<> {
                  sdk::DbSelectInput params{options.db};
                  auto selected = runner.run(client->db_select(std::move(params)));
                  if (!selected) return velk::openrpc::Error(selected.error());
                  return {};
              });
    if (client) {
        // A call cut off under the lock keeps the selection until the server has answered it.
        client->transport().on_cut_off([&](int connection, bool whole) { sdk::keep_selection(turn.lock(), connection, whole); });
        trace_calls(client->transport(), call.trace);
        // Each call with blocking system calls on its worker's thread, bounded or not: no event
        // loop's calls beside the socket's own, on every document.
        client->transport().block_calls([&] { interrupts.check(); });
    }
    {
        std::optional<Sender> sender;
        if (client) sender.emplace(options, ledger, turn, *client, [&] { interrupts.check(); });
        while (auto item = source->next(ledger)) {
            interrupts.check();
            if (ledger.stopping()) {
                ledger.unsent(item->place);
                break;
            }
            sender->send(std::move(*item));
        }
        interrupts.check();
        if (sender) sender->finish();
    }
    turn.end();
    interrupts.check();
    co_return Exit{ledger.finish(), "", ""};
}

}  // namespace velk::cli
