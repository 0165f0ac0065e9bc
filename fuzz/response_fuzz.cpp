// Feeds arbitrary bytes through everything a server's reply passes: the UTF-8 checks, the
// envelope reader and the readers of every result record. None of it may crash, leak or
// trip a sanitizer, whatever the bytes. The JSON reader and writer must also match the
// nlohmann-based reference exactly: the same text written, or the same message.

#include "reference_json.hpp"

#include <velk/openrpc/envelope.hpp>
#include <velk/openrpc/utf8.hpp>
#include <velk/indexer_sdk/records.hpp>
#include <velk/proc_sdk/records.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

template <class... R>
void read_as(const openrpc::Value& value) {
    ((void)openrpc::from_json<R>(value), ...);
}

std::string lean(std::string_view text, bool reject_duplicates) {
    auto v = openrpc::parse_json(text, {.reject_duplicate_top_level_members = reject_duplicates});
    if (!v) return "error " + v.error().message;
    auto out = openrpc::write_json(*v, 2);
    return out ? "ok " + *out : "error " + out.error().message;
}

std::string reference(std::string_view text, bool reject_duplicates) {
    auto v = openrpc::reference::parse(text, reject_duplicates);
    if (!v) return "error " + v.error().message;
    auto out = openrpc::reference::dump(*v, 2);
    return out ? "ok " + *out : "error " + out.error().message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (const bool reject : {false, true}) {
        const std::string ours = lean(bytes, reject), theirs = reference(bytes, reject);
        if (ours != theirs) {
            std::fprintf(stderr, "differs from the reference:\n  ours:   %s\n  theirs: %s\n", ours.c_str(), theirs.c_str());
            std::abort();
        }
    }

    (void)openrpc::utf8::lossy(bytes);
    auto result = openrpc::parse_rpc_response(bytes);
    if (!result) {
        (void)result.error().text();
        return 0;
    }
    namespace idx = velk_indexer_sdk;
    namespace proc = velk_proc_sdk;
    read_as<idx::RpcHealthOutput, idx::ServerPingOutput, idx::DbInfoOutput, proc::ActionSetOutput,
            proc::ServiceStartOutput, proc::ServiceStopOutput, proc::ServiceStatusOutput>(*result);
    (void)openrpc::write_pretty(idx::SearchQueryOutput{result->is_object() ? *result : openrpc::Value::object()});
    return 0;
}
