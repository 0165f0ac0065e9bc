// The parts of a large text read alongside: where they may start, the helpers that read them,
// and their taking in where the walk reaches them, through the walk's one seam (PartsSeam).

#include "walk.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::json::detail {
namespace {

// Where parts of a large text may start, near each of `parts` even cuts: just after a comma
// followed by what can only be an array element (an object's next member would be a name),
// taking the comma to be outside strings. Whoever reads up to there checks that. Elements
// that close one value and open the next of its kind ("},{") are the likeliest to be those
// of the large array, so two of those are tried at each cut where there are any.
std::vector<const char*> part_starts(std::string_view text, unsigned parts) {
    std::vector<const char*> starts;
    constexpr std::size_t look = 1 << 16;
    for (unsigned k = 1; k <= parts; ++k) {
        std::size_t from = text.size() / (parts + 1) * k;
        if (!starts.empty()) from = std::max<std::size_t>(from, static_cast<std::size_t>(starts.back() - text.data()) + 1);
        const std::size_t stop = std::min(text.size(), from + look);
        std::vector<const char*> alike, other;
        for (std::size_t at = from; at < stop && alike.size() < 2; ++at) {
            if (text[at] != ',') continue;
            std::size_t b = at, e = at + 1;
            while (e < text.size() && is_space(text[e])) ++e;
            if (e == text.size() || std::string_view("{[-0123456789tfn").find(text[e]) == std::string_view::npos) continue;
            while (b > 0 && is_space(text[b - 1])) --b;
            const char before = b > 0 ? text[b - 1] : ' ';
            if ((before == '}' && text[e] == '{') || (before == ']' && text[e] == '[')) alike.push_back(text.data() + e);
            else if (other.empty()) other.push_back(text.data() + e);
        }
        for (const char* start : alike.empty() ? other : alike) starts.push_back(start);
    }
    return starts;
}

struct Part {
    const char* start;  // of an element, just after a comma, as far as can be told
    std::optional<Builder> builder;
    std::optional<FastReader> reader;
    FastReader::PartResult result;
};

// Parts in text order: each is taken in where the walk reaches its start at an array element,
// and passed over where it does not.
class Parts final : public PartsSeam {
public:
    Parts(std::vector<std::unique_ptr<Part>>& parts, const InOrder& runs) : parts_(parts), runs_(runs) {
        next_ = parts_.front()->start;
    }

    bool take(FastReader& reader) override {
        const char* const at = reader.at();
        while (next_part_ < parts_.size() && parts_[next_part_]->start < at) ++next_part_;  // passed over
        if (next_part_ == parts_.size()) {
            next_ = nullptr;
            return false;
        }
        next_ = parts_[next_part_]->start;
        if (at != next_) return false;
        runs_.wait(next_part_);
        Part& part = *parts_[next_part_++];
        next_ = next_part_ < parts_.size() ? parts_[next_part_]->start : nullptr;
        return part.result.ok && reader.take_in(*part.reader, *part.builder, part.result);
    }

private:
    std::vector<std::unique_ptr<Part>>& parts_;
    const InOrder& runs_;  // where part k is read
    std::size_t next_part_ = 0;
};

}  // namespace

// The fast reader over the builder's text, parts of it read alongside when it is large. There
// are several parts to each helper, read in order: each is let go once taken in, so that the
// words of a part held twice while it is copied are few.
bool read_text(Builder& b, FastReader& reader) {
    std::string& text = b.text();
    const Sharing& sharing = b.options().sharing;
    // A small text is read alone: no helpers asked about, no parts set up.
    const unsigned helpers = text.size() >= sharing.text_bytes ? helper_threads(sharing) : 0;
    constexpr unsigned parts_per_helper = 4;
    std::vector<std::unique_ptr<Part>> parts;
    std::vector<const char*> starts;
    try {
        if (helpers > 0) starts = part_starts(text, helpers * parts_per_helper);
        const char* const end = text.data() + text.size();
        for (std::size_t k = 0; k < starts.size(); ++k) {
            auto p = std::make_unique<Part>();
            p->start = starts[k];
            // Room for the words of twice the part's text: the part may run on past the next
            // start, when that proves to be no element of its array.
            const auto expected = static_cast<std::size_t>((k + 1 < starts.size() ? starts[k + 1] : end) - p->start);
            const auto room = std::min(static_cast<std::size_t>(end - p->start), 2 * expected + 4096);
            p->builder.emplace(std::string_view(text), room);
            p->reader.emplace(*p->builder, text.data(), p->start, end);
            p->builder->set_aside(p->reader->aside());
            parts.push_back(std::move(p));
        }
    } catch (const std::exception&) {
        parts.clear();  // read alone then
    }
    const auto read_part = [&parts, &starts](std::size_t k) {
        Part& p = *parts[k];
        try {
            p.result = p.reader->run_part(starts.data() + k + 1, starts.data() + starts.size());
        } catch (const std::exception&) {
            p.result.ok = false;
        }
    };
    bool read = false;
    {
        std::optional<InOrder> runs;
        std::optional<Parts> seam;
        if (!parts.empty()) runs.emplace(parts.size(), helpers, read_part);
        if (runs && runs->started() > 0) reader.share(&seam.emplace(parts, *runs));
        try {
            read = reader.run();
        } catch (const std::exception&) {
            // Whatever stopped it, the reference reader gives the answer.
        }
    }  // every part read to its end, passed over or not: nothing reads the text from here on
    if (read) reader.place_strings(b.document(), helpers);
    return read;
}

}  // namespace velk::json::detail
