#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "keydb/sha256.h"
#include "keydb/sha256_stream.h"

namespace prov {
namespace {

std::string Hex(const uint8_t* digest) {
    std::string text;
    char two[3];
    for (size_t i = 0; i < kSha256DigestSize; ++i) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        text += two;
    }
    return text;
}
std::string Hex(const Sha256Digest& digest) {
    return Hex(digest.data());
}

std::vector<uint8_t> RandomBytes(size_t length, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> data(length);
    for (auto& b : data) {
        b = static_cast<uint8_t>(rng());
    }
    return data;
}

// NIST's published SHA-256 examples (FIPS 180-2 appendix B and the empty message).
struct NistCase {
    const char* name;
    std::string message;
    const char* digest;
};
const NistCase kNistVectors[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"448-bit", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"million a", std::string(1000000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

constexpr Sha256Engine kEngines[] = {Sha256Engine::Portable, Sha256Engine::ShaExtensions};

TEST(Sha256Test, NistVectorsOnEveryEngine) {
    for (Sha256Engine engine : kEngines) {
        if (!Sha256EngineAvailable(engine)) {
            continue;
        }
        for (const auto& v : kNistVectors) {
            SCOPED_TRACE(v.name);
            Sha256 sha(engine);
            ASSERT_EQ(sha.Engine(), engine);
            sha.Update(v.message.data(), v.message.size());
            EXPECT_EQ(Hex(sha.Final()), v.digest)
                << v.name << " engine " << static_cast<int>(engine);
        }
    }
}

TEST(Sha256Test, AutoPicksTheExtensionsWhenTheProcessorHasThem) {
    Sha256 sha;
    EXPECT_EQ(sha.Engine(), Sha256EngineAvailable(Sha256Engine::ShaExtensions)
                                ? Sha256Engine::ShaExtensions
                                : Sha256Engine::Portable);
}

TEST(Sha256Test, PiecewiseEqualsOneShotAndFinalResets) {
    const auto data = RandomBytes(5000, 1);
    std::mt19937 rng(2);
    for (int round = 0; round < 40; ++round) {
        const size_t length = rng() % data.size();
        const auto whole = Sha256::Digest(data.data(), length);
        Sha256 sha;
        for (size_t at = 0; at < length;) {
            const size_t piece = std::min<size_t>(length - at, rng() % 130);
            sha.Update(data.data() + at, piece);
            at += piece;
        }
        EXPECT_EQ(Hex(sha.Final()), Hex(whole)) << "length " << length;
        // After Final the object starts a new message.
        sha.Update("abc", 3);
        EXPECT_EQ(Hex(sha.Final()),
                  "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    }
}

TEST(Sha256Test, ExtensionsEqualPortableOnRandomLengths) {
    if (!Sha256EngineAvailable(Sha256Engine::ShaExtensions)) {
        GTEST_SKIP() << "processor without SHA extensions";
    }
    const auto data = RandomBytes(70000, 3);
    std::mt19937 rng(4);
    // Every length around the padding boundaries, then random ones up to many blocks.
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 200; ++n) {
        lengths.push_back(n);
    }
    for (int i = 0; i < 100; ++i) {
        lengths.push_back(rng() % data.size());
    }
    for (size_t length : lengths) {
        const size_t offset = rng() % 16;  // unaligned input too
        const size_t n = std::min(length, data.size() - offset);
        EXPECT_EQ(Hex(Sha256::Digest(data.data() + offset, n, Sha256Engine::ShaExtensions)),
                  Hex(Sha256::Digest(data.data() + offset, n, Sha256Engine::Portable)))
            << "length " << n << " offset " << offset;
    }
}

// The stream that verifies key databases (libcrypto's engine on Linux, ours on Windows)
// gives our digests: the published vectors, and random data fed in uneven pieces that
// cross block and padding boundaries.
TEST(Sha256StreamTest, GivesTheSameDigestsAsOurOwn) {
    for (const auto& v : kNistVectors) {
        SCOPED_TRACE(v.name);
        Sha256Stream stream;
        ASSERT_TRUE(stream.Ok()) << Sha256Stream::EngineName();
        stream.Update(v.message.data(), v.message.size());
        uint8_t digest[kSha256DigestSize];
        ASSERT_TRUE(stream.Final(digest));
        EXPECT_EQ(Hex(digest), v.digest);
    }
    const auto data = RandomBytes(300000, 6);
    std::mt19937 rng(7);
    for (size_t length :
         {size_t{55}, size_t{56}, size_t{64}, size_t{119}, size_t{4097}, data.size()}) {
        SCOPED_TRACE("length " + std::to_string(length));
        Sha256Stream stream;
        for (size_t at = 0; at < length;) {
            const size_t piece = std::min<size_t>(length - at, rng() % 70000);
            stream.Update(data.data() + at, piece);
            at += piece;
        }
        uint8_t digest[kSha256DigestSize];
        ASSERT_TRUE(stream.Final(digest));
        EXPECT_EQ(Hex(digest), Hex(Sha256::Digest(data.data(), length, Sha256Engine::Portable)));
    }
}

// The stream hashes with the engine the build chose: libcrypto, loaded when the first
// stream is made, where the build uses it.
TEST(Sha256StreamTest, UsesTheEngineTheBuildChose) {
    Sha256Stream stream;
    EXPECT_TRUE(stream.Ok());
    EXPECT_STREQ(Sha256Stream::EngineName(), PROVISOR_SHA256_STREAM_ENGINE);
}

// A finished stream gives no second digest: a caller that fed more after Final would
// otherwise compare a digest of only part of its input.
TEST(Sha256StreamTest, AFinishedStreamGivesNoSecondDigest) {
    Sha256Stream stream;
    stream.Update("abc", 3);
    uint8_t digest[kSha256DigestSize];
    ASSERT_TRUE(stream.Final(digest));
    stream.Update("abc", 3);
    std::fill(std::begin(digest), std::end(digest), 0x5A);
    EXPECT_FALSE(stream.Ok());
    EXPECT_FALSE(stream.Final(digest));
    for (uint8_t b : digest) {
        ASSERT_EQ(b, 0x5A);
    }
}

TEST(DoHash256Test, RefusesEmptyInputAndMissingPointersWithoutWriting) {
    const uint8_t data[4] = {1, 2, 3, 4};
    uint8_t digest[kSha256DigestSize];
    std::fill(std::begin(digest), std::end(digest), 0x5A);
    EXPECT_FALSE(DoHash256(digest, data, 0, 0));
    EXPECT_FALSE(DoHash256(nullptr, data, 4, 0));
    EXPECT_FALSE(DoHash256(digest, nullptr, 4, 0));
    for (uint8_t b : digest) {
        ASSERT_EQ(b, 0x5A);
    }
}

TEST(DoHash256Test, PieceBoundariesDoNotChangeTheDigest) {
    // Lengths below, at and beyond the 0x40000-byte piece, including a partial block at
    // the end of the last piece.
    const auto data = RandomBytes(0x40000 * 2 + 100, 5);
    for (uint32_t length : {1u, 0x3FFFFu, 0x40000u, 0x40001u, 0x40000u * 2 + 77}) {
        uint8_t digest[kSha256DigestSize];
        ASSERT_TRUE(DoHash256(digest, data.data(), length, 0));
        EXPECT_EQ(Hex(digest), Hex(Sha256::Digest(data.data(), length, Sha256Engine::Portable)))
            << "length " << length;
    }
}

}  // namespace
}  // namespace prov
