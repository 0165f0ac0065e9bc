// Uses the installed libraries as another program would: the natural calls, awaited and
// blocking, against the development index server given as the first argument. Built with
// AddressSanitizer, which sees a record freed twice in this program's own coroutine frames.

#include <velk/indexer_sdk/blocking_client.hpp>
#include <velk/indexer_sdk/client.hpp>
#include <velk/proc_sdk/blocking_client.hpp>
#include <velk/proc_sdk/builders.hpp>
#include <velk/proc_sdk/client.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace idx = velk::indexer;
namespace proc = velk::proc;

// Plain int because check runs on the main thread alone: the pool's coroutines count in an atomic
// instead. Any nonzero value makes main print the server's log and return 1.
int failures = 0;

// A failed check is counted and the run goes on, so a caller that needs the checked value must
// return by itself. The length is passed to printf because a string_view need not end in a null.
void check(bool ok, std::string_view what) {
    if (ok) return;
    std::fprintf(stderr, "FAIL: %.*s\n", int(what.size()), what.data());
    ++failures;
}

// Folds success and failure into one string, so a single comparison covers both. A failed call
// gives "error: ...", which cannot equal the expected JSON and shows up in messages that append
// it.
template <class R>
std::string text(const velk::openrpc::Result<R>& r) {
    if (!r) return "error: " + r.error().text();
    return velk::openrpc::write_compact(*r).value();
}

// Borrows the record field's own type through decltype, so the JSON type is not named here. The
// text must parse, since value() is taken without a test.
decltype(idx::DocAddInput::document) json(std::string_view t) { return velk::openrpc::parse_json(t).value(); }

// A file that cannot be opened gives an empty string.
std::string read(const std::string& path) {
    std::ostringstream out;
    out << std::ifstream(path).rdbuf();
    return out.str();
}

constexpr std::string_view schema = R"({"fields":[{"name":"title","field_type":"text"}]})";

// The supervisor's methods are unknown to the index server: the call still travels whole.
bool method_not_found(const velk::openrpc::OpenRpcError& e) {
    // -32601 is JSON-RPC's "method not found". The kind is tested as well, so a failure of another
    // kind does not pass for the server's answer.
    return e.kind == velk::openrpc::OpenRpcError::Kind::RpcError && e.code == -32601;
}

// Takes the path by value so that the coroutine frame owns it across every suspension. The calls
// depend on their order: doc_add and search_query name no database and follow db_select.
boost::asio::awaitable<void> awaited(std::string socket) {
    auto client = co_await idx::VelkIndexAPIClient::connect_socket(socket);
    check(client.has_value(), "awaited connect");
    if (!client) co_return;
    const auto& c = *client;
    check(text(co_await c.db_create("awaited", json(schema))) == R"({"name":"awaited","ok":true})", "awaited db_create");
    check(text(co_await c.db_select("awaited")) == R"({"name":"awaited","ok":true})", "awaited db_select");
    // The database is new, so its first document gets id 0.
    check(text(co_await c.doc_add(json(R"({"title":"hello awaited"})"))) == R"({"id":0})", "awaited doc_add");
    const std::string found = text(co_await c.search_query(json(R"({"match":"hello"})"), 10));
    check(found.find(R"("total":1)") != std::string::npos, "awaited search_query: " + found);
    // Offset 1 skips the single match: hits is empty while total still counts 1.
    check(text(co_await c.search_query(json(R"({"match":"hello"})"), 10, 1)) == R"({"hits":[],"total":1})",
          "awaited search_query with offset");
    // Must succeed before blocking() runs, which expects its own database to be the only one
    // listed.
    check(text(co_await c.db_delete(std::string("awaited"))) == R"({"name":"awaited","ok":true})", "awaited db_delete");

    auto supervisor = co_await proc::VelkProcRPCAPIClient::connect_socket(socket);
    check(supervisor.has_value(), "awaited supervisor connect");
    if (!supervisor) co_return;
    auto started = co_await supervisor->service_start("svc");
    // The error is read only after !started holds, since a successful result has none.
    check(!started && method_not_found(started.error()), "awaited service_start");
    auto stopped = co_await supervisor->service_stop("svc");
    check(!stopped && method_not_found(stopped.error()), "awaited service_stop");
    auto status = co_await supervisor->service_status("svc");
    check(!status && method_not_found(status.error()), "awaited service_status");
}

// Overlapping calls on this program's own pool of threads: the libraries' operations run on its
// event loop, which finds each thread's state through Asio's call stacks, one in the process.
void on_a_pool(const std::string& socket) {
    boost::asio::thread_pool pool(4);
    // Atomic because coroutines on four threads increment it.
    std::atomic<int> answered = 0;
    constexpr int calls = 64;
    // The lambda itself is handed to co_spawn, which keeps it alive as long as its coroutine. Its
    // reference captures stay valid because join() below returns before these locals go.
    boost::asio::co_spawn(pool, [&]() -> boost::asio::awaitable<void> {
        auto client = co_await idx::VelkIndexAPIClient::connect_socket(socket);
        if (!client) co_return;
        // This coroutine ends once it has spawned the calls, so each call holds a share of the
        // client and the last to finish frees it.
        auto shared = std::make_shared<idx::VelkIndexAPIClient>(std::move(*client));
        for (int i = 0; i < calls; ++i) {
            boost::asio::co_spawn(pool, [shared, &answered]() -> boost::asio::awaitable<void> {
                // Failed calls are simply not counted, so one failure among 64 gives 63 and the
                // check below reports it.
                if (co_await shared->rpc_health()) ++answered;
            }, boost::asio::detached);
        }
    }, boost::asio::detached);
    // Waits for every spawned coroutine, so the count is final when it is read.
    pool.join();
    check(answered == calls, "overlapping calls on a pool: " + std::to_string(answered.load()) + " answered");
}

void blocking(const std::string& socket) {
    auto client = idx::BlockingIndexClient::connect(socket);
    check(client.has_value(), "blocking connect");
    if (!client) return;
    auto& c = *client;
    check(text(c.db_create("blocking", json(schema))) == R"({"name":"blocking","ok":true})", "blocking db_create");
    // Passes the input record here, where the awaited round passes a plain name.
    check(text(c.db_select(idx::DbSelectInput{"blocking"})) == R"({"name":"blocking","ok":true})", "blocking db_select");
    check(text(c.doc_add(json(R"({"title":"hello blocking"})"))) == R"({"id":0})", "blocking doc_add");
    const std::string found = text(c.search_query(json(R"({"match":"hello"})"), 10));
    check(found.find(R"("total":1)") != std::string::npos, "blocking search_query: " + found);
    check(text(c.db_list()) == R"({"count":1,"databases":["blocking"]})", "blocking db_list");
    check(text(c.db_delete("blocking")) == R"({"name":"blocking","ok":true})", "blocking db_delete");

    auto supervisor = proc::BlockingProcClient::connect(socket);
    check(supervisor.has_value(), "blocking supervisor connect");
    if (!supervisor) return;
    auto status = supervisor->service_status("svc");
    check(!status && method_not_found(status.error()), "blocking service_status");
    auto started = supervisor->service_start(proc::ServiceStartInput{"svc", {}, {}});
    check(!started && method_not_found(started.error()), "blocking service_start");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: consumer DEV_INDEX_SERVER\n");
        return 2;
    }
    // What is written does not depend on a server.
    check(velk::openrpc::write_compact(idx::DbSelectInput{"docs"}).value() == R"({"name":"docs"})", "record writing");
    check(!proc::ActionBuilder::create("a", "/bin/true").build().name.empty(), "builders");

    // A writable array, because mkdtemp replaces the X's in place.
    char dir[] = "/tmp/velk-consumer.XXXXXX";
    if (!::mkdtemp(dir)) return 1;
    const std::string socket = std::string(dir) + "/index.sock";
    const std::string log = std::string(dir) + "/server.log";
    // Taken before the fork so the child can compare it with getppid().
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Ends with this program, even when AddressSanitizer ends it, and holds none of its
        // output streams open.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The death signal covers only a parent that dies after prctl. If it died earlier, the
        // child already has another parent and leaves here.
        if (::getppid() != parent) ::_exit(127);
        // Close-on-exec drops this descriptor at exec, while the dup2 copies on stdout and stderr
        // stay open for the server.
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0 || ::dup2(fd, STDERR_FILENO) < 0) ::_exit(127);
        ::execl(argv[1], argv[1], "--socket", socket.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid < 0) {
        std::fprintf(stderr, "FAIL: cannot start %s\n", argv[1]);
        ::rmdir(dir);
        return 1;
    }

    int status = 0;
    // Once exited is set the child has been reaped and its pid may be reused, so it must not be
    // signalled again.
    bool exited = false, up = false;
    // Up to 500 tries 20 ms apart, about 10 seconds plus connect time. A server that cannot be
    // executed exits with 127 and ends the loop early.
    for (int i = 0; i < 500 && !up && !exited; ++i) {
        up = idx::BlockingIndexClient::connect(socket).has_value();
        exited = ::waitpid(pid, &status, WNOHANG) == pid;
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    check(up, "the server comes up");
    if (up && !exited) {
        boost::asio::io_context io;
        boost::asio::co_spawn(io, awaited(socket), [](std::exception_ptr e) { check(!e, "awaited calls end normally"); });
        // Returns when the coroutine has finished, so the three rounds run one after another on
        // the same server.
        io.run();
        on_a_pool(socket);
        blocking(socket);
    }

    if (!exited) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, &status, 0);
    }
    // Read after the server has ended and before its log is unlinked.
    if (failures != 0) std::fprintf(stderr, "server log:\n%s", read(log).c_str());
    ::unlink(socket.c_str());
    ::unlink(log.c_str());
    ::rmdir(dir);
    if (failures == 0) std::puts("ok");
    return failures == 0 ? 0 : 1;
}
