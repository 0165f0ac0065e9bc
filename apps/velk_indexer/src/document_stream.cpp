#include "document_stream.hpp"

#include <cerrno>

#include <unistd.h>

namespace velk_indexer {
namespace {

constexpr std::size_t read_bytes = 1 << 18;  // each of its pages faults in once: no more than reading wants

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool blank(const std::string& text) {
    for (const char c : text)
        if (!space(c)) return false;
    return true;
}

}  // namespace

DocumentStream::DocumentStream(int fd, StreamFormat format, std::size_t) : fd_(fd), format_(format) {}

bool DocumentStream::fill() {
    if (eof_ || read_error_ != 0) return false;
    if (at_ > 0) {
        buffer_.erase(0, at_);
        base_ += at_;
        at_ = 0;
    }
    // Read into a block of its own that nothing zeroes: pages the read does not reach are never
    // touched, so a small input costs a page, not a megabyte of page faults.
    if (!chunk_) chunk_.reset(new char[read_bytes]);
    for (;;) {
        const ssize_t n = ::read(fd_, chunk_.get(), read_bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) buffer_.append(chunk_.get(), static_cast<std::size_t>(n));
        if (n < 0) read_error_ = errno;
        if (n == 0) eof_ = true;
        return n > 0;
    }
}

std::optional<StreamDocument> DocumentStream::next() {
    if (fault_) return std::nullopt;
    if (format_ == StreamFormat::detect) {
        for (std::size_t off = 0;; ++off) {
            if (at_ + off == buffer_.size() && !fill()) return std::nullopt;  // nothing but white space
            if (!space(buffer_[at_ + off])) {
                format_ = buffer_[at_ + off] == '[' ? StreamFormat::array : StreamFormat::lines;
                break;
            }
        }
    }
    return format_ == StreamFormat::array ? next_element() : next_line();
}

std::optional<StreamDocument> DocumentStream::next_line() {
    for (;;) {
        std::size_t off = 0;  // from at_, up to where no newline was found
        std::optional<StreamDocument> doc;
        for (;;) {
            const auto nl = buffer_.find('\n', at_ + off);
            if (nl != std::string::npos) {
                doc = StreamDocument{buffer_.substr(at_, nl - at_), line_++};
                at_ = nl + 1;
                break;
            }
            off = buffer_.size() - at_;
            if (!fill()) {
                if (at_ == buffer_.size()) return std::nullopt;
                doc = StreamDocument{buffer_.substr(at_), line_++};  // the last line, without its newline
                at_ = buffer_.size();
                break;
            }
        }
        if (!doc->text.empty() && doc->text.back() == '\r') doc->text.pop_back();
        if (!blank(doc->text)) return doc;
    }
}

bool DocumentStream::skip_space() {
    for (;;) {
        if (at_ == buffer_.size() && !fill()) return false;
        const char c = buffer_[at_];
        if (!space(c)) return true;
        if (c == '\n') ++line_;
        ++at_;
    }
}

std::optional<StreamDocument> DocumentStream::next_element() {
    if (array_ == ArrayState::before) {
        if (!skip_space()) return std::nullopt;
        if (buffer_[at_] != '[') {
            fault_ = StreamFault{line_, 1, "expected '[' to begin the array of documents"};
            return std::nullopt;
        }
        ++at_;
        array_ = ArrayState::open;
        if (skip_space() && buffer_[at_] == ']') {
            ++at_;
            array_ = ArrayState::done;
        }
    }
    if (array_ == ArrayState::done) {
        if (skip_space()) fault_ = StreamFault{line_, 1, "unexpected text after the array of documents"};
        return std::nullopt;
    }
    if (!skip_space()) {
        if (read_error_ == 0) fault_ = StreamFault{line_, 1, "the array of documents is not closed"};
        return std::nullopt;
    }
    // The element runs to the first "," or "]" outside strings and brackets.
    const std::uint64_t first_line = line_;
    std::size_t depth = 0, off = 0;
    bool in_string = false, escaped = false;
    for (;; ++off) {
        if (at_ + off == buffer_.size() && !fill()) {
            if (read_error_ == 0) fault_ = StreamFault{first_line, 1, "the array of documents is not closed"};
            return std::nullopt;
        }
        const char c = buffer_[at_ + off];
        if (c == '\n') ++line_;
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') ++depth;
        else if ((c == ']' || c == '}') && depth > 0) --depth;
        else if ((c == ',' || c == ']') && depth == 0) break;
    }
    StreamDocument doc{buffer_.substr(at_, off), first_line};
    while (!doc.text.empty() && space(doc.text.back())) doc.text.pop_back();
    if (buffer_[at_ + off] == ']') array_ = ArrayState::done;
    at_ += off + 1;
    return doc;
}

}  // namespace velk_indexer
