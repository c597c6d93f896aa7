#include <openssl/evp.h>

#include <new>

#include "keydb/sha256_stream.h"

namespace prov {

struct Sha256Stream::State {
    EVP_MD_CTX* context = nullptr;
    bool ok = false;
    bool finished = false;

    ~State() { EVP_MD_CTX_free(context); }
};

Sha256Stream::Sha256Stream() : m_state(new(std::nothrow) State) {
    if (m_state == nullptr) {
        return;
    }
    m_state->context = EVP_MD_CTX_new();
    m_state->ok = m_state->context != nullptr &&
                  EVP_DigestInit_ex(m_state->context, EVP_sha256(), nullptr) == 1;
}

Sha256Stream::~Sha256Stream() = default;

bool Sha256Stream::Ok() const {
    return m_state != nullptr && m_state->ok && !m_state->finished;
}

void Sha256Stream::Update(const void* data, size_t length) {
    if (!Ok() || length == 0) {
        return;
    }
    if (EVP_DigestUpdate(m_state->context, data, length) != 1) {
        m_state->ok = false;
    }
}

bool Sha256Stream::Final(uint8_t* digest) {
    if (!Ok()) {
        return false;
    }
    m_state->finished = true;
    unsigned int written = 0;
    uint8_t out[EVP_MAX_MD_SIZE];
    if (EVP_DigestFinal_ex(m_state->context, out, &written) != 1 || written != kSha256DigestSize) {
        m_state->ok = false;
        return false;
    }
    for (size_t i = 0; i < kSha256DigestSize; ++i) {
        digest[i] = out[i];
    }
    return true;
}

const char* Sha256Stream::EngineName() {
    return "libcrypto";
}

}  // namespace prov
