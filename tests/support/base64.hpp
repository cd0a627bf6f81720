#pragma once
// Base64 (standard alphabet, padded) of bytes, as feeds and page answers carry it.

#include <sodium.h>

#include <string>

namespace quorvik::test {

inline std::string base64(const std::string& bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating zero
    return out;
}

}  // namespace quorvik::test
