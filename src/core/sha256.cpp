/*
 * Feeds the pieces in order into one OpenSSL digest context, so {"ab", "c"} hashes like "abc". The
 * hexadecimal form is to_hex of the 32 bytes.
 */
#include "core/sha256.hpp"

#include <openssl/evp.h>

#include "core/random.hpp"

namespace mivora {

Sha256Digest sha256_of(std::initializer_list<std::string_view> pieces) {
    Sha256Digest digest{};
    unsigned int size = 0;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    for (const auto piece : pieces) EVP_DigestUpdate(context, piece.data(), piece.size());
    EVP_DigestFinal_ex(context, digest.data(), &size);
    EVP_MD_CTX_free(context);
    return digest;
}

std::string sha256_hex_of(std::initializer_list<std::string_view> pieces) {
    const Sha256Digest digest = sha256_of(pieces);
    return to_hex(digest.data(), digest.size());
}

}  // namespace mivora
