#pragma once
// A throwaway Minisign key made by the real `minisign` tool, and signatures
// made with it, for the updater's tests.

#include "support/test_support.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace quorvik::test {

inline std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

inline void run_tool(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

class MinisignKey {
  public:
    explicit MinisignKey(const TempDir& dir, const std::string& name = "release")
        : pub_(dir / (name + ".pub")), sec_(dir / (name + ".key")) {
        run_tool("minisign -G -W -p " + shell_quote(pub_) + " -s " + shell_quote(sec_));
    }
    // The public-key file's text (untrusted comment and key line).
    std::string public_file() const { return read_file(pub_); }
    // The key line alone, as `minisign -P` takes it.
    std::string public_line() const {
        std::string text = public_file();
        auto nl = text.find('\n');
        std::string line = text.substr(nl + 1);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        return line;
    }
    // Signs `file`; returns the signature file's text.
    std::string sign(const std::string& file, const std::string& trusted_comment = "release",
                     bool legacy = false) const {
        std::string sig = file + ".minisig";
        run_tool("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + shell_quote(sec_) +
                 " -m " + shell_quote(file) + " -x " + shell_quote(sig) + " -t " +
                 shell_quote(trusted_comment));
        return read_file(sig);
    }

  private:
    std::string pub_;
    std::string sec_;
};

}  // namespace quorvik::test
