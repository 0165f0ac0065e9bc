#pragma once
// The documents of one input of `doc import`, read as a stream: JSON lines, one JSON array
// whose elements are the documents, or JSON values one after another. gzip and zstd input is
// decompressed on the way. Only the document at hand (up to a bound) and one read's worth of
// input are held, whatever the input's size.

#include "document_input.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

namespace velk::cli {

/// How an input is split into documents.
/// - `lines`: one document a line; blank lines, white space before a document and one CR
///   before the newline are skipped.
/// - `array`: one JSON array whose elements are the documents.
/// - `stream`: JSON values one after another, separated by white space or by nothing where
///   the next value begins with a bracket or quote (`1 2`, `{}{}`, pretty values over many
///   lines), as `jq '.[]'` writes them. A value is cut by a structural scan (strings, escapes,
///   brackets): an object or array ends at its closing bracket, a string at its closing quote,
///   any other value at white space or a structural byte.
/// - `detect`: the first byte that is not white space decides. "[" is an array. Otherwise the
///   input is a stream when its first line ends inside an object or array that the line opened,
///   outside a string, right after "{", "[" or "," (where pretty printers break lines); in every
///   other case (the first value ends on its first line, the line ends inside a string or after
///   a truncated value, the first value is longer than the bound) it is JSON lines, so that one
///   bad line never swallows the next.
enum class StreamFormat { detect, lines, array, stream };

/// One document as it stands in the input, not yet read as JSON. Its text begins at `line`
/// and `column`, so a position the JSON reader gives within the text, (l, c) from 1, is at line
/// `line + l - 1` of the input, and at column `column + c - 1` when l is 1, else c.
struct StreamDocument {
    std::string text;          // the document's text as it stands (empty when oversized)
    std::uint64_t line = 0;    // where it begins in the input, from 1
    std::uint64_t column = 0;  // byte column where it begins, from 1
    bool oversized = false;    // longer than the bound: its bytes were dropped as read; the stream goes on after it
};

/// A fault of the input itself, past which no document can be told apart: a broken array, or
/// compressed input that is corrupt or truncated. Its place is where the stream stopped (the
/// beginning of the document it was reading, in the decompressed text).
struct StreamFault {
    std::uint64_t line = 0, column = 0;
    std::string message;
};

class DocumentStream {
public:
    /// Reads from `fd` (not closed here); input that begins with the magic bytes of gzip (1f 8b)
    /// or zstd (28 b5 2f fd) is decompressed, concatenated members or frames included. A
    /// document longer than `max_document` bytes (its text: a line's CR and the white space
    /// before an element's "," do not count) comes back as `oversized`, as soon as that much of
    /// it was read, holding no more than that and one read.
    DocumentStream(int fd, StreamFormat format, std::size_t max_document = max_document_bytes);
    ~DocumentStream();
    DocumentStream(const DocumentStream&) = delete;
    DocumentStream& operator=(const DocumentStream&) = delete;

    /// The next document; nothing at the end of the input, or after a fault (then `fault()`
    /// says what) or a read error (then `read_error()` holds its errno).
    std::optional<StreamDocument> next();
    const std::optional<StreamFault>& fault() const { return fault_; }
    int read_error() const { return read_error_; }
    /// Bytes read from `fd` so far (compressed bytes, when compressed), for progress.
    std::uint64_t consumed() const { return consumed_; }
    /// The format, `detect` until the first document told it.
    StreamFormat format() const { return format_; }
    /// Ends the stream at its next read once `stop` is set (from a signal handler, say): what
    /// was read before may still come, the document at hand is dropped, nothing more is read.
    /// So a stop ends even the skipping of a document without an end. A read that a signal
    /// interrupts looks too: with a handler installed without SA_RESTART, a stop also ends a
    /// read that waits on a pipe.
    void stop_when(const std::atomic<bool>& stop) { stop_ = &stop; }

private:
    class Decoder;  // gzip or zstd
    // Where a document ends, scanned byte by byte; kept between calls for one whose end is not
    // yet read.
    struct Scan {
        std::size_t depth = 0;
        bool in_string = false, escaped = false, started = false;
    };

    bool fill();        // appends what one read gives, decompressed; false at the end, on a fault or an error
    bool first_read();  // the first read, which tells compressed input by its magic bytes
    void append(std::size_t n);  // what chunk_ holds, to buffer_
    ssize_t read_input(char* to, std::size_t room);  // one read, counted; -1 on an error or a stop
    bool failed() const { return fault_ || read_error_ != 0 || stopped_; }
    bool stopping();  // whether the stop flag was set: then the stream ends
    void set_fault(std::uint64_t line, std::uint64_t column, std::string message);
    std::uint64_t column() const { return base_ + at_ - line_start_ + 1; }
    void pass(std::size_t to);  // moves at_ to `to`, counting the lines passed
    bool skip_space();          // white space, counting lines; false at the end
    StreamFormat detect();
    std::optional<StreamDocument> next_line();
    std::optional<StreamDocument> next_element();
    std::optional<StreamDocument> next_value();
    std::optional<StreamDocument> cut();  // the element or value that begins at at_
    std::size_t element_end(std::size_t off);
    std::size_t value_end(std::size_t off);
    bool squeeze(std::size_t& off);  // drops white space after an element that is still within the bound
    bool skip_rest();                // past the rest of an oversized document; false at the end
    void end_element();              // past the "," or "]" after an element

    int fd_;
    StreamFormat format_;
    std::size_t max_;
    std::string buffer_;
    std::unique_ptr<char[]> chunk_;  // what one read fills, decompressed
    std::unique_ptr<char[]> raw_;    // compressed input, when it is
    std::size_t raw_at_ = 0, raw_end_ = 0;
    std::unique_ptr<Decoder> decoder_;
    std::size_t at_ = 0;  // in buffer_: the first byte not yet taken
    bool eof_ = false, raw_eof_ = false, stopped_ = false;
    const std::atomic<bool>* stop_ = nullptr;
    int read_error_ = 0;
    std::uint64_t consumed_ = 0;
    std::uint64_t base_ = 0;        // where buffer_ begins in the decompressed input
    std::uint64_t line_ = 1;        // the line of at_
    std::uint64_t line_start_ = 0;  // where that line begins in the decompressed input
    enum class ArrayState { before, open, done } array_ = ArrayState::before;
    Scan scan_;
    bool squeezed_ = false;  // white space after the element at hand was dropped: its text is in kept_
    std::string kept_;
    bool skipping_ = false;  // in an oversized document, which began at:
    std::uint64_t skip_line_ = 0, skip_column_ = 0;
    std::optional<StreamFault> fault_;
};

}  // namespace velk::cli
