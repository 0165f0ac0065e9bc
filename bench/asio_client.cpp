// The least a client on the program's runtime does: bench/c_client.c's socket work (a probe
// connection, then one connection per call with the same request bytes, the whole response
// read) in one Asio coroutine, with the C++ runtime linked as the program links it. Beside
// the C client it shows what the runtime alone costs a run.
//   asio_client SOCKET BODY
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace asio = boost::asio;
using asio::local::stream_protocol;

namespace {

int status = 1;

asio::awaitable<void> call(std::string path, std::string body) {
    auto executor = co_await asio::this_coro::executor;
    const stream_protocol::endpoint endpoint(path);
    {
        stream_protocol::socket probe(executor);
        probe.connect(endpoint);
    }
    stream_protocol::socket socket(executor);
    co_await socket.async_connect(endpoint, asio::use_awaitable);
    const std::string request = "POST /rpc HTTP/1.1\r\ncontent-type: application/json\r\nhost: localhost\r\n"
                                "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
    std::string response;
    char chunk[4096];
    for (;;) {
        const auto [error, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        response.append(chunk, n);
        const auto head = response.find("\r\n\r\n");
        const auto length = response.find("Content-Length: ");
        if (error || (head != std::string::npos && length != std::string::npos &&
                      response.size() >= head + 4 + std::strtoul(response.c_str() + length + 16, nullptr, 10)))
            break;
    }
    status = response.starts_with("HTTP/1.1 2") ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SOCKET BODY\n", argv[0]);
        return 2;
    }
    asio::io_context runtime(1);
    asio::co_spawn(runtime, call(argv[1], argv[2]), asio::detached);
    runtime.run();
    return status;
}
