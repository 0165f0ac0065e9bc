#pragma once
// doc import's source: every input opened and checked before anything is sent, then read on
// one thread: split into documents, skipped, read as JSON and checked as doc add checks its
// DOC. What is not sent is told to the ledger here.

#include "command.hpp"
#include "document_stream.hpp"
#include "import_ledger.hpp"

#include <velk/json/value.hpp>
#include <velk/openrpc/outcome.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velk::cli::import {

/// A document to send.
struct Item {
    velk::json::Value document;
    Place place;
};

class Source {
public:
    /// Opens every FILE ("-" or none: standard input); fails naming the first that cannot be
    /// read (missing, unreadable, a directory). `max_document` bounds each document's text;
    /// `stop`, once set, ends the reading even inside a document (an endless one, say).
    static velk::openrpc::Outcome<Source> open(const DocImport& options, std::size_t max_document,
                                         const Resumed* resumed = nullptr, const std::atomic<bool>* stop = nullptr);

    Source(Source&&) noexcept;
    ~Source();

    /// The next document to send, those before it that are not told to the ledger; nothing
    /// at the end of the last input, once the ledger stops, or when a fault ends the reading.
    std::optional<Item> next(Ledger& ledger);

private:
    struct Input {
        std::string name;  // as messages show it
        int fd = -1;
        bool owned = false;
        std::uint64_t size = 0;  // of a regular file, for the progress line
    };
    Source(const DocImport& options, std::size_t max_document, const Resumed* resumed, const std::atomic<bool>* stop)
        : options_(&options), max_document_(max_document), resumed_(resumed), stop_(stop) {}
    // The message of a document that is not JSON, its own position folded into the input's.
    static std::string json_fault(const velk::json::JsonError& error, Place& place);

    const DocImport* options_;
    std::size_t max_document_;
    const Resumed* resumed_;
    const std::atomic<bool>* stop_;
    std::vector<Input> inputs_;
    std::deque<std::string> names_;  // what Places point at
    std::size_t at_ = 0;             // the input being read
    std::unique_ptr<DocumentStream> stream_;
    std::uint64_t index_ = 0;
    bool ended_ = false;
};

}  // namespace velk::cli::import
