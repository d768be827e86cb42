// User-perceived characters (extended grapheme clusters, by ICU) of UTF-8 texts, for shortening
// texts shown to people without cutting a character apart.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nimbrel::base {

std::size_t graphemeCount(std::string_view text);
// The first / last `count` extended grapheme clusters (the whole text when it has fewer).
std::string firstGraphemes(std::string_view text, std::size_t count);
std::string lastGraphemes(std::string_view text, std::size_t count);

}  // namespace nimbrel::base
