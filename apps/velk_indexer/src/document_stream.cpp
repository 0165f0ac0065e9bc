#include "document_stream.hpp"

#define ZLIB_CONST
#include <zlib.h>
#include <zstd.h>

#include <velk/json/utf8.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <dlfcn.h>
#include <unistd.h>

namespace velk::cli {
namespace {

constexpr std::size_t read_bytes = 1 << 18;  // each of its pages faults in once: no more than reading wants
constexpr auto npos = std::string::npos;

std::optional<StreamDocument> oversized(std::uint64_t line, std::uint64_t column) {
    return std::optional<StreamDocument>(std::in_place, std::string(), line, column, true);
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool structural(char c) { return c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':' || c == '"'; }

// The decompression libraries are loaded when compressed input is first met. Linked, they would
// be mapped and relocated at every start of the program, which most runs make without reading
// any input: 0.1 ms a run, a tenth of a ping.
template <class F>
bool bind(void* lib, F& f, const char* name) {
    f = reinterpret_cast<F>(::dlsym(lib, name));
    return f != nullptr;
}

// The library's functions, or why it cannot be had.
template <class Functions>
struct Library {
    Functions f{};
    std::string error;
};

struct Zlib {
    decltype(&inflateInit2_) init;
    decltype(&::inflate) inflate;
    decltype(&inflateReset) reset;
    decltype(&inflateEnd) end;
};

struct Zstd {
    decltype(&ZSTD_createDStream) create;
    decltype(&ZSTD_freeDStream) free;
    decltype(&ZSTD_decompressStream) decompress;
    decltype(&ZSTD_isError) is_error;
    decltype(&ZSTD_getErrorName) error_name;
};

template <class Functions, class Bind>
Library<Functions> load(const char* soname, Bind bind_all) {
    Library<Functions> lib;
    void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);  // kept open for the process
    if (!handle) lib.error = velk::json::utf8::escaped(::dlerror());
    else if (!bind_all(handle, lib.f)) lib.error = std::string(soname) + " lacks a function it should have";
    return lib;
}

const Library<Zlib>& zlib() {
    static const auto lib = load<Zlib>("libz.so.1", [](void* h, Zlib& z) {
        return bind(h, z.init, "inflateInit2_") && bind(h, z.inflate, "inflate") && bind(h, z.reset, "inflateReset") &&
               bind(h, z.end, "inflateEnd");
    });
    return lib;
}

const Library<Zstd>& zstd() {
    static const auto lib = load<Zstd>("libzstd.so.1", [](void* h, Zstd& z) {
        return bind(h, z.create, "ZSTD_createDStream") && bind(h, z.free, "ZSTD_freeDStream") &&
               bind(h, z.decompress, "ZSTD_decompressStream") && bind(h, z.is_error, "ZSTD_isError") &&
               bind(h, z.error_name, "ZSTD_getErrorName");
    });
    return lib;
}

}  // namespace

// Compressed input, decoded from one fixed buffer into another: beside them it takes the
// library's own state, for zstd the frame's window (8 MiB at most up to level 19; libzstd
// refuses frames that want more than 128 MiB).
class DocumentStream::Decoder {
public:
    enum class Kind { gzip, zstd };
    explicit Decoder(Kind kind) : kind_(kind) {
        if (kind_ == Kind::gzip) {
            if (!zlib().error.empty()) error_ = "cannot load zlib: " + zlib().error;
            else if (zlib().f.init(&z_, 15 + 16, ZLIB_VERSION, static_cast<int>(sizeof z_)) != Z_OK) error_ = "out of memory";  // 16: gzip framing
            else started_ = true;
        } else {
            if (!zstd().error.empty()) error_ = "cannot load libzstd: " + zstd().error;
            else if (!(zstd_ = zstd().f.create())) error_ = "out of memory";
        }
    }
    ~Decoder() {
        if (started_) zlib().f.end(&z_);
        if (zstd_) zstd().f.free(zstd_);
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    const char* name() const { return kind_ == Kind::gzip ? "gzip" : "zstd"; }
    const std::string& error() const { return error_; }
    // At the end of a member or frame, where the input may end.
    bool between() const { return kind_ == Kind::gzip ? member_done_ : frame_left_ == 0; }

    // Decodes from [in, end) into out[0, room): the bytes written; `in` moves past what was read.
    std::size_t decode(const char*& in, const char* end, char* out, std::size_t room) {
        if (!error_.empty()) return 0;
        if (kind_ == Kind::zstd) {
            const Zstd& z = zstd().f;
            ZSTD_inBuffer from{in, static_cast<std::size_t>(end - in), 0};
            ZSTD_outBuffer to{out, room, 0};
            const std::size_t rc = z.decompress(zstd_, &to, &from);  // reads on into the next frame itself
            in += from.pos;
            if (z.is_error(rc)) error_ = z.error_name(rc);
            else if (from.pos > 0 || to.pos > 0) frame_left_ = rc;  // a call without input past a frame's end says nothing of it
            return to.pos;
        }
        const Zlib& z = zlib().f;
        if (member_done_) {  // another member may follow
            if (in == end) return 0;
            z.reset(&z_);
            member_done_ = false;
        }
        z_.next_in = reinterpret_cast<const Bytef*>(in);
        z_.avail_in = static_cast<uInt>(end - in);
        z_.next_out = reinterpret_cast<Bytef*>(out);
        z_.avail_out = static_cast<uInt>(room);
        const int rc = z.inflate(&z_, Z_NO_FLUSH);
        in = reinterpret_cast<const char*>(z_.next_in);
        if (rc == Z_STREAM_END) member_done_ = true;
        else if (rc != Z_OK && rc != Z_BUF_ERROR) error_ = z_.msg ? z_.msg : rc == Z_MEM_ERROR ? "out of memory" : "error " + std::to_string(rc);
        return room - z_.avail_out;
    }

private:
    Kind kind_;
    z_stream z_{};
    bool started_ = false;
    ZSTD_DStream* zstd_ = nullptr;
    bool member_done_ = false;
    std::size_t frame_left_ = 1;
    std::string error_;
};

DocumentStream::DocumentStream(int fd, StreamFormat format, std::size_t max_document)
    : fd_(fd), format_(format), max_(std::min(max_document, npos / 4)) {}

DocumentStream::~DocumentStream() = default;

void DocumentStream::set_fault(std::uint64_t line, std::uint64_t column, std::string message) {
    fault_ = StreamFault{line, column, std::move(message)};
}

bool DocumentStream::stopping() {
    if (stop_ && stop_->load(std::memory_order_relaxed)) stopped_ = true;
    return stopped_;
}

ssize_t DocumentStream::read_input(char* to, std::size_t room) {
    for (;;) {
        const ssize_t n = ::read(fd_, to, room);
        if (n >= 0) {
            consumed_ += static_cast<std::size_t>(n);
            return n;
        }
        if (errno != EINTR) {
            read_error_ = errno;
            return -1;
        }
        if (stopping()) return -1;
    }
}

bool DocumentStream::fill() {
    if (eof_ || failed() || stopping()) return false;
    if (at_ > 0) {
        buffer_.erase(0, at_);
        base_ += at_;
        at_ = 0;
    }
    if (!chunk_) return first_read();
    if (!decoder_) {
        const ssize_t n = read_input(chunk_.get(), read_bytes);
        if (n > 0) append(static_cast<std::size_t>(n));
        if (n == 0) eof_ = true;
        return n > 0;
    }
    for (;;) {
        if (raw_at_ == raw_end_ && !raw_eof_) {
            const ssize_t n = read_input(raw_.get(), read_bytes);
            if (n < 0) return false;
            raw_at_ = 0;
            raw_end_ = static_cast<std::size_t>(n);
            raw_eof_ = n == 0;
        }
        const char* in = raw_.get() + raw_at_;
        const std::size_t n = decoder_->decode(in, raw_.get() + raw_end_, chunk_.get(), read_bytes);
        const bool stuck = n == 0 && in == raw_.get() + raw_at_ && raw_at_ < raw_end_;  // never so, but it would loop
        raw_at_ = static_cast<std::size_t>(in - raw_.get());
        if (!decoder_->error().empty() || stuck) {
            const std::string why = stuck ? "the decoder stopped" : decoder_->error();
            set_fault(line_, column(), std::string("not a valid ") + decoder_->name() + " stream: " + why);
            return false;
        }
        if (n > 0) {
            append(n);
            return true;
        }
        if (raw_eof_ && raw_at_ == raw_end_) {
            if (!decoder_->between()) set_fault(line_, column(), std::string("the ") + decoder_->name() + " stream is truncated");
            eof_ = true;
            return false;
        }
    }
}

void DocumentStream::append(std::size_t n) {
    // What is kept never passes the bound and one read. A small buffer grows as strings do; a
    // larger one takes at once all the bound lets it hold, so that it never grows by copying into
    // a second one beside it, twice its size. Its pages are still touched only as it fills.
    if (buffer_.size() + n > buffer_.capacity() && buffer_.capacity() >= 4 * read_bytes)
        buffer_.reserve(std::min(max_, max_document_bytes) + 2 + read_bytes);
    buffer_.append(chunk_.get(), n);
}

bool DocumentStream::first_read() {
    // Read into a block of its own that nothing zeroes: pages the read does not reach are never
    // touched, so a small input costs a page, not a megabyte of page faults.
    chunk_.reset(new char[read_bytes]);
    std::size_t have = 0;
    while (have < 4) {  // enough for the magic bytes, also from a pipe that gives a byte at a time
        const ssize_t n = read_input(chunk_.get() + have, read_bytes - have);
        if (n < 0) return false;
        if (n == 0) {
            eof_ = true;
            break;
        }
        have += static_cast<std::size_t>(n);
    }
    const auto* b = reinterpret_cast<const unsigned char*>(chunk_.get());
    if (have >= 2 && b[0] == 0x1f && b[1] == 0x8b) {
        decoder_ = std::make_unique<Decoder>(Decoder::Kind::gzip);
    } else if (have >= 4 && b[0] == 0x28 && b[1] == 0xb5 && b[2] == 0x2f && b[3] == 0xfd) {
        decoder_ = std::make_unique<Decoder>(Decoder::Kind::zstd);
    } else {
        buffer_.append(chunk_.get(), have);
        return have > 0;
    }
    raw_ = std::move(chunk_);
    raw_end_ = have;
    raw_eof_ = eof_;
    eof_ = false;
    chunk_.reset(new char[read_bytes]);
    return fill();
}

void DocumentStream::pass(std::size_t to) {
    const char* const b = buffer_.data();
    for (const char* p = b + at_; (p = static_cast<const char*>(std::memchr(p, '\n', to - static_cast<std::size_t>(p - b)))); ++p) {
        ++line_;
        line_start_ = base_ + static_cast<std::size_t>(p - b) + 1;
    }
    at_ = to;
}

bool DocumentStream::skip_space() {
    for (;;) {
        if (at_ == buffer_.size() && !fill()) return false;
        const char c = buffer_[at_];
        if (!space(c)) return true;
        ++at_;
        if (c == '\n') {
            ++line_;
            line_start_ = base_ + at_;
        }
    }
}

std::optional<StreamDocument> DocumentStream::next() {
    // JSON lines first: after a fault or a read error, fill() reads nothing more and what is
    // left holds no whole line, so next_line() finds no document either.
    if (format_ == StreamFormat::lines && !skipping_) return next_line();
    if (failed() || (skipping_ && !skip_rest())) return std::nullopt;
    if (format_ == StreamFormat::detect) {
        if (!skip_space()) return std::nullopt;  // nothing but white space
        format_ = detect();
    }
    switch (format_) {
    case StreamFormat::array: return next_element();
    case StreamFormat::stream: return next_value();
    default: return next_line();
    }
}

StreamFormat DocumentStream::detect() {
    // A value that is no object cannot span lines and stay valid; nor can "[", the array.
    if (buffer_[at_] == '[') return StreamFormat::array;
    if (buffer_[at_] != '{') return StreamFormat::lines;
    Scan s{.depth = 1};
    char last = '{';  // the last byte outside strings that is not white space
    for (std::size_t off = 1;; ++off) {
        if (at_ + off == buffer_.size() && (off > max_ || !fill())) return StreamFormat::lines;
        const char c = buffer_[at_ + off];
        if (c == '\n') return !s.in_string && (last == '{' || last == '[' || last == ',') ? StreamFormat::stream : StreamFormat::lines;
        if (s.in_string) {
            if (c == '"' && !s.escaped) s.in_string = false;
            else s.escaped = !s.escaped && c == '\\';
            continue;
        }
        if (space(c)) continue;
        last = c;
        if (c == '"') s.in_string = true;
        else if (c == '{' || c == '[') ++s.depth;
        else if ((c == '}' || c == ']') && --s.depth == 0) return StreamFormat::lines;
    }
}

std::optional<StreamDocument> DocumentStream::next_line() {
    // Blank lines, and white space before the document (a byte above ' ' is none).
    if ((at_ == buffer_.size() || static_cast<unsigned char>(buffer_[at_]) <= ' ') && !skip_space()) return std::nullopt;
    const std::uint64_t line = line_, column = this->column();
    const std::size_t look_max = max_ + 2;  // the longest line kept, with its CR and newline
    std::size_t end = 0;                    // from at_: the newline, or the end of the input
    if (const void* nl = std::memchr(buffer_.data() + at_, '\n', std::min(buffer_.size() - at_, look_max))) {
        end = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer_.data()) - at_;
    } else {
        for (std::size_t off = buffer_.size() - at_;;) {  // the line goes on past what was read
            if (off >= look_max) {
                skipping_ = true;
                at_ += look_max;
                return oversized(line, column);
            }
            if (!fill()) {
                if (failed()) return std::nullopt;
                end = buffer_.size() - at_;  // the last line, without its newline
                break;
            }
            const std::size_t look = std::min(buffer_.size() - at_, look_max);
            if (const void* nl = std::memchr(buffer_.data() + at_ + off, '\n', look - off)) {
                end = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer_.data()) - at_;
                break;
            }
            off = look;
        }
    }
    const std::size_t size = end > 0 && buffer_[at_ + end - 1] == '\r' ? end - 1 : end;
    const std::size_t from = at_;
    at_ += end;
    if (at_ < buffer_.size()) {  // the newline
        ++at_;
        ++line_;
        line_start_ = base_ + at_;
    }
    if (size > max_) return oversized(line, column);
    return std::optional<StreamDocument>(std::in_place, buffer_.substr(from, size), line, column);
}

std::optional<StreamDocument> DocumentStream::next_element() {
    if (array_ == ArrayState::before) {
        if (!skip_space()) return std::nullopt;
        if (buffer_[at_] != '[') {
            set_fault(line_, column(), "expected '[' to begin the array of documents");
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
        if (skip_space()) set_fault(line_, column(), "unexpected text after the array of documents");
        return std::nullopt;
    }
    if (!skip_space()) {
        if (!failed()) set_fault(line_, column(), "the array of documents is not closed");
        return std::nullopt;
    }
    return cut();
}

std::optional<StreamDocument> DocumentStream::next_value() {
    if (!skip_space()) return std::nullopt;
    return cut();
}

std::size_t DocumentStream::element_end(std::size_t off) {
    // The element runs to the first "," or "]" outside strings and brackets.
    Scan& s = scan_;
    const char* const b = buffer_.data() + at_;
    for (const std::size_t n = buffer_.size() - at_; off < n; ++off) {
        const char c = b[off];
        if (s.in_string) {
            if (c == '"' && !s.escaped) s.in_string = false;
            else s.escaped = !s.escaped && c == '\\';
        } else if (c == '"') {
            s.in_string = true;
        } else if (c == '{' || c == '[') {
            ++s.depth;
        } else if ((c == '}' || c == ']') && s.depth > 0) {
            --s.depth;
        } else if ((c == ',' || c == ']') && s.depth == 0) {
            return off;
        }
    }
    return npos;
}

std::size_t DocumentStream::value_end(std::size_t off) {
    Scan& s = scan_;
    const char* const b = buffer_.data() + at_;
    for (const std::size_t n = buffer_.size() - at_; off < n; ++off) {
        const char c = b[off];
        if (s.in_string) {
            if (c == '"' && !s.escaped) {
                s.in_string = false;
                if (s.depth == 0) return off + 1;
            } else {
                s.escaped = !s.escaped && c == '\\';
            }
        } else if (!s.started) {
            s.started = true;
            if (c == '"') s.in_string = true;
            else if (c == '{' || c == '[') s.depth = 1;
            else if (structural(c)) return off + 1;  // a stray ",", ":", "]" or "}": a document the reader refuses
        } else if (s.depth == 0) {
            if (space(c) || structural(c)) return off;  // the end of a number or literal
        } else if (c == '"') {
            s.in_string = true;
        } else if (c == '{' || c == '[') {
            ++s.depth;
        } else if ((c == '}' || c == ']') && --s.depth == 0) {
            return off + 1;
        }
    }
    return npos;
}

void DocumentStream::end_element() {
    if (buffer_[at_] == ']') array_ = ArrayState::done;
    ++at_;
}

bool DocumentStream::squeeze(std::size_t& off) {
    // White space after an element within the bound is dropped as read, as it would be trimmed
    // anyway; anything else after it makes the element longer than the bound.
    if (scan_.depth > 0 || scan_.in_string) return false;
    std::size_t size = off;
    while (size > 0 && space(buffer_[at_ + size - 1])) --size;
    if (squeezed_ ? size > 0 : size > max_) return false;
    if (!squeezed_) kept_.assign(buffer_, at_, size);
    squeezed_ = true;
    pass(at_ + off);
    off = 0;
    return true;
}

std::optional<StreamDocument> DocumentStream::cut() {
    StreamDocument doc{{}, line_, column()};
    const bool array = format_ == StreamFormat::array;
    scan_ = {};
    squeezed_ = false;
    std::size_t off = 0;  // from at_, scanned
    for (;;) {
        const std::size_t end = array ? element_end(off) : value_end(off);
        if (end != npos) {
            std::size_t size = end;
            while (array && size > 0 && space(buffer_[at_ + size - 1])) --size;
            if (squeezed_ ? size > 0 : size > max_) doc.oversized = true;
            else if (squeezed_) doc.text = std::move(kept_);
            else doc.text = buffer_.substr(at_, size);
            pass(at_ + end);
            if (array) end_element();
            return doc;
        }
        off = buffer_.size() - at_;
        if ((off > max_ || squeezed_) && !(array && squeeze(off))) {
            doc.oversized = true;
            skipping_ = true;
            skip_line_ = doc.line;
            skip_column_ = doc.column;
            pass(buffer_.size());
            return doc;
        }
        if (!fill()) {
            if (failed()) return std::nullopt;
            if (array) {
                set_fault(doc.line, doc.column, "the array of documents is not closed");
                return std::nullopt;
            }
            doc.text = buffer_.substr(at_, off);  // a value cut short: the reader says what it lacks
            pass(buffer_.size());
            return doc;
        }
    }
}

bool DocumentStream::skip_rest() {
    for (;;) {
        std::size_t end = npos;
        if (format_ == StreamFormat::lines) {
            if (const void* nl = std::memchr(buffer_.data() + at_, '\n', buffer_.size() - at_))
                end = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer_.data()) - at_ + 1;
        } else {
            end = format_ == StreamFormat::array ? element_end(0) : value_end(0);
        }
        if (end != npos) {
            pass(at_ + end);
            if (format_ == StreamFormat::array) end_element();
            skipping_ = false;
            return true;
        }
        pass(buffer_.size());
        if (!fill()) {
            skipping_ = false;
            if (format_ == StreamFormat::array && !failed()) set_fault(skip_line_, skip_column_, "the array of documents is not closed");
            return false;
        }
    }
}

}  // namespace velk::cli
