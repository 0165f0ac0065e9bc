/*
 * Finds the name a mistyped word probably meant and words it as a hint. A unique prefix match
 * wins; otherwise the single nearest name by edit distance is taken, and a tie yields nothing
 * rather than a guess.
 */
#include "suggest.hpp"

#include <algorithm>

namespace velk::cli {
namespace {

// Edits (insert, delete, replace, swap of neighbours) from a to b, optimal string alignment.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    // d[i][j] is the distance from the first i characters of a to the first j of b.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // With this step "pnig" to "ping" costs 1; by replacements alone it would cost 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

}  // namespace

std::optional<std::string> closest_name(std::string_view given, const std::vector<std::string>& names) {
    // An empty word would begin every name, so it is turned away here.
    if (given.empty() || std::find(names.begin(), names.end(), given) != names.end()) return std::nullopt;

    const std::string* prefixed = nullptr;
    std::size_t prefixes = 0;
    for (const auto& name : names) {
        if (name.starts_with(given)) {
            prefixed = &name;
            ++prefixes;
        }
    }
    // Several names with this prefix decide nothing, and the distances are tried instead.
    if (prefixes == 1) return *prefixed;

    const std::string* nearest = nullptr;
    // Starting at 3 admits only distances up to 2. Ties counted at 3 do no harm, since a nearer
    // name resets the count.
    std::size_t best = 3, ties = 0;
    for (const auto& name : names) {
        const std::size_t d = edit_distance(given, name);
        if (d < best) {
            best = d;
            nearest = &name;
            ties = 1;
        } else if (d == best) {
            ++ties;
        }
    }
    // "lst" may be one edit off, as 2 is not above 3, but not two, as 4 is.
    if (nearest == nullptr || ties != 1 || 2 * best > given.size()) return std::nullopt;
    return *nearest;
}

std::string did_you_mean(std::string_view given, const std::vector<std::string>& names, std::string_view prefix) {
    const auto name = closest_name(given, names);
    if (!name) return {};
    return "Did you mean '" + std::string(prefix) + *name + "'?\n";
}

}  // namespace velk::cli
