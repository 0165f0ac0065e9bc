#pragma once
// The documents of one input of `doc import`, read as a stream: JSON lines, or one JSON array
// whose elements are the documents. Only the document at hand and one read's worth of input
// are held, whatever the input's size.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace velk_indexer {

enum class StreamFormat { detect, lines, array, stream };

/// One document's text as it stands in the input (not yet read as JSON), and the line it
/// starts on, counted from 1.
struct StreamDocument {
    std::string text;
    std::uint64_t line = 0;
    std::uint64_t column = 1;
    bool oversized = false;
};

/// A fault of the input itself, past which no document can be told apart.
struct StreamFault {
    std::uint64_t line = 0, column = 1;
    std::string message;
};

class DocumentStream {
public:
    /// Reads from `fd` (not closed here); `detect` looks at the first byte that is not white
    /// space: "[" is an array.
    DocumentStream(int fd, StreamFormat format, std::size_t = 0);

    /// The next document; nothing at the end of the input, or after a fault (then `fault()`
    /// says what) or a read error (then `read_error()` holds its errno).
    std::optional<StreamDocument> next();
    const std::optional<StreamFault>& fault() const { return fault_; }
    int read_error() const { return read_error_; }
    /// Bytes of the input past the documents taken so far.
    std::uint64_t consumed() const { return base_ + at_; }

private:
    bool fill();  // reads more; false at the end or on an error
    std::optional<StreamDocument> next_line();
    std::optional<StreamDocument> next_element();
    bool skip_space();  // in the array: white space, counting lines; false at the end

    int fd_;
    StreamFormat format_;
    std::string buffer_;
    std::unique_ptr<char[]> chunk_;  // what one read fills
    std::size_t at_ = 0;  // in buffer_
    bool eof_ = false;
    int read_error_ = 0;
    std::uint64_t line_ = 1;
    std::uint64_t base_ = 0;  // where buffer_ begins in the input
    enum class ArrayState { before, open, done } array_ = ArrayState::before;
    std::optional<StreamFault> fault_;
};

}  // namespace velk_indexer
