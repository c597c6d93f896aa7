// Key database benchmarks:
// - SHA-256 throughput on a 256 MiB buffer: our engines and the stream that verifies key
//   databases (libcrypto's engine on Linux) against OpenSSL's SHA-256 in the same run.
// - Verifying a 1 GiB key database file: time, and the process's peak resident memory as
//   a counter (the data region is hashed streaming: a few MiB above the baseline).
// bench/keydb/kdb_vs_openssl.sh compares the whole `provisor-cli kdb` command with
// `openssl dgst -sha256` on the same files.
// The 1 GiB file is written under /tmp by this program and removed when it ends.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <sys/resource.h>
#include <unistd.h>

#include "keydb/crc32.h"
#include "keydb/key_file.h"
#include "keydb/sha256.h"
#include "keydb/sha256_stream.h"

namespace {

constexpr size_t kHashBytes = size_t{256} << 20;

const std::vector<uint8_t>& HashBuffer() {
    static const std::vector<uint8_t> buffer = [] {
        std::vector<uint8_t> data(kHashBytes);
        std::mt19937_64 rng(1);
        for (size_t i = 0; i + 8 <= data.size(); i += 8) {
            const uint64_t v = rng();
            std::memcpy(data.data() + i, &v, 8);
        }
        return data;
    }();
    return buffer;
}

void BM_Sha256Ours(benchmark::State& state, prov::Sha256Engine engine) {
    if (!prov::Sha256EngineAvailable(engine)) {
        state.SkipWithError("engine not available on this processor");
        return;
    }
    const auto& data = HashBuffer();
    for (auto _ : state) {
        auto digest = prov::Sha256::Digest(data.data(), data.size(), engine);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * data.size());
}
BENCHMARK_CAPTURE(BM_Sha256Ours, auto, prov::Sha256Engine::Auto) -> Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sha256Ours, portable, prov::Sha256Engine::Portable)
    ->Unit(benchmark::kMillisecond);

// The stream key databases are verified with, fed 1 MiB at a time as CKeyFile reads.
void BM_Sha256Stream(benchmark::State& state) {
    const auto& data = HashBuffer();
    constexpr size_t kPiece = size_t{1} << 20;
    for (auto _ : state) {
        prov::Sha256Stream stream;
        for (size_t at = 0; at < data.size(); at += kPiece) {
            stream.Update(data.data() + at, std::min(kPiece, data.size() - at));
        }
        uint8_t digest[prov::kSha256DigestSize];
        if (!stream.Final(digest)) {
            state.SkipWithError("the stream failed");
            return;
        }
        benchmark::DoNotOptimize(digest);
    }
    state.SetLabel(prov::Sha256Stream::EngineName());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * data.size());
}
BENCHMARK(BM_Sha256Stream)->Unit(benchmark::kMillisecond);

// The product's entry point, fed in 0x40000-byte pieces.
void BM_DoHash256(benchmark::State& state) {
    const auto& data = HashBuffer();
    uint8_t digest[32];
    for (auto _ : state) {
        DoHash256(digest, data.data(), static_cast<uint32_t>(data.size()), 0);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * data.size());
}
BENCHMARK(BM_DoHash256)->Unit(benchmark::kMillisecond);

void BM_Sha256OpenSsl(benchmark::State& state) {
    const auto& data = HashBuffer();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    for (auto _ : state) {
        EVP_Digest(data.data(), data.size(), digest, &digestLength, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * data.size());
}
BENCHMARK(BM_Sha256OpenSsl)->Unit(benchmark::kMillisecond);

void BM_CalcCrc32(benchmark::State& state) {
    const auto& data = HashBuffer();
    const uint32_t length = 1 << 20;
    for (auto _ : state) {
        benchmark::DoNotOptimize(CalcCrc32(data.data(), length));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}
BENCHMARK(BM_CalcCrc32)->Unit(benchmark::kMicrosecond);

// A 1 GiB key database under /tmp, written in 4 MiB pieces so building it does not add to
// the peak memory measured; removed when the program ends.
class BigKeyFile {
public:
    static constexpr uint32_t kHeaderSize = 74;
    static constexpr uint32_t kRecordSize = 1024;
    static constexpr uint32_t kRecords = 1u << 20;  // 1 GiB of records

    BigKeyFile() {
        char name[] = "/tmp/provisor-bench-XXXXXX.kdb";
        const int fd = ::mkstemps(name, 4);
        if (fd < 0) {
            return;
        }
        m_path = name;
        std::FILE* out = ::fdopen(fd, "wb");
        std::vector<uint8_t> header(kHeaderSize, 0);
        std::fwrite(header.data(), 1, header.size(), out);  // filled in below
        prov::Sha256 sha;
        std::vector<uint8_t> piece(4u << 20);
        std::mt19937_64 rng(7);
        const uint64_t total = uint64_t{kRecords} * kRecordSize;
        for (uint64_t done = 0; done < total; done += piece.size()) {
            for (size_t i = 0; i + 8 <= piece.size(); i += 8) {
                const uint64_t v = rng();
                std::memcpy(piece.data() + i, &v, 8);
            }
            sha.Update(piece.data(), piece.size());
            std::fwrite(piece.data(), 1, piece.size(), out);
        }
        std::memcpy(header.data(), "KBOX", 4);
        header[4] = kHeaderSize;
        header[7] = 30;  // 12:30:00 on 2026-12-15
        header[8] = 12;
        header[10] = 15;
        header[11] = 12;
        header[12] = 2026 & 0xFF;
        header[13] = 2026 >> 8;
        std::memcpy(header.data() + 14, &kRecords, 4);
        std::memcpy(header.data() + 18, &kRecords, 4);
        header[22] = kRecordSize & 0xFF;
        header[23] = kRecordSize >> 8;
        sha.Final(header.data() + 24);
        const uint32_t crc = CalcCrc32(header.data(), kHeaderSize - 4);
        std::memcpy(header.data() + kHeaderSize - 4, &crc, 4);
        std::fseek(out, 0, SEEK_SET);
        std::fwrite(header.data(), 1, header.size(), out);
        m_ok = std::fclose(out) == 0;
    }
    ~BigKeyFile() {
        if (!m_path.empty()) {
            ::unlink(m_path.c_str());
        }
    }
    bool Ok() const { return m_ok; }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
    bool m_ok = false;
};

long PeakRssKiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void BM_VerifyKeyFile1GiB(benchmark::State& state) {
    static BigKeyFile file;  // built once, removed at exit
    if (!file.Ok()) {
        state.SkipWithError("could not write the 1 GiB file under /tmp");
        return;
    }
    const long peakBefore = PeakRssKiB();
    for (auto _ : state) {
        int error = -1;
        CKeyFile keyFile(file.Path(), error, nullptr);
        if (error != 0) {
            state.SkipWithError("the benchmark file did not verify");
            return;
        }
        benchmark::DoNotOptimize(keyFile.GetKeyCount());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            (uint64_t{BigKeyFile::kRecords} * BigKeyFile::kRecordSize));
    state.counters["peak_rss_MiB"] = static_cast<double>(PeakRssKiB()) / 1024.0;
    state.counters["peak_rss_before_MiB"] = static_cast<double>(peakBefore) / 1024.0;
}
BENCHMARK(BM_VerifyKeyFile1GiB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
