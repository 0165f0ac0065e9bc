// Two readers of the field beside ours, for bench/json-shapes (SHAPES_READERS=1): each reads
// a JSON file whole and keeps nothing of it but a count, so that what they cost is a floor under
// any engine built on them, before a value is built, sorted or written.
//   readers boost FILE     Boost.JSON's parser, its events counted by a handler that keeps nothing
//   readers simdjson FILE  simdjson's DOM parser (it checks the whole text), into its own tape
// Prints the count and, for simdjson, the kernel it picked; exits 1 when the text is refused.
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/src.hpp>
#include <simdjson.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

namespace json = boost::json;
using boost::system::error_code;

struct Counter {
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);
    std::size_t n = 0;
    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_object_begin(error_code&) { return ++n, true; }
    bool on_object_end(std::size_t, error_code&) { return true; }
    bool on_array_begin(error_code&) { return ++n, true; }
    bool on_array_end(std::size_t, error_code&) { return true; }
    bool on_key_part(json::string_view, std::size_t, error_code&) { return true; }
    bool on_key(json::string_view s, std::size_t, error_code&) { return n += s.size(), true; }
    bool on_string_part(json::string_view, std::size_t, error_code&) { return true; }
    bool on_string(json::string_view s, std::size_t, error_code&) { return n += s.size(), true; }
    bool on_number_part(json::string_view, error_code&) { return true; }
    bool on_int64(std::int64_t v, json::string_view, error_code&) { return n += static_cast<std::size_t>(v), true; }
    bool on_uint64(std::uint64_t v, json::string_view, error_code&) { return n += v, true; }
    bool on_double(double v, json::string_view, error_code&) { return n += v > 0, true; }
    bool on_bool(bool, error_code&) { return ++n, true; }
    bool on_null(error_code&) { return ++n, true; }
    bool on_comment_part(json::string_view, error_code&) { return true; }
    bool on_comment(json::string_view, error_code&) { return true; }
};

int boost_json(const char* path) {
    // Read in one call, so that reading the file costs next to nothing.
    std::string text;
    if (std::FILE* f = std::fopen(path, "rb")) {
        std::fseek(f, 0, SEEK_END);
        text.resize(static_cast<std::size_t>(std::ftell(f)));
        std::rewind(f);
        const std::size_t got = std::fread(text.data(), 1, text.size(), f);
        std::fclose(f);
        if (got != text.size()) return std::fprintf(stderr, "boost: cannot read %s\n", path), 1;
    } else {
        return std::fprintf(stderr, "boost: cannot read %s\n", path), 1;
    }
    json::parse_options options;
    options.max_depth = 100000;
    json::basic_parser<Counter> parser(options);
    error_code ec;
    parser.write_some(false, text.data(), text.size(), ec);
    if (ec) return std::fprintf(stderr, "boost: %s\n", ec.message().c_str()), 1;
    std::printf("%zu\n", parser.handler().n);
    return 0;
}

int simdjson_dom(const char* path) {
    simdjson::padded_string text;
    if (simdjson::padded_string::load(path).get(text)) return std::fprintf(stderr, "simdjson: cannot read %s\n", path), 1;
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (const auto error = parser.parse(text).get(root)) return std::fprintf(stderr, "simdjson: %s\n", simdjson::error_message(error)), 1;
    std::printf("%d %s\n", static_cast<int>(root.type()), simdjson::get_active_implementation()->name().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return std::fprintf(stderr, "usage: readers boost|simdjson FILE\n"), 2;
    if (std::strcmp(argv[1], "boost") == 0) return boost_json(argv[2]);
    if (std::strcmp(argv[1], "simdjson") == 0) return simdjson_dom(argv[2]);
    return std::fprintf(stderr, "readers: no reader %s\n", argv[1]), 2;
}
