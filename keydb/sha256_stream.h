#pragma once
// The streaming SHA-256 that verifies key databases: the fastest engine this build has.
// The build chooses one implementation (keydb/CMakeLists.txt): libcrypto's, whose
// assembly is tuned per processor, where libcrypto is linked (Linux), and prov::Sha256
// elsewhere (the Windows build links no crypto library). Both give the same digests.

#include <cstddef>
#include <memory>

#include "keydb/sha256.h"

namespace prov {

class Sha256Stream final {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;

    // False when the engine could not be set up or has failed since (out of memory); a
    // stream that is not Ok() never yields a digest.
    bool Ok() const;
    // Feeds `length` bytes; pieces of any size give the same digest.
    void Update(const void* data, size_t length);
    // Writes the digest of everything fed and returns true; false (nothing written) when
    // the stream is not Ok(). The stream takes no more input afterwards.
    bool Final(uint8_t* digest);

    // The engine this build uses, for logs and benchmarks: "libcrypto" or "portable".
    static const char* EngineName();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace prov
