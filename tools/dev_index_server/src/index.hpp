#pragma once
// The in-memory databases of the development index server and their JSON-RPC methods.

#include <dev_rpc/server.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace dev_index {

using Json = nlohmann::json;

// Application error codes, beside the JSON-RPC ones.
inline constexpr int unknown_database = -32001;
inline constexpr int no_database_selected = -32002;
inline constexpr int database_exists = -32003;

/// Lower-cased words: runs of ASCII letters and digits and of bytes >= 0x80, so UTF-8
/// letters stay inside their words; only ASCII is case-folded.
std::vector<std::string> tokenize(std::string_view text);

struct Database {
    Json schema;
    std::vector<std::string> text_fields;  // fields of type "text": the searchable ones
    std::vector<Json> documents;           // in insertion order; the position is the id
    std::vector<std::unordered_map<std::string, std::uint32_t>> term_counts;  // per document
    std::vector<std::uint32_t> lengths;                                        // per document
    std::unordered_map<std::string, std::uint32_t> document_frequency;
    std::uint64_t total_length = 0;
};

/// All databases and the server-wide selection, behind one lock.
class Index {
public:
    explicit Index(std::string version) : version_(std::move(version)) {}

    void register_methods(dev_rpc::Dispatcher& dispatcher);

    Json db_list();
    Json db_create(const Json& params);
    Json db_delete(const Json& params);
    Json db_select(const Json& params);
    Json db_info();
    Json doc_add(const Json& params);
    Json search_query(const Json& params);

private:
    Database& selected();  // caller holds mutex_

    std::string version_;
    std::mutex mutex_;
    std::map<std::string, Database> databases_;
    std::optional<std::string> selected_;
};

}  // namespace dev_index
