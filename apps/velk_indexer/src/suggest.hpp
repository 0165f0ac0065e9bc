#pragma once
// "Did you mean ...": the name a mistyped word most likely stands for.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::cli {

/// The one name in `names` that `given` most likely meant: the only name that `given` begins,
/// else the only nearest name at most two edits away (a swap of neighbours is one edit) and
/// no more edits than half the length of `given`. Nothing for an exact match or when no
/// single name fits.
std::optional<std::string> closest_name(std::string_view given, const std::vector<std::string>& names);

/// The hint line "Did you mean 'NAME'?" for closest_name, `prefix` put before the name, or "".
std::string did_you_mean(std::string_view given, const std::vector<std::string>& names, std::string_view prefix = "");

}  // namespace velk::cli
