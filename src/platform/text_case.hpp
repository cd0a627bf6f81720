#pragma once
// Unicode case mapping, as the system's UTF-8 locale knows it, with the
// mappings that become more than one letter (ß -> SS, the Latin ligatures).

#include <string>
#include <string_view>

namespace quorvik {

// Upper case of valid UTF-8 text; an ill-formed byte is kept as it is.
std::string to_upper_unicode(std::string_view text);
// Lower case of valid UTF-8 text; an ill-formed byte is kept as it is.
std::string to_lower_unicode(std::string_view text);

}  // namespace quorvik
