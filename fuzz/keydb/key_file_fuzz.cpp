// Feeds CKeyFile arbitrary files. Besides crashes and reads past the buffer (caught by
// AddressSanitizer), it checks that a file is valid only when every check holds,
// re-judged here independently of the loader.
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
    const uint32_t s = data[9] * 65536u + Le(data + 22, 2);
    const uint32_t length = static_cast<uint32_t>(size);
    const uint32_t expected = (data[6] & 0x80) != 0 ? h + s : h + Le(data + 14, 4) * s;
    if (expected != length) {
        return false;
    }
    const auto digest = prov::Sha256::Digest(data + h, size - h, prov::Sha256Engine::Portable);
    return std::memcmp(digest.data(), data + 24, 32) == 0;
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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
