#pragma once
// Where the DOC of `doc add` and the schema of `db create --schema` come from: the argument
// itself, standard input or a file.

#include <velk/openrpc/error.hpp>

#include <cstddef>
#include <string>

namespace velk::cli {

/// The most one document may hold: what the transport takes as one request body.
inline constexpr std::size_t max_document_bytes = std::size_t{256} << 20;

/// The JSON text that `doc` stands for: "-" reads standard input, "@PATH" the file at PATH,
/// anything else is the text itself (neither form is valid JSON). An unreadable source fails
/// with "cannot read PATH: <the system's reason>"; one longer than `limit` bytes with "PATH is
/// larger than the limit of 256 MiB" ("standard input is ..."), as soon as that much was read.
velk::openrpc::Outcome<std::string> document_text(std::string doc, std::size_t limit = max_document_bytes);

}  // namespace velk::cli
