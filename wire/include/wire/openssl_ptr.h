// SPDX-License-Identifier: LicenseRef-vou-board
// Owners of OpenSSL objects, for the archive check and the host tool's
// signing commands. Not installed.
#ifndef WIRE_OPENSSL_PTR_H
#define WIRE_OPENSSL_PTR_H

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <memory>

namespace wire {

struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
    void operator()(BIO *b) const { BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

}  // namespace wire

#endif
