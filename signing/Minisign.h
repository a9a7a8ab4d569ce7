#pragma once
// minisign's files, as a release engineer's `minisign -G` and `minisign -S`
// write them, read and verified here without minisign itself:
//
//   a public key:   untrusted comment: TEXT
//                   base64("Ed" KEY_ID[8] PUBLIC_KEY[32])
//   a signature:    untrusted comment: TEXT
//                   base64(ALGORITHM[2] KEY_ID[8] SIGNATURE[64])
//                   trusted comment: TEXT
//                   base64(GLOBAL_SIGNATURE[64])
//
// ALGORITHM is "ED" for the prehashed form (the Ed25519 signature is over the
// file's BLAKE2b-512 hash, minisign's default) or "Ed" for the legacy form
// (over the file itself). The global signature is over SIGNATURE followed by
// the trusted comment's text: it binds the comment to the signature, so that
// the comment cannot be edited without the secret key. The untrusted comments
// are never read.
//
// Plain C++ over bytes: what the files mean to a run is the release policy's.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halvo {

using MinisignKeyId = std::array<uint8_t, 8>;

struct MinisignPublicKey {
    MinisignKeyId id = {};
    std::array<uint8_t, 32> key = {};
};

struct MinisignSignature {
    bool prehashed = true;              // "ED"; false for the legacy "Ed"
    MinisignKeyId keyId = {};
    std::array<uint8_t, 64> signature = {};
    std::string trustedComment;         // the text after "trusted comment: "
    std::array<uint8_t, 64> globalSignature = {};
};

// The files' texts; nullopt with *why (a few words) when a text is not one.
std::optional<MinisignPublicKey> ParseMinisignPublicKey(std::string_view text, std::string* why);
std::optional<MinisignSignature> ParseMinisignSignature(std::string_view text, std::string* why);

enum class MinisignCheck {
    Valid,
    FileSignatureWrong,      // the signature is not over these bytes with this key
    CommentSignatureWrong,   // the trusted comment is not the one signed with this key
};

// Both signatures of `signature` checked with `key` over `file`. The key id is
// the caller's to match: this checks the bytes only.
MinisignCheck VerifyMinisign(const MinisignSignature& signature, const MinisignPublicKey& key,
                             std::span<const uint8_t> file);

// A key id as minisign prints it ("minisign public key DA40FE61967F8AB"): the
// eight bytes read as a little-endian number, in upper-case hexadecimal
// without leading zeros.
std::string MinisignKeyIdText(const MinisignKeyId& id);

// The SHA-256 of `bytes`, 64 lower-case hexadecimal digits, as sha256sum
// prints it.
std::string Sha256Hex(std::span<const uint8_t> bytes);

// The fields a release's trusted comment carries beside minisign's own
// (timestamp, hashed): "version:1.110 file:fw.s". Fields are separated by tabs
// when the comment holds one (minisign's own comment is, and so a file name
// with blanks can stand in it), else by blanks; a field is NAME:VALUE. The
// first of each name counts.
struct TrustedFields {
    std::optional<std::string> file;
    std::optional<std::string> version;
};
TrustedFields ReadTrustedFields(std::string_view comment);

} // namespace halvo
