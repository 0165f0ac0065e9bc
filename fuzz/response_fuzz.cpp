// Feeds arbitrary bytes through everything a server's reply passes: the UTF-8 checks, the
// envelope reader and the readers of every result record. None of it may crash, leak or
// trip a sanitizer, whatever the bytes.

#include <velk/openrpc/envelope.hpp>
#include <velk/openrpc/utf8.hpp>
#include <velk/indexer_sdk/records.hpp>
#include <velk/proc_sdk/records.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

template <class... R>
void read_as(const openrpc::Json& value) {
    ((void)openrpc::from_json<R>(value), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)openrpc::utf8::lossy(bytes);
    if (openrpc::utf8::check(bytes)) return 0;

    auto result = openrpc::parse_rpc_response(bytes);
    if (!result) {
        (void)result.error().text();
        return 0;
    }
    namespace idx = velk_indexer_sdk;
    namespace proc = velk_proc_sdk;
    read_as<idx::RpcHealthOutput, idx::ServerPingOutput, idx::DbInfoOutput, proc::ActionSetOutput,
            proc::ServiceStartOutput, proc::ServiceStopOutput, proc::ServiceStatusOutput>(*result);
    (void)openrpc::write_pretty(idx::SearchQueryOutput{result->is_object() ? *result : openrpc::Json::object()});
    return 0;
}
