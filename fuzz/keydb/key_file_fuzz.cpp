// Feeds CKeyFile arbitrary files. Besides crashes and reads past the buffer (caught by
// AddressSanitizer), it checks that a file is valid only when every check holds,
// re-judged here independently of the loader.
//
// The header CRC and the data digest would stop almost every mutation at the first gate,
// so the input's first byte tells the harness what to seal in the rest (the file) before
// the loader sees it: bit 0 the size field (made to fit the file's length), bit 1 the
// data digest, bit 2 the header CRC. Mutations of the other bytes then reach the checks
// behind the gates.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "keydb/crc32.h"
#include "keydb/key_file.h"
#include "keydb/sha256.h"

namespace {

uint32_t Le(const uint8_t* p, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}

// Every check of the format, written out plainly.
bool PassesEveryCheck(const uint8_t* data, size_t size) {
    if (size < 6 || Le(data, 4) != CKeyFile::kTag) {
        return false;
    }
    const uint32_t h = Le(data + 4, 2);
    if (h < 74 || h >= size) {
        return false;
    }
    if (CalcCrc32(data, h - 4) != Le(data + h - 4, 4)) {
        return false;
    }
    const uint64_t s = data[9] * 65536u + Le(data + 22, 2);
    const uint64_t expected = (data[6] & 0x80) != 0 ? h + s : h + uint64_t{Le(data + 14, 4)} * s;
    if (expected != size) {
        return false;
    }
    const auto digest = prov::Sha256::Digest(data + h, size - h, prov::Sha256Engine::Portable);
    return std::memcmp(digest.data(), data + 24, 32) == 0;
}

void PutLe(uint8_t* p, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        p[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

constexpr uint8_t kSealSize = 1;
constexpr uint8_t kSealDigest = 2;
constexpr uint8_t kSealCrc = 4;

// Seals `file` as `control` asks, where its header size leaves room for the fields.
void Seal(uint8_t control, std::string& file) {
    auto* p = reinterpret_cast<uint8_t*>(file.data());
    const size_t size = file.size();
    if (size < 74) {
        return;
    }
    const uint32_t h = Le(p + 4, 2);
    if (h < 74 || h >= size) {
        return;
    }
    const uint64_t data = size - h;
    if ((control & kSealSize) != 0) {
        if ((p[6] & 0x80) != 0 && data < (1u << 24)) {
            p[9] = static_cast<uint8_t>(data >> 16);
            PutLe(p + 22, static_cast<uint32_t>(data & 0xFFFF), 2);
        } else {
            const uint64_t s = p[9] * 65536u + Le(p + 22, 2);
            if (s != 0 && data % s == 0) {
                PutLe(p + 14, static_cast<uint32_t>(data / s), 4);
            }
        }
    }
    if ((control & kSealDigest) != 0) {
        const auto digest = prov::Sha256::Digest(p + h, data, prov::Sha256Engine::Portable);
        std::memcpy(p + 24, digest.data(), digest.size());
    }
    if ((control & kSealCrc) != 0) {
        PutLe(p + h - 4, CalcCrc32(p, h - 4), 4);
    }
}

std::string FilePath() {
    static const std::string path = [] {
        char name[] = "/tmp/provisor-fuzz-kdb-XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd >= 0) {
            ::close(fd);
        }
        return std::string(name);
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t inputSize) {
    if (inputSize == 0) {
        return 0;
    }
    std::string bytes(reinterpret_cast<const char*>(input) + 1, inputSize - 1);
    Seal(input[0], bytes);
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const size_t size = bytes.size();
    const std::string path = FilePath();
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) {
        return 0;
    }
    if (size > 0) {
        std::fwrite(data, 1, size, out);
    }
    std::fclose(out);

    int error = -1;
    CKeyFile file(path, error, nullptr);
    const bool valid = file.IsValid() == 1;
    if (valid != (error == 0) || valid != PassesEveryCheck(data, size)) {
        std::abort();
    }
    if (valid) {
        std::string created;
        file.GetCreateTime(created);
        if (created.size() < 19 || file.GetKeyCount() != Le(data + 14, 4) ||
            file.GetUnusedCount() != Le(data + 18, 4)) {
            std::abort();
        }
    }
    return 0;
}
