#pragma once
// Minisign signatures, verified with libsodium: Ed25519 over the BLAKE2b-512
// hash of the file (the pre-hashed form, "ED"), streamed so that memory stays
// flat whatever the file's size, and the global signature that binds the
// trusted comment to the file's signature. Legacy signatures ("Ed", over the
// whole file at once) are refused: they cannot be checked without holding the
// file in memory.
//
// Every error text says "signature", so that the page can tell a failed
// verification from a failed download.

#include "support/expected.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvik::updater {

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
    bool prehashed = true;
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// A public key: the key file's text (untrusted comment, key line), the key
// line alone, or either of them as base64 (the form the configuration and
// the release feed carry).
Expected<MinisignPublicKey> parse_public_key(std::string_view text);

// A signature file's text, or its base64.
Expected<MinisignSignature> parse_signature(std::string_view text);

// The key id as minisign prints it: 16 upper-case hex digits, last byte first.
std::string key_id_text(const std::array<std::uint8_t, 8>& id);

// Checks the file at `path` against the signature and the key, reading it in
// pieces. Success only when the key ids match, the file's hash verifies and
// the trusted comment's global signature verifies.
Expected<void> verify_file(const MinisignPublicKey& key, const MinisignSignature& signature,
                           const std::string& path);

// The same over bytes in memory (small data; tests).
Expected<void> verify_bytes(const MinisignPublicKey& key, const MinisignSignature& signature,
                            std::string_view bytes);

}  // namespace quorvik::updater
