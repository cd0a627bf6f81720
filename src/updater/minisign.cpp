/*
 * Parses Minisign public keys and signatures from text or base64, and verifies a file or a byte
 * buffer against them with libsodium. parse_public_key and parse_signature split their input into
 * lines and decode fixed-size binary fields. verify_file and verify_bytes first run
 * check_before_hash, which rejects legacy signatures and mismatched key ids before any hashing.
 * They then hash the data with BLAKE2b and pass the hash to check_after_hash for the two Ed25519
 * checks.
 */
#include "updater/minisign.hpp"

#include "platform/files.hpp"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

namespace quorvik::updater {

namespace {

bool sodium_ready() {
    // The function-local static runs sodium_init once, even with concurrent callers; a negative
    // result is kept, and every later call reports failure.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::optional<std::string> from_base64(std::string_view text) {
    // Surrounding white space (a trailing line break) is no part of the data.
    while (!text.empty() && std::strchr(" \t\r\n", text.back())) text.remove_suffix(1);
    while (!text.empty() && std::strchr(" \t\r\n", text.front())) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    // Base64 never decodes to more bytes than it has characters, so this buffer is large enough;
    // it is shrunk to the decoded length afterwards.
    std::string out(text.size(), '\0');
    size_t length = 0;
    const char* end = nullptr;
    // With no ignore set, white space inside the text stops decoding, and a decoding error or a
    // stop short of the end rejects the whole text.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(length);
    return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    // Splits on "\n", dropping a "\r" before it and any trailing empty lines: "a\r\nb\n\n" gives
    // "a" and "b".
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// The signature file's text: given as such, or as base64 of it.
std::optional<std::string> signature_text(std::string_view text) {
    // Text that already starts with the untrusted comment is taken as is; otherwise it must decode
    // from base64 to such text.
    if (starts_with(text, kUntrusted)) return std::string(text);
    auto decoded = from_base64(text);
    if (decoded && starts_with(*decoded, kUntrusted)) return decoded;
    return std::nullopt;
}

}  // namespace

std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Bytes are written from the last to the first: an id of 01 02 … 08 reads "0807060504030201".
    for (int i = 7; i >= 0; --i) {
        out.push_back(hex[id[i] >> 4]);
        out.push_back(hex[id[i] & 15]);
    }
    return out;
}

Expected<MinisignPublicKey> parse_public_key(std::string_view text) {
    std::string owned(text);
    // Base64 of the whole key file, as the configuration carries it, or of
    // the key line alone (itself base64 of 42 bytes).
    if (!starts_with(owned, kUntrusted)) {
        // Decoded text is adopted only when it is the key file or a key line, that is, when it
        // starts with the untrusted comment or itself decodes to 42 bytes. A bare key line decodes
        // to raw bytes that pass neither test, so it is kept as given.
        if (auto decoded = from_base64(owned)) {
            auto inner = from_base64(*decoded);
            if (starts_with(*decoded, kUntrusted) || (inner && inner->size() == 42))
                owned = *decoded;
        }
    }
    std::string_view key_line = owned;
    if (starts_with(owned, kUntrusted)) {
        auto lines = lines_of(owned);
        if (lines.size() < 2) return unexpected("the update signature key is incomplete");
        // The key line is the second line; any lines after it are ignored.
        key_line = lines[1];
    }
    auto raw = from_base64(key_line);
    // 42 bytes: a two-byte "Ed" algorithm tag, the 8-byte key id at offset 2 and the 32-byte
    // Ed25519 key at offset 10.
    if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
        return unexpected("the update signature key is not a Minisign public key");
    MinisignPublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

Expected<MinisignSignature> parse_signature(std::string_view text) {
    auto file = signature_text(text);
    if (!file)
        return unexpected("the update's signature is not a Minisign signature (nor its base64)");
    auto lines = lines_of(*file);
    // Line order: untrusted comment, signature line, trusted comment, global signature; lines
    // after the fourth are ignored.
    if (lines.size() < 4 || !starts_with(lines[2], kTrusted))
        return unexpected("the update's signature is incomplete: it needs four lines");
    auto raw = from_base64(lines[1]);
    // 74 bytes: a two-byte algorithm tag, an 8-byte key id and a 64-byte signature.
    if (!raw || raw->size() != 74)
        return unexpected("the update's signature line is not valid base64 of 74 bytes");
    MinisignSignature sig;
    // The legacy "Ed" form is parsed here but refused later by check_before_hash.
    if (raw->compare(0, 2, "ED") == 0) {
        sig.prehashed = true;
    } else if (raw->compare(0, 2, "Ed") == 0) {
        sig.prehashed = false;
    } else {
        return unexpected("the update's signature uses an unknown algorithm");
    }
    std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
    std::memcpy(sig.signature.data(), raw->data() + 10, 64);
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    auto global = from_base64(lines[3]);
    if (!global || global->size() != 64)
        return unexpected("the update's trusted-comment signature is not valid base64 of 64 bytes");
    std::memcpy(sig.global_signature.data(), global->data(), 64);
    return sig;
}

namespace {

Expected<void> check_before_hash(const MinisignPublicKey& key, const MinisignSignature& sig) {
    if (!sodium_ready()) return unexpected("signature check unavailable: libsodium cannot start");
    if (!sig.prehashed)
        return unexpected(
            "signature refused: legacy (not pre-hashed) Minisign signatures are not accepted");
    if (sig.key_id != key.key_id)
        return unexpected("signature refused: it was made with key " + key_id_text(sig.key_id) +
                          ", not with the release key " + key_id_text(key.key_id));
    return {};
}

Expected<void> check_after_hash(const MinisignPublicKey& key, const MinisignSignature& sig,
                                const unsigned char (&hash)[crypto_generichash_BYTES_MAX]) {
    // The signature is checked over the 64-byte BLAKE2b hash, not over the file itself, as the
    // pre-hashed form requires.
    if (crypto_sign_verify_detached(sig.signature.data(), hash, sizeof hash, key.key.data()) != 0)
        return unexpected("signature verification failed: the file does not match its signature");
    // The global signature covers the file's signature and the trusted comment.
    std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
    global += sig.trusted_comment;
    if (crypto_sign_verify_detached(sig.global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(global.data()),
                                    global.size(), key.key.data()) != 0)
        return unexpected(
            "signature verification failed: the trusted comment does not match its signature");
    return {};
}

}  // namespace

Expected<void> verify_file(const MinisignPublicKey& key, const MinisignSignature& sig,
                           const std::string& path) {
    if (auto ok = check_before_hash(key, sig); !ok) return ok;
    auto opened = open_regular_file(path);
    if (!opened) return unexpected("signature check cannot read the update: " + opened.error());
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    // One 1 MiB buffer is reused for every read; a zero-byte read marks the end of the file.
    std::vector<char> buffer(1 << 20);
    for (;;) {
        auto n = opened->file.read_some(buffer.data(), buffer.size());
        if (!n) return unexpected("signature check cannot read the update: " + n.error());
        if (*n == 0) break;
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                                  *n);
    }
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&state, hash, sizeof hash);
    return check_after_hash(key, sig, hash);
}

Expected<void> verify_bytes(const MinisignPublicKey& key, const MinisignSignature& sig,
                            std::string_view bytes) {
    if (auto ok = check_before_hash(key, sig); !ok) return ok;
    unsigned char hash[crypto_generichash_BYTES_MAX];
    // The same unkeyed, full-length BLAKE2b as verify_file, done in one call, so both paths check
    // the same hash.
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size(), nullptr, 0);
    return check_after_hash(key, sig, hash);
}

}  // namespace quorvik::updater
