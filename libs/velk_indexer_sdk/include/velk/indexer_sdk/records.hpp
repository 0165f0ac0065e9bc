/*
 * Holds the data that the client's calls send and receive, as plain structs registered with the
 * record macros. The member list given to OPENRPC_RECORD follows the declaration order, which
 * fixes the order in the written request and the position of each element when a result arrives as
 * an array. Free-form results skip member checks and keep the object in `data`.
 */
#pragma once
// Parameter and result records of the index server's methods.

#include <velk/openrpc/record.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace velk_indexer_sdk {

using Value = openrpc::Value;

struct RpcHealthInput {};
OPENRPC_RECORD(RpcHealthInput)
struct ServerPingInput {};
OPENRPC_RECORD(ServerPingInput)
struct DbListInput {};
OPENRPC_RECORD(DbListInput)
struct DbInfoInput {};
OPENRPC_RECORD(DbInfoInput)

struct DbSelectInput {
    std::string name;
};
OPENRPC_RECORD(DbSelectInput, name)

struct DbDeleteInput {
    std::string name;
};
OPENRPC_RECORD(DbDeleteInput, name)

struct DbCreateInput {
    std::string name;
    Value schema;
};
OPENRPC_RECORD(DbCreateInput, name, schema)

struct DocAddInput {
    Value document;
};
OPENRPC_RECORD(DocAddInput, document)

struct SearchQueryInput {
    Value query;
    // Unset means the member is left out of the request. No range is enforced here, so -1 is sent
    // as it is.
    std::optional<std::int64_t> limit;
    std::optional<std::int64_t> offset;
};
OPENRPC_RECORD(SearchQueryInput, query, limit, offset)

struct RpcHealthOutput {
    // Being optional, the member may be missing, so `{}` reads as a record without a status; a
    // value of another type, such as 1, is still an error.
    std::optional<std::string> status;
};
OPENRPC_RECORD(RpcHealthOutput, status)

struct ServerPingOutput {
    std::optional<std::string> status;
    std::optional<std::string> version;
};
OPENRPC_RECORD(ServerPingOutput, status, version)

// Free-form results: the server decides their members; each record holds the whole object.
struct DbListOutput {
    Value data;
};
OPENRPC_FREEFORM_RECORD(DbListOutput)
struct DbCreateOutput {
    Value data;
};
OPENRPC_FREEFORM_RECORD(DbCreateOutput)
struct DbDeleteOutput {
    Value data;
};
OPENRPC_FREEFORM_RECORD(DbDeleteOutput)
struct DbSelectOutput {
    Value data;
};
OPENRPC_FREEFORM_RECORD(DbSelectOutput)
struct DbInfoOutput {
    Value data;
};
OPENRPC_FREEFORM_RECORD(DbInfoOutput)
struct DocAddOutput {
    Value data;
};
OPENRPC_FREEFORM_RECORD(DocAddOutput)
struct SearchQueryOutput {
    Value data;
};
OPENRPC_FREEFORM_RECORD(SearchQueryOutput)

}  // namespace velk_indexer_sdk
