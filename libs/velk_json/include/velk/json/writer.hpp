#pragma once
// The writer's pieces for code that writes its own structures around values (the record
// writer): where text goes, a value or a string written into it, and what the reader's users
// show of a value's kind.

#include <velk/base/export.hpp>
#include <velk/json/value.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace velk::json {

/// Where written text goes: appended to `text`, which, when `flush` is set, is handed to it and
/// emptied whenever it holds `chunk` bytes or more, so that a large text is never held whole.
struct TextOut {
    std::string& text;
    void (*flush)(void* context, std::string_view piece) = nullptr;
    void* context = nullptr;
    std::size_t chunk = 0;

    bool streaming() const { return flush != nullptr; }
    void maybe_flush() {
        if (flush && text.size() >= chunk) {
            flush(context, text);
            text.clear();
        }
    }
    // A piece of a chunk or more (a long string) goes on as it is, not copied.
    void put_large(std::string_view piece) {
        if (!flush || piece.size() < chunk) {
            text.append(piece);
            return maybe_flush();
        }
        if (!text.empty()) flush(context, text);
        text.clear();
        flush(context, piece);
    }
};

/// Appends JSON text to `out`; false, with the writer's message in `error`, when a string is
/// not UTF-8. `indent` < 0 writes compactly; `depth` is the nesting level the text starts at.
VELK_API bool write_value(TextOut& out, const Value& v, int indent, int depth, std::string& error,
                 const Sharing& sharing = {});
VELK_API bool write_string(TextOut& out, std::string_view s, std::string& error);

/// Whether every string of the value is known to be UTF-8 without looking (read text always is).
VELK_API bool strings_known_valid(const Value& v);

/// Compact JSON for messages and logs: never fails, a string that is not UTF-8 is shown with
/// its faults replaced by U+FFFD.
VELK_API std::string diagnostic_text(const Value& v);

/// The kind and, for scalars, the value, as a reader's type errors name it: "integer `5`",
/// "string \"x\"", "object".
VELK_API std::string describe_kind(const Value& v);

}  // namespace velk::json
