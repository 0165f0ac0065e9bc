// How doc import's input is split into documents: every form, from a file and from a pipe,
// plain and compressed; where each document begins; the bound on one document; broken input.

#include "../src/document_stream.hpp"

#include <velk_test/compress.hpp>
#include <velk_test/process.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velk::cli {
namespace {

using velk_test::gzip;
using velk_test::zstd;

struct Doc {
    std::string text;
    std::uint64_t line, column;
    bool oversized = false;
    bool operator==(const Doc&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Doc& d) {
    return os << "{" << testing::PrintToString(d.text) << " at " << d.line << ":" << d.column << (d.oversized ? " oversized" : "") << "}";
}

struct Read {
    std::vector<Doc> docs;
    std::optional<StreamFault> fault;
    StreamFormat format;
    std::uint64_t consumed;
};

Read read_all(DocumentStream& stream) {
    Read r;
    while (auto d = stream.next()) r.docs.push_back({d->text, d->line, d->column, d->oversized});
    EXPECT_EQ(stream.read_error(), 0);
    r.fault = stream.fault();
    r.format = stream.format();
    r.consumed = stream.consumed();
    return r;
}

// The bytes from a file, or from a pipe written by another thread (a byte at a time at first,
// so that even the magic bytes come in pieces); what `use` does with the stream on the fd.
struct Source {
    bool pipe;
    velk_test::TempDir dir;

    void with(const std::string& bytes, const std::function<void(int)>& use) {
        if (!pipe) {
            const std::string path = dir.file("input");
            velk_test::write_file(path, bytes);
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            use(fd);
            ::close(fd);
            return;
        }
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        std::thread writer([&bytes, fd = fds[1]] {
            for (std::size_t at = 0; at < bytes.size();) {
                const ssize_t n = ::write(fd, bytes.data() + at, at < 3 ? 1 : bytes.size() - at);
                if (n <= 0) break;
                at += static_cast<std::size_t>(n);
            }
            ::close(fd);
        });
        use(fds[0]);
        ::close(fds[0]);
        writer.join();
    }
};

Read split(Source& source, const std::string& bytes, StreamFormat format, std::size_t max = max_document_bytes) {
    Read r;
    source.with(bytes, [&](int fd) {
        DocumentStream stream(fd, format, max);
        r = read_all(stream);
    });
    return r;
}

const char* form_name(StreamFormat f) {
    switch (f) {
    case StreamFormat::lines: return "lines";
    case StreamFormat::array: return "array";
    case StreamFormat::stream: return "stream";
    default: return "detect";
    }
}

// Each form yields its documents with the place each begins, told by detection or by name,
// from a file or a pipe, plain, gzip or zstd (in two members or frames, cut mid-document).
TEST(DocumentStream, EveryFormYieldsItsDocumentsWhereTheyBegin) {
    const std::string d1 = R"({"id":"1","t":"a b"})", d2 = R"({"id":"2","n":[1,{"x":"]},\"{"}]})", d3 = R"({"id":"3"})";
    const std::string pretty2 = "{\n  \"id\": \"2\",\n  \"n\": [\n    1,\n    {\"x\": \"]},\\\"{\"}\n  ]\n}";
    struct Case {
        const char* what;
        std::string input;
        StreamFormat format;
        bool detected;  // whether detection tells the form
        std::vector<Doc> docs;
    } const cases[] = {
        {"lines: blank ones, white space before, CRs skipped", d1 + "\n\n  \t" + d2 + "\r\n \r\n" + d3, StreamFormat::lines, true,
         {{d1, 1, 1}, {d2, 3, 4}, {d3, 5, 1}}},
        {"an array", "\n [\n  " + d1 + ",\n  " + d2 + " ,\n" + d3 + "\n ]\n", StreamFormat::array, true, {{d1, 3, 3}, {d2, 4, 3}, {d3, 5, 1}}},
        {"pretty values one after another", "{\n  \"id\": \"1\"\n}\n" + pretty2 + "\n  " + d3 + d1 + "\n", StreamFormat::stream, true,
         {{"{\n  \"id\": \"1\"\n}", 1, 1}, {pretty2, 4, 1}, {d3, 11, 3}, {d1, 11, 3 + d3.size()}}},
        {"values of every kind, separated or not; a stray comma", "1 -2.5e3\ttrue\"a\\\"b\"null[]{}\n\"\\\\\"\n,2", StreamFormat::stream, false,
         {{"1", 1, 1}, {"-2.5e3", 1, 3}, {"true", 1, 10}, {"\"a\\\"b\"", 1, 14}, {"null", 1, 20}, {"[]", 1, 24}, {"{}", 1, 26},
          {"\"\\\\\"", 2, 1}, {",", 3, 1}, {"2", 3, 2}}},
    };
    for (const auto& c : cases) {
        const std::size_t half = c.input.size() / 2;
        const struct {
            const char* name;
            std::string bytes;
        } encodings[] = {
            {"plain", c.input},
            {"gzip", gzip({c.input.substr(0, half), c.input.substr(half)})},
            {"zstd", zstd({c.input.substr(0, half), c.input.substr(half)})},
        };
        for (const auto& e : encodings) {
            for (const bool pipe : {false, true}) {
                for (const StreamFormat format : {c.detected ? StreamFormat::detect : c.format, c.format}) {
                    SCOPED_TRACE(std::string(c.what) + ", " + e.name + (pipe ? " from a pipe" : " from a file") + ", " + form_name(format));
                    Source source{pipe};
                    const Read r = split(source, e.bytes, format);
                    EXPECT_EQ(r.docs, c.docs);
                    EXPECT_FALSE(r.fault) << r.fault->message;
                    EXPECT_EQ(r.format, c.format);
                    EXPECT_EQ(r.consumed, e.bytes.size());
                }
            }
        }
    }
}

// The first byte that is not white space, and how the first line ends, tell the form; JSON lines
// stay lines when their first line is broken, so it does not swallow the next.
TEST(DocumentStream, DetectionTellsTheFormFromTheFirstLine) {
    struct Case {
        std::string input;
        StreamFormat format;
        std::size_t documents;
    } const cases[] = {
        {"{\"a\":1}\n{\"b\":2}\n", StreamFormat::lines, 2},
        {" \n [1, 2]", StreamFormat::array, 2},
        {"\n{\n  \"a\": 1\n}\n{\n}", StreamFormat::stream, 2},
        {"{\"a\": [\n 1]}\n{\"b\": 1,\n \"c\": 2}", StreamFormat::stream, 2},
        {"{\"a\":1,\n \"b\":2}", StreamFormat::stream, 1},
        {"{\"a\":\n{\"b\":1}\n", StreamFormat::lines, 2},      // a truncated first line
        {"{\"a\":\"x\n{\"b\":1}\n", StreamFormat::lines, 2},    // a line break in a string
        {"{\"a\":1} {\"b\":2}\n3\n", StreamFormat::lines, 2},   // a line of two values is one bad document
        {"1 2\n3\n", StreamFormat::lines, 2},
        {"\"s\"\n", StreamFormat::lines, 1},
        {" \n\t\r\n", StreamFormat::detect, 0},
        {"", StreamFormat::detect, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        Source source{false};
        const Read r = split(source, c.input, StreamFormat::detect);
        EXPECT_EQ(r.format, c.format);
        EXPECT_EQ(r.docs.size(), c.documents);
        EXPECT_FALSE(r.fault);
    }
}

// A document longer than the bound comes back as oversized as soon as that much of it was read
// (what was read by then shows it), and the next document after it is read as usual.
TEST(DocumentStream, AnOversizedDocumentIsToldAtTheBoundAndTheStreamGoesOn) {
    constexpr std::size_t max = 64 << 10;
    const std::string big(10 << 20, 'x');
    const std::string nested = "{\"a\":[" + std::string(2 << 20, '[') + "\"]],\\\"\\\\\"" + std::string(2 << 20, ']') + "]}";
    struct Case {
        const char* what;
        std::string input;
        StreamFormat format;
        std::vector<Doc> docs;
    } const cases[] = {
        {"a long line", big + "\n{\"b\":1}", StreamFormat::lines, {{"", 1, 1, true}, {"{\"b\":1}", 2, 1}}},
        {"a long element", "[\"" + big + "\",\n {\"b\":1}]", StreamFormat::array, {{"", 1, 2, true}, {"{\"b\":1}", 2, 2}}},
        {"a long nested element", "[" + nested + ",\n {\"b\":1}]", StreamFormat::array, {{"", 1, 2, true}, {"{\"b\":1}", 2, 2}}},
        {"a long value", "\n" + nested + "\n{\"b\":1}", StreamFormat::stream, {{"", 2, 1, true}, {"{\"b\":1}", 3, 1}}},
        {"a long number", big + " 7", StreamFormat::stream, {{"", 1, 1, true}, {"7", 1, big.size() + 2}}},
    };
    for (const auto& c : cases) {
        for (const bool pipe : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (pipe ? " from a pipe" : " from a file"));
            Source source{pipe};
            source.with(c.input, [&](int fd) {
                DocumentStream stream(fd, c.format, max);
                const auto first = stream.next();
                ASSERT_TRUE(first);
                EXPECT_TRUE(first->oversized);
                EXPECT_LE(stream.consumed(), max + (1 << 20)) << "read far past the bound before telling";
                const Read rest = read_all(stream);
                std::vector<Doc> docs = {{first->text, first->line, first->column, first->oversized}};
                docs.insert(docs.end(), rest.docs.begin(), rest.docs.end());
                EXPECT_EQ(docs, c.docs);
                EXPECT_FALSE(rest.fault);
            });
        }
    }
    // Right at the bound: the document's own bytes count, not a CR, nor white space before the
    // "," that ends an element, however long it is (longer than one read).
    std::string at_bound(16, 'y');
    at_bound.front() = at_bound.back() = '"';
    const std::string spaces(600 << 10, ' ');
    const struct {
        std::string input;
        StreamFormat format;
        std::vector<Doc> docs;
    } edges[] = {
        {at_bound + "\r\n" + at_bound + "z\n", StreamFormat::lines, {{at_bound, 1, 1}, {"", 2, 1, true}}},
        {"[" + at_bound + spaces + "\n,1]", StreamFormat::array, {{at_bound, 1, 2}, {"1", 2, 2}}},
        {"[" + at_bound + spaces + "z,1]", StreamFormat::array, {{"", 1, 2, true}, {"1", 1, 20 + spaces.size()}}},
        {"[1" + spaces + "2,3]", StreamFormat::array, {{"", 1, 2, true}, {"3", 1, 5 + spaces.size()}}},
        {at_bound + at_bound + "z", StreamFormat::stream, {{at_bound, 1, 1}, {at_bound, 1, 17}, {"z", 1, 33}}},
    };
    for (const auto& e : edges) {
        SCOPED_TRACE(testing::PrintToString(e.input.substr(0, 40)));
        Source source{false};
        const Read r = split(source, e.input, e.format, at_bound.size());
        EXPECT_EQ(r.docs, e.docs);
        EXPECT_FALSE(r.fault);
    }
}

// An endless input without a document's end in it is told as oversized at the bound, then
// dropped as read until the stop flag ends it.
TEST(DocumentStream, AnEndlessDocumentIsToldAtTheBoundAndSkippedUntilAStop) {
    for (const StreamFormat format : {StreamFormat::detect, StreamFormat::lines, StreamFormat::stream}) {
        SCOPED_TRACE(form_name(format));
        const int fd = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::atomic<bool> stop = false;
        DocumentStream stream(fd, format, 1 << 20);
        stream.stop_when(stop);
        const auto first = stream.next();
        ASSERT_TRUE(first);
        EXPECT_TRUE(first->oversized);
        const std::uint64_t at_first = stream.consumed();
        EXPECT_LE(at_first, (1 << 20) + (1 << 20));
        std::thread stopper([&stop] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            stop = true;
        });
        EXPECT_FALSE(stream.next());
        stopper.join();
        EXPECT_FALSE(stream.fault());
        EXPECT_GT(stream.consumed(), at_first) << "skipped on until stopped";
        ::close(fd);
    }
}

// Where the input stops being one: the documents before are read, and the fault says where and
// why, in one line.
TEST(DocumentStream, ABrokenInputIsAFaultWithItsPlace) {
    std::string docs;
    for (int i = 0; i < 2000; ++i) docs += "{\"id\":\"" + std::to_string(i * 7919 % 10007) + "\"}\n";
    std::string corrupt_gzip = gzip({docs}), corrupt_zstd = zstd({docs});
    corrupt_gzip[corrupt_gzip.size() / 2] ^= 0x55;
    corrupt_zstd[corrupt_zstd.size() / 2] ^= 0x55;
    const std::string whole_gzip = gzip({docs}), whole_zstd = zstd({docs});
    struct Case {
        const char* what;
        std::string input;
        StreamFormat format;
        std::string message;
        std::uint64_t line = 0, column = 0;  // 0: anywhere
    } const cases[] = {
        {"corrupt gzip", corrupt_gzip, StreamFormat::detect, "not a valid gzip stream: "},
        {"truncated gzip", whole_gzip.substr(0, whole_gzip.size() - 5), StreamFormat::detect, "the gzip stream is truncated"},
        {"gzip, then other bytes", whole_gzip + "{\"a\":1}\n", StreamFormat::detect, "not a valid gzip stream: incorrect header check"},
        {"the gzip magic alone", "\x1f\x8b", StreamFormat::detect, "the gzip stream is truncated", 1, 1},
        {"corrupt zstd", corrupt_zstd, StreamFormat::detect, "not a valid zstd stream: "},
        {"truncated zstd", whole_zstd.substr(0, whole_zstd.size() - 5), StreamFormat::detect, "the zstd stream is truncated"},
        {"zstd, then other bytes", whole_zstd + "{\"a\":1}\n", StreamFormat::detect, "not a valid zstd stream: "},
        {"an array not closed", "[{\"id\":\"1\"},\n {\"id\":\"2\"}", StreamFormat::detect, "the array of documents is not closed", 2, 2},
        {"an oversized element not closed", "[1,\n \"" + std::string(100, 'x'), StreamFormat::detect, "the array of documents is not closed", 2, 2},
        {"text after the array", "[1]\n  {}", StreamFormat::detect, "unexpected text after the array of documents", 2, 3},
        {"no array", "\n  {\"id\":\"1\"}", StreamFormat::array, "expected '[' to begin the array of documents", 2, 3},
    };
    for (const auto& c : cases) {
        for (const bool pipe : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (pipe ? " from a pipe" : " from a file"));
            Source source{pipe};
            const Read r = split(source, c.input, c.format, 64);
            ASSERT_TRUE(r.fault);
            EXPECT_EQ(r.fault->message.substr(0, c.message.size()), c.message);
            EXPECT_EQ(r.fault->message.find('\n'), std::string::npos);
            if (c.line != 0) {
                EXPECT_EQ(std::pair(r.fault->line, r.fault->column), std::pair(c.line, c.column));
            }
            if (!r.docs.empty()) {
                EXPECT_LE(r.docs.back().line, r.fault->line) << "the fault lies before a document";
            }
        }
    }
}

}  // namespace
}  // namespace velk::cli
