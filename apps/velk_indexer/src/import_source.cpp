/*
 * Turns the list of inputs into a run of parsed documents, handed out one at a time. open() opens
 * and checks the inputs before any is read; next() then reads them in order, with a fresh
 * DocumentStream for each, and numbers the documents with one index that runs on from input to
 * input. Documents that are skipped, too large, not JSON or merely checked in a dry run are told
 * to the ledger, and the rest are returned. A Place points into names_, so the Source must outlive
 * the Places it gives out.
 */
#include "import_source.hpp"

#include <velk/json/utf8.hpp>
#include <velk/openrpc/json.hpp>

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velk::cli::import {
namespace {

constexpr const char* standard_input = "(standard input)";
constexpr std::uint64_t progress_every = 64;  // documents between two looks at the input's position

std::string system_message(int err) { return std::generic_category().message(err); }
std::string shown(const std::string& text) { return velk::json::utf8::escaped(text); }

// A word other than these three falls back to detection rather than being refused.
StreamFormat stream_format(const std::string& format) {
    if (format == "lines") return StreamFormat::lines;
    if (format == "array") return StreamFormat::array;
    if (format == "stream") return StreamFormat::stream;
    return StreamFormat::detect;
}

// Uses the largest unit that divides the size exactly, so nothing is rounded: 2097152 gives "2
// MiB", 1572864 gives "1536 KiB" and 1500 gives "1500 bytes".
std::string size_text(std::size_t bytes) {
    if (bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    if (bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace

velk::openrpc::Outcome<Source> Source::open(const DocImport& options, std::size_t max_document, const Resumed* resumed,
                                      const std::atomic<bool>* stop) {
    // Keeps pointers to options, resumed and stop, so all three must outlive the Source.
    Source source(options, max_document, resumed, stop);
    std::vector<std::string> files = options.file;
    if (files.empty()) files.emplace_back("-");
    for (const auto& file : files) {
        Input input;
        if (file == "-") {
            input.name = standard_input;
            input.fd = STDIN_FILENO;
        } else {
            input.name = file;
            input.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            if (input.fd < 0) return velk::openrpc::Error::msg("cannot read " + shown(file) + ": " + system_message(errno));
            input.owned = true;
        }
        // Owned from here on, so that a failure below closes what was opened.
        source.inputs_.push_back(input);
        struct stat st {};
        if (::fstat(input.fd, &st) != 0)
            return velk::openrpc::Error::msg("cannot read " + shown(input.name) + ": " + system_message(errno));
        // Opening a directory for reading succeeds and the read would fail later, so it is refused
        // here with the reason that read would give.
        if (S_ISDIR(st.st_mode)) return velk::openrpc::Error::msg("cannot read " + shown(input.name) + ": " + system_message(EISDIR));
        // Pipes and terminals keep the size 0.
        if (S_ISREG(st.st_mode)) source.inputs_.back().size = static_cast<std::uint64_t>(st.st_size);
    }
    if (resumed) {
        // The recorded names are compared with the escaped form of ours. next() looks up resumed
        // documents by index alone, so results about some other input would pass over the wrong
        // documents. An input that the results do not mention is accepted.
        for (const auto& name : resumed->inputs()) {
            bool ours = false;
            for (const auto& input : source.inputs_) ours = ours || shown(input.name) == name;
            if (!ours)
                return velk::openrpc::Error::msg("the results resumed from record documents of " + name +
                                           ", which is not among the inputs");
        }
    }
    for (const auto& input : source.inputs_) source.names_.push_back(input.name);
    return source;
}

Source::Source(Source&& other) noexcept
    : options_(other.options_),
      max_document_(other.max_document_),
      resumed_(other.resumed_),
      stop_(other.stop_),
      inputs_(std::move(other.inputs_)),
      names_(std::move(other.names_)),
      at_(other.at_),
      stream_(std::move(other.stream_)),
      index_(other.index_),
      ended_(other.ended_) {
    // The destructor of the moved-from object must find no inputs, or it would close descriptors
    // that now belong to this one.
    other.inputs_.clear();
}

Source::~Source() {
    // Standard input is not owned and stays open.
    for (const auto& input : inputs_)
        if (input.owned) ::close(input.fd);
}

std::string Source::json_fault(const velk::json::JsonError& error, Place& place) {
    std::string message = error.message;
    if (error.line == 0) return message;
    const std::string suffix = " at line " + std::to_string(error.line) + " column " + std::to_string(error.column);
    if (message.ends_with(suffix)) message.resize(message.size() - suffix.size());
    place.column = error.line == 1 ? place.column + error.column - 1 : error.column;
    place.line += error.line - 1;
    return message;
}

std::optional<Item> Source::next(Ledger& ledger) {
    while (!ended_ && !ledger.stopping()) {
        if (!stream_) {
            if (at_ == inputs_.size()) break;
            stream_ = std::make_unique<DocumentStream>(inputs_[at_].fd, stream_format(options_->format), max_document_);
            if (stop_) stream_->stop_when(*stop_);
        }
        auto doc = stream_->next();
        if (!doc) {
            const std::string& name = names_[at_];
            // A fault or read error ends the whole reading, later inputs included. With neither,
            // the loop goes on to the next input.
            if (const auto& fault = stream_->fault()) {
                ledger.stop(shown(name) + ":" + std::to_string(fault->line) + ":" + std::to_string(fault->column) + ": " +
                            fault->message);
                ended_ = true;
            } else if (stream_->read_error() != 0) {
                ledger.stop("cannot read " + shown(name) + ": " + system_message(stream_->read_error()));
                ended_ = true;
            }
            // Must come before the reset and the step of at_, as it needs both the old stream and
            // its input.
            ledger.progress(stream_->consumed(), inputs_[at_].size);
            stream_.reset();
            ++at_;
            continue;
        }
        // The number is taken before any test, so skipped, oversized and bad documents use one up
        // too. After a first input of 3 documents, the second input starts at index 3.
        Place place{&names_[at_], doc->line, doc->column, index_++};
        if (place.index % progress_every == 0) ledger.progress(stream_->consumed(), inputs_[at_].size);
        // A skip of 2 passes over indexes 0 and 1. This comes before the size and JSON checks, so
        // a skipped document is not reported as bad.
        if (place.index < static_cast<std::uint64_t>(options_->skip) || (resumed_ && resumed_->added(place.index))) {
            ledger.skipped(place);
            continue;
        }
        if (doc->oversized) {
            // When bad() returns false the reading is over, and later calls of next() return
            // nothing.
            if (!ledger.bad(place, "the document is larger than the limit of " + size_text(max_document_))) ended_ = true;
            continue;
        }
        // Checked exactly as doc add checks its document.
        auto document = velk::openrpc::parse_json(std::move(doc->text));
        if (!document) {
            // A statement of its own, because json_fault also moves place to the error, and bad()
            // must get the moved one.
            const std::string message = json_fault(document.error(), place);
            if (!ledger.bad(place, message)) ended_ = true;
            continue;
        }
        // A dry run returns no Item, so a single call of next() goes through all the input unless
        // something stops it.
        if (options_->dry_run) {
            ledger.checked(place);
            continue;
        }
        return Item{std::move(*document), place};
    }
    return std::nullopt;
}

}  // namespace velk::cli::import
