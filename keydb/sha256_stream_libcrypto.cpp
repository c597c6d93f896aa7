// libcrypto is loaded on the first stream, not linked: a program that never verifies a
// key database (above all `run` on a bench without one) starts without loading and
// relocating it. Where it cannot be loaded, streams hash with prov::Sha256 instead: the
// same digests, only slower on large files.
#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include <new>
#include <string>

#include "keydb/sha256_stream.h"

namespace prov {
namespace {

static_assert(OPENSSL_VERSION_MAJOR == 3, "the library file below is OpenSSL 3's");
constexpr char kLibCryptoFile[] = "libcrypto.so.3";

// The few functions a stream calls, resolved once for every thread (a function-local
// static is initialised exactly once); the library is never unloaded.
struct LibCrypto {
    EVP_MD_CTX* (*mdCtxNew)() = nullptr;
    void (*mdCtxFree)(EVP_MD_CTX*) = nullptr;
    const EVP_MD* (*sha256)() = nullptr;
    int (*digestInit)(EVP_MD_CTX*, const EVP_MD*, ENGINE*) = nullptr;
    int (*digestUpdate)(EVP_MD_CTX*, const void*, size_t) = nullptr;
    int (*digestFinal)(EVP_MD_CTX*, unsigned char*, unsigned int*) = nullptr;

    bool Loaded() const {
        return mdCtxNew && mdCtxFree && sha256 && digestInit && digestUpdate && digestFinal;
    }
};

template <typename Fn>
void Resolve(void* handle, const char* name, Fn& fn) {
    fn = reinterpret_cast<Fn>(::dlsym(handle, name));
}

const LibCrypto& Crypto() {
    static const LibCrypto crypto = [] {
        LibCrypto c;
        void* handle = ::dlopen(kLibCryptoFile, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            return c;
        }
        Resolve(handle, "EVP_MD_CTX_new", c.mdCtxNew);
        Resolve(handle, "EVP_MD_CTX_free", c.mdCtxFree);
        Resolve(handle, "EVP_sha256", c.sha256);
        Resolve(handle, "EVP_DigestInit_ex", c.digestInit);
        Resolve(handle, "EVP_DigestUpdate", c.digestUpdate);
        Resolve(handle, "EVP_DigestFinal_ex", c.digestFinal);
        return c.Loaded() ? c : LibCrypto{};
    }();
    return crypto;
}

}  // namespace

// With libcrypto: its context; without: prov::Sha256 (fallback).
struct Sha256Stream::State {
    EVP_MD_CTX* context = nullptr;
    Sha256 fallback;
    bool usesLibCrypto = false;
    bool ok = false;
    bool finished = false;

    ~State() {
        if (context != nullptr) {
            Crypto().mdCtxFree(context);
        }
    }
};

Sha256Stream::Sha256Stream() : m_state(new(std::nothrow) State) {
    if (m_state == nullptr) {
        return;
    }
    const LibCrypto& crypto = Crypto();
    if (!crypto.Loaded()) {
        m_state->ok = true;
        return;
    }
    m_state->usesLibCrypto = true;
    m_state->context = crypto.mdCtxNew();
    m_state->ok = m_state->context != nullptr &&
                  crypto.digestInit(m_state->context, crypto.sha256(), nullptr) == 1;
}

Sha256Stream::~Sha256Stream() = default;

bool Sha256Stream::Ok() const {
    return m_state != nullptr && m_state->ok && !m_state->finished;
}

void Sha256Stream::Update(const void* data, size_t length) {
    if (!Ok() || length == 0) {
        return;
    }
    if (!m_state->usesLibCrypto) {
        m_state->fallback.Update(data, length);
    } else if (Crypto().digestUpdate(m_state->context, data, length) != 1) {
        m_state->ok = false;
    }
}

bool Sha256Stream::Final(uint8_t* digest) {
    if (!Ok()) {
        return false;
    }
    m_state->finished = true;
    if (!m_state->usesLibCrypto) {
        m_state->fallback.Final(digest);
        return true;
    }
    unsigned int written = 0;
    uint8_t out[EVP_MAX_MD_SIZE];
    if (Crypto().digestFinal(m_state->context, out, &written) != 1 ||
        written != kSha256DigestSize) {
        m_state->ok = false;
        return false;
    }
    for (size_t i = 0; i < kSha256DigestSize; ++i) {
        digest[i] = out[i];
    }
    return true;
}

const char* Sha256Stream::EngineName() {
    return Crypto().Loaded() ? "libcrypto" : "portable";
}

}  // namespace prov
