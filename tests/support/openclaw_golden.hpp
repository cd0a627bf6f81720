#pragma once
// The golden OpenClaw configuration files (tests/golden/openclaw), with their
// placeholders "{{home}}" and "{{token}}" filled in. Needs QUORVIK_GOLDEN_DIR.

#include "support/test_support.hpp"

#include <string>

namespace quorvik::test {

inline std::string openclaw_golden(const std::string& name, const std::string& home = "",
                                   const std::string& token = "") {
    std::string text = read_file(fs::path(QUORVIK_GOLDEN_DIR) / "openclaw" / name);
    for (auto [key, value] :
         {std::pair<std::string, std::string>{"{{home}}", home}, {"{{token}}", token}}) {
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at))
            text.replace(at, key.size(), value);
    }
    return text;
}

}  // namespace quorvik::test
