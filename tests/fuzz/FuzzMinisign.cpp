// Any byte sequence as a minisign public key and as a signature file: the
// readers must neither read nor write outside their input, and what they
// give back keeps its shape. A signature that is read is verified against a
// release key over a small file, so that the fuzzer reaches libsodium with
// whatever the reader let through.

#include "signing/Minisign.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// The key the seed signatures were made with, and the file they sign.
constexpr char kReleaseKey[] = "untrusted comment: minisign public key 4AE107123A2BEC6E\n"
                               "RWRu7Cs6EgfhStduC515lF61Q1GaaUZO31QSG1u7b1Rtzv5sdyl70Gm7\n";
constexpr char kSignedFile[] = "S0030000FC\r\n";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const halvo::MinisignPublicKey release = [] {
        std::string why;
        const auto key = halvo::ParseMinisignPublicKey(kReleaseKey, &why);
        if (!key)
            std::abort();
        return *key;
    }();
    const std::string text(reinterpret_cast<const char*>(data), size);

    std::string why;
    const auto key = halvo::ParseMinisignPublicKey(text, &why);
    if (key == std::nullopt && why.empty())
        std::abort();
    if (key && halvo::MinisignKeyIdText(key->id).size() > 16)
        std::abort();

    why.clear();
    const auto signature = halvo::ParseMinisignSignature(text, &why);
    if (!signature) {
        if (why.empty())
            std::abort();
        return 0;
    }
    if (signature->trustedComment.find('\n') != std::string::npos)
        std::abort();
    const halvo::TrustedFields fields = halvo::ReadTrustedFields(signature->trustedComment);
    for (const auto* value : {&fields.file, &fields.version})
        if (*value && (*value)->find('\t') != std::string::npos)
            std::abort();
    const std::string file = kSignedFile;
    halvo::VerifyMinisign(*signature, release,
                          {reinterpret_cast<const uint8_t*>(file.data()), file.size()});
    return 0;
}
