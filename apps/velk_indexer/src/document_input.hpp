#pragma once
// Where the DOC of `doc add` comes from: the argument itself, standard input or a file.

#include <velk/openrpc/error.hpp>

#include <string>

namespace velk_indexer {

/// The JSON text that `doc` stands for: "-" reads standard input, "@PATH" the file at PATH,
/// anything else is the text itself (neither form is valid JSON). An unreadable source fails
/// with "cannot read PATH: <the system's reason>".
openrpc::Outcome<std::string> document_text(std::string doc);

}  // namespace velk_indexer
