// Feeds arbitrary bytes through everything a server's reply passes: the UTF-8 checks, the
// envelope reader and the readers of every result record. None of it may crash, leak or
// trip a sanitizer, whatever the bytes. The JSON reader and writer must also match the
// nlohmann-based reference exactly: the same text written, or the same message, also when texts
// and arrays share their work out to helper threads from a few bytes on, as large ones do.

#include "document.hpp"
#include <velk_json_test/reference.hpp>

#include <velk/openrpc/envelope.hpp>
#include <velk/json/utf8.hpp>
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
void read_as(const velk::openrpc::Value& value) {
    ((void)velk::openrpc::from_json<R>(value), ...);
}

std::string lean(std::string_view text, bool reject_duplicates, const velk::json::Sharing& sharing) {
    auto v = velk::json::parse_json(text, {.reject_duplicate_top_level_members = reject_duplicates, .sharing = sharing});
    if (!v) return "error " + v.error().message;
    auto out = velk::json::write_json(*v, 2, sharing);
    return out ? "ok " + *out : "error " + out.error().message;
}

std::string reference(std::string_view text, bool reject_duplicates) {
    auto v = velk::json::reference::parse(text, reject_duplicates);
    if (!v) return "error " + v.error().message;
    auto out = velk::json::reference::dump(*v, 2);
    return out ? "ok " + *out : "error " + out.error().message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // Each input is read once with one thread, in the reading mode its length picks; one in
    // eight again with the work shared out from a few bytes on, which starts helper threads.
    static constexpr velk::json::Sharing alone{.threads = 0},
        shared{.text_bytes = 64, .array_words = 16, .batch_words = 4, .threads = 2};
    const bool reject = size % 2 == 1;
    const std::string theirs = reference(bytes, reject);
    // A string the reference cannot hold apart from its own number mark: nothing to compare.
    const bool comparable = theirs.find("the reference's number mark") == std::string::npos;
    const bool share = (size + (size ? data[0] : 0u)) % 8 == 0;
    for (const auto* sharing : {&alone, share ? &shared : nullptr}) {
        if (!sharing || !comparable) continue;
        const std::string ours = lean(bytes, reject, *sharing);
        if (ours != theirs) {
            std::fprintf(stderr, "differs from the reference%s:\n  ours:   %s\n  theirs: %s\n",
                         sharing == &shared ? " (shared out)" : "", ours.c_str(), theirs.c_str());
            std::abort();
        }
    }

    (void)velk::json::utf8::lossy(bytes);
    auto result = velk::openrpc::parse_rpc_response(bytes);
    if (!result) {
        (void)result.error().text();
        return 0;
    }
    namespace idx = velk::indexer;
    namespace proc = velk::proc;
    read_as<idx::RpcHealthOutput, idx::ServerPingOutput, idx::DbInfoOutput, proc::ActionSetOutput,
            proc::ServiceStartOutput, proc::ServiceStopOutput, proc::ServiceStatusOutput>(*result);
    (void)velk::openrpc::write_pretty(idx::SearchQueryOutput{result->is_object() ? *result : velk::openrpc::Value::object()});
    return 0;
}
