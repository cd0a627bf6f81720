#pragma once
// How every desktop tool reads its arguments: a key counts only when the
// arguments value is an object holding it with a value of the wanted type.
// A missing key, null, another type, and arguments that are no object at all
// are alike absent.

#include "support/json.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace quorvik {

// The text under `key`, or nullptr.
const std::string* string_arg(const json& args, const char* key);

// The number under `key` when it is a JSON integer from 0 to the largest
// 64-bit unsigned value; fractions, exponents, negatives and digit strings
// are absent.
std::optional<std::uint64_t> u64_arg(const json& args, const char* key);

// The value under `key` whatever its type; null when absent.
json any_arg(const json& args, const char* key);

}  // namespace quorvik
