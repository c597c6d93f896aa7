/*
 * Hashes every byte straight into prov::Sha256; a failed State allocation leaves Ok() false for
 * good, and Final marks the stream finished so later Update and Final calls do nothing.
 */
#include <new>

#include "keydb/sha256_stream.h"

namespace prov {

struct Sha256Stream::State {
    Sha256 hash;
    bool finished = false;
};

Sha256Stream::Sha256Stream() : m_state(new(std::nothrow) State) {}

Sha256Stream::~Sha256Stream() = default;

bool Sha256Stream::Ok() const {
    return m_state != nullptr && !m_state->finished;
}

void Sha256Stream::Update(const void* data, size_t length) {
    if (Ok()) {
        m_state->hash.Update(data, length);
    }
}

bool Sha256Stream::Final(uint8_t* digest) {
    if (!Ok()) {
        return false;
    }
    m_state->finished = true;
    m_state->hash.Final(digest);
    return true;
}

const char* Sha256Stream::EngineName() {
    return "portable";
}

}  // namespace prov
