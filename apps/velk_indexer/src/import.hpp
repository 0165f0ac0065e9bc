#pragma once
// doc import: many documents from files or standard input, added under the selection lock in
// short slices, with a summary to resume from.

#include "command.hpp"

#include <boost/asio/awaitable.hpp>

namespace velk::cli {

/// Prints each failed document as "INPUT:LINE: message" on standard error as it comes, and the
/// summary on standard output at the end; yields the run's end: 0 when every document was
/// added, 1 when any failed or the import stopped, 128 + the signal after SIGINT or SIGTERM.
boost::asio::awaitable<Exit> run_import(const IndexCall& call, const DocImport& import);

}  // namespace velk::cli
