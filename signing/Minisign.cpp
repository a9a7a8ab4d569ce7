/*
 * Turns the text of minisign key and signature files into plain structs, checks a file's bytes
 * against them, and formats digests, key ids and comment fields as text. Both parsers split their
 * text into lines, decode the base64 lines to an exact size and give up at the first mismatch,
 * leaving a short reason in *why. Their results go to VerifyMinisign, which checks the file's
 * signature first and the trusted comment's second. ReadTrustedFields does no checking itself, so
 * its fields are worth only what an earlier Valid result gives them. No state is kept here between
 * calls apart from libsodium's own initialisation.
 */
#include "signing/Minisign.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace halvo {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

void InitSodium()
{
    // Safe to call from any thread and more than once; it fails only when the
    // system gives no randomness, which verifying never needs, yet a library
    // that did not start must not be used.
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium could not be initialised");
}

// The lines of a file, each without its line end (LF or CR LF).
std::vector<std::string_view> Lines(std::string_view text)
{
    // The views point into the caller's text, which must outlive them. "a\r\nb\n" gives "a" and
    // "b": a final line end adds no empty line, and empty text gives no lines at all.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The whole of `line` as base64 of exactly `size` bytes.
bool Base64Exactly(std::string_view line, uint8_t* out, size_t size)
{
    // An empty line holds no key or signature (and libsodium takes no empty
    // buffers: it is handed no null pointer).
    if (line.empty())
        return false;
    InitSodium();
    // Base64 never decodes to more bytes than it has characters, so this buffer fits whatever the
    // line holds; an overlong line is refused by its length below instead of overrunning `out`.
    std::vector<uint8_t> decoded(line.size());
    size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(decoded.data(), decoded.size(), line.data(), line.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return false;
    // Given an end pointer, libsodium stops at the first character that is not base64 and still
    // reports success, so a line with a trailing blank is caught only by comparing `end`.
    if (end != line.data() + line.size() || length != size)
        return false;
    std::memcpy(out, decoded.data(), size);
    return true;
}

// Nothing but empty lines after the ones that count.
bool OnlyEmptyFrom(const std::vector<std::string_view>& lines, size_t first)
{
    for (size_t i = first; i < lines.size(); ++i)
        if (!lines[i].empty())
            return false;
    return true;
}

// `why` is written without a null check, so callers of both parsers must pass a real string; it
// stays untouched on success.
template <typename T> std::optional<T> Fail(std::string* why, const char* text)
{
    *why = text;
    return std::nullopt;
}

} // namespace

std::optional<MinisignPublicKey> ParseMinisignPublicKey(std::string_view text, std::string* why)
{
    const std::vector<std::string_view> lines = Lines(text);
    if (lines.size() < 2 || !lines[0].starts_with(kUntrusted))
        return Fail<MinisignPublicKey>(why, "not a minisign public key (no \"untrusted comment:\" line and key)");
    // Tag at 0, key id at 2, key at 10: 42 bytes, which is 56 base64 characters without padding.
    uint8_t raw[2 + 8 + 32];
    if (!Base64Exactly(lines[1], raw, sizeof raw))
        return Fail<MinisignPublicKey>(why, "its key line is not the base64 of a minisign public key");
    if (raw[0] != 'E' || raw[1] != 'd')
        return Fail<MinisignPublicKey>(why, "its key is not an Ed25519 key");
    if (!OnlyEmptyFrom(lines, 2))
        return Fail<MinisignPublicKey>(why, "text follows the key");
    MinisignPublicKey key;
    std::memcpy(key.id.data(), raw + 2, key.id.size());
    std::memcpy(key.key.data(), raw + 10, key.key.size());
    return key;
}

std::optional<MinisignSignature> ParseMinisignSignature(std::string_view text, std::string* why)
{
    // Lines gives nothing for empty text, so without this test lines[0] below would read past the
    // end of the vector.
    if (text.empty())
        return Fail<MinisignSignature>(why, "the signature file is empty");
    const std::vector<std::string_view> lines = Lines(text);
    if (!lines[0].starts_with(kUntrusted))
        return Fail<MinisignSignature>(why, "not a minisign signature (no \"untrusted comment:\" line)");
    if (lines.size() < 4)
        return Fail<MinisignSignature>(why, "the signature file is cut short");
    // The layout matches the key's, with a 64-byte signature from offset 10: 74 bytes, or 100
    // base64 characters including one "=".
    uint8_t raw[2 + 8 + 64];
    if (!Base64Exactly(lines[1], raw, sizeof raw))
        return Fail<MinisignSignature>(why, "its signature line is not the base64 of a minisign signature");
    MinisignSignature signature;
    if (raw[0] == 'E' && raw[1] == 'D')
        signature.prehashed = true;
    else if (raw[0] == 'E' && raw[1] == 'd')
        signature.prehashed = false;
    else
        return Fail<MinisignSignature>(why, "its signature is of an algorithm other than Ed25519");
    // The prefix includes its trailing blank, so a line that ends right after the colon is
    // refused.
    if (!lines[2].starts_with(kTrusted))
        return Fail<MinisignSignature>(why, "its third line is not a \"trusted comment:\"");
    if (!Base64Exactly(lines[3], signature.globalSignature.data(), signature.globalSignature.size()))
        return Fail<MinisignSignature>(why, "its comment's signature is not the base64 of a signature");
    if (!OnlyEmptyFrom(lines, 4))
        return Fail<MinisignSignature>(why, "text follows the signature");
    std::memcpy(signature.keyId.data(), raw + 2, signature.keyId.size());
    std::memcpy(signature.signature.data(), raw + 10, signature.signature.size());
    // Copied, because the line is only a view into the caller's text. Its line end is already
    // gone, as the signed bytes require.
    signature.trustedComment = std::string(lines[2].substr(kTrusted.size()));
    return signature;
}

MinisignCheck VerifyMinisign(const MinisignSignature& signature, const MinisignPublicKey& key,
                             std::span<const uint8_t> file)
{
    InitSodium();
    int fileCheck;
    if (signature.prehashed) {
        // An unkeyed BLAKE2b hash at its full 64 bytes; another length would give a different hash
        // and no signature would match.
        std::array<uint8_t, crypto_generichash_BYTES_MAX> hash;
        crypto_generichash(hash.data(), hash.size(), file.data(), file.size(), nullptr, 0);
        fileCheck = crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(), key.key.data());
    } else {
        fileCheck = crypto_sign_verify_detached(signature.signature.data(), file.data(), file.size(), key.key.data());
    }
    if (fileCheck != 0)
        return MinisignCheck::FileSignatureWrong;
    // Rebuilds the signed message: the 64 raw signature bytes, then the comment without its
    // prefix. A 20-character comment makes 84 bytes.
    std::vector<uint8_t> signedComment(signature.signature.begin(), signature.signature.end());
    signedComment.insert(signedComment.end(), signature.trustedComment.begin(), signature.trustedComment.end());
    if (crypto_sign_verify_detached(signature.globalSignature.data(), signedComment.data(), signedComment.size(),
                                    key.key.data()) != 0)
        return MinisignCheck::CommentSignatureWrong;
    return MinisignCheck::Valid;
}

std::string MinisignKeyIdText(const MinisignKeyId& id)
{
    unsigned long long number = 0;
    // Starts from the last byte, the most significant: an id of 01 02 followed by six zeros
    // becomes 0x0201 and prints as "201". Sixteen digits and the terminator fill `text` exactly.
    for (size_t i = id.size(); i > 0; --i)
        number = (number << 8) | id[i - 1];
    char text[17];
    std::snprintf(text, sizeof text, "%llX", number);
    return text;
}

std::string Sha256Hex(std::span<const uint8_t> bytes)
{
    InitSodium();
    std::array<uint8_t, crypto_hash_sha256_BYTES> hash;
    crypto_hash_sha256(hash.data(), bytes.data(), bytes.size());
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const uint8_t b : hash) {
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 15]);
    }
    return text;
}

TrustedFields ReadTrustedFields(std::string_view comment)
{
    // Decided once for the whole comment, before the loop consumes it. With a tab present,
    // "file:my fw.s" stays one field; without one it would split at the blank and give "my".
    const bool tabs = comment.find('\t') != std::string_view::npos;
    TrustedFields fields;
    while (!comment.empty()) {
        const size_t end = tabs ? comment.find('\t') : comment.find_first_of(" \t");
        const std::string_view field = comment.substr(0, end);
        comment.remove_prefix(end == std::string_view::npos ? comment.size() : end + 1);
        // Splits at the first colon only, so "file:a:b" has the value "a:b". Neighbouring
        // separators produce empty fields, which are skipped here.
        const size_t colon = field.find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string_view name = field.substr(0, colon);
        const std::string value(field.substr(colon + 1));
        // An empty value counts too: after "file:", a later "file:x" is ignored.
        if (name == "file" && !fields.file)
            fields.file = value;
        else if (name == "version" && !fields.version)
            fields.version = value;
    }
    return fields;
}

} // namespace halvo
