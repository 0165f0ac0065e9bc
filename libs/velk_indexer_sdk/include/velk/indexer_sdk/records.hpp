#pragma once
// Parameter and result records of the index server's methods.

#include <velk/openrpc/record.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace velk::indexer {

using Value = velk::openrpc::Value;

struct RpcHealthInput {};
VELK_RECORD(RpcHealthInput)
struct ServerPingInput {};
VELK_RECORD(ServerPingInput)
struct DbListInput {};
VELK_RECORD(DbListInput)
struct DbInfoInput {};
VELK_RECORD(DbInfoInput)

struct DbSelectInput {
    std::string name;
};
VELK_RECORD(DbSelectInput, name)

struct DbDeleteInput {
    std::string name;
};
VELK_RECORD(DbDeleteInput, name)

struct DbCreateInput {
    std::string name;
    Value schema;
};
VELK_RECORD(DbCreateInput, name, schema)

struct DocAddInput {
    Value document;
};
VELK_RECORD(DocAddInput, document)

struct SearchQueryInput {
    Value query;
    // Unset means the member is left out of the request. No range is enforced here, so -1 is sent
    // as it is.
    std::optional<std::int64_t> limit;
    std::optional<std::int64_t> offset;
};
VELK_RECORD(SearchQueryInput, query, limit, offset)

struct RpcHealthOutput {
    // Being optional, the member may be missing, so `{}` reads as a record without a status; a
    // value of another type, such as 1, is still an error.
    std::optional<std::string> status;
};
VELK_RECORD(RpcHealthOutput, status)

struct ServerPingOutput {
    std::optional<std::string> status;
    std::optional<std::string> version;
};
VELK_RECORD(ServerPingOutput, status, version)

// Free-form results: the server decides their members; each record holds the whole object.
struct DbListOutput {
    Value data;
};
VELK_FREEFORM_RECORD(DbListOutput)
struct DbCreateOutput {
    Value data;
};
VELK_FREEFORM_RECORD(DbCreateOutput)
struct DbDeleteOutput {
    Value data;
};
VELK_FREEFORM_RECORD(DbDeleteOutput)
struct DbSelectOutput {
    Value data;
};
VELK_FREEFORM_RECORD(DbSelectOutput)
struct DbInfoOutput {
    Value data;
};
VELK_FREEFORM_RECORD(DbInfoOutput)
struct DocAddOutput {
    Value data;
};
VELK_FREEFORM_RECORD(DocAddOutput)
struct SearchQueryOutput {
    Value data;
};
VELK_FREEFORM_RECORD(SearchQueryOutput)

}  // namespace velk::indexer
