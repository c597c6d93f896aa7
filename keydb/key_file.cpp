#include "keydb/key_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "keydb/crc32.h"
#include "keydb/sha256_stream.h"
#include "support/file_read.h"
#include "support/log.h"

namespace {

// Little-endian numbers from a buffer of `length` bytes; bytes past the end read as 0,
// so a short file is judged by the checks instead of being read past its end.
uint32_t ReadLe(const uint8_t* data, uint32_t length, uint32_t offset, int bytes) {
    uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        const uint64_t at = uint64_t{offset} + static_cast<uint32_t>(i);
        value = (value << 8) | (at < length ? data[at] : 0u);
    }
    return value;
}

// Reads exactly `count` bytes at `offset`. False with errno in `readError` (0 when the
// file ended first, e.g. it became shorter meanwhile).
bool ReadFully(int fd, uint8_t* into, size_t count, uint64_t offset, int& readError) {
    size_t done = 0;
    while (done < count) {
        const ssize_t got =
            ::pread(fd, into + done, count - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            readError = got < 0 ? errno : 0;
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}
// Every header lies in the first 64 KiB: its size is a 16-bit number.
constexpr uint64_t kHeaderReadBytes = 65536;

}  // namespace

#define KEYFILE_FAIL(...)                  \
    do {                                   \
        if (m_pLog != nullptr) {           \
            m_pLog->WriteLog(__VA_ARGS__); \
        }                                  \
        error = 1;                         \
        return;                            \
    } while (0)

CKeyFile::CKeyFile(const std::string& path, int& error, cmLog* pLog)
    : m_pLog(pLog), m_strPath(path) {
    error = 0;
    Load(error);
}

CKeyFile::~CKeyFile() {
    if (m_file >= 0) {
        ::close(m_file);
    }
}

void CKeyFile::Load(int& error) {
    // Read-write like the station's other tools expect; Linux never keeps others out, so
    // reading and writing stay shared.
    // Only a regular file, opened without blocking: a FIFO or a device named as the key
    // database fails here (EINVAL; EISDIR for a directory) instead of hanging the window.
    prov::FileReadError openError = prov::FileReadError::None;
    int openErrno = 0;
    m_file = prov::OpenRegularFile(m_strPath, O_RDWR, openError, openErrno);
    if (m_file < 0) {
        KEYFILE_FAIL("Error:CKeyFile->CKeyFile open %s failed,err=%d", m_strPath.c_str(),
                     openErrno);
    }

    struct stat st {};
    if (::fstat(m_file, &st) != 0) {
        KEYFILE_FAIL("Error:CKeyFile->CKeyFile read key file failed,err=%d", errno);
    }
    // A read-only file is refused as the open for writing refuses it for an operator:
    // root may open any file for writing, so the file's own write bits decide.
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
        KEYFILE_FAIL("Error:CKeyFile->CKeyFile open %s failed,err=%d", m_strPath.c_str(), EACCES);
    }
    // The format's lengths are 32-bit. A longer file would be read and verified only up to
    // its low 32 bits, leaving its tail unchecked, so it is refused as unreadable.
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > 0xFFFFFFFFull) {
        KEYFILE_FAIL("Error:CKeyFile->CKeyFile read key file failed,err=%d", EFBIG);
    }
    const uint32_t length = static_cast<uint32_t>(st.st_size);

    // The header part first (a header is at most 64 KiB): a large file that is no key
    // database costs one small read, and only the header stays in memory.
    m_header.assign(static_cast<size_t>(std::min<uint64_t>(length, kHeaderReadBytes)), 0);
    int readError = 0;
    if (!ReadFully(m_file, m_header.data(), m_header.size(), 0, readError)) {
        KEYFILE_FAIL("Error:CKeyFile->CKeyFile read key file failed,err=%d", readError);
    }
    m_nLength = length;
    const uint8_t* data = m_header.data();
    const uint32_t headerBytes = static_cast<uint32_t>(m_header.size());

    const uint32_t tag = ReadLe(data, headerBytes, 0, 4);
    if (tag != kTag) {
        KEYFILE_FAIL("Error:CKeyFile->CKeyFile tag is wrong,tag=0x%x", tag);
    }

    const uint32_t headerSize = ReadLe(data, headerBytes, kOffHeaderSize, 2);
    if (headerSize < kMinHeaderSize || headerSize >= length) {
        KEYFILE_FAIL("Error:CKeyFile->CKeyFile header size is wrong,size=%d",
                     static_cast<int>(headerSize));
    }

    const uint32_t computed = CalcCrc32(data, headerSize - 4);
    const uint32_t stored = ReadLe(data, headerBytes, headerSize - 4, 4);
    if (computed != stored) {
        KEYFILE_FAIL("Error:CKeyFile->CKeyFile header crc is wrong,old=%x,new=%x", stored,
                     computed);
    }

    m_bTotalSize = (data[kOffFlagsSecond] & 0x80) != 0 ? 1 : 0;
    const uint64_t size =
        uint64_t{data[kOffSizeHigh]} * 65536u + ReadLe(data, headerBytes, kOffSizeLow, 2);
    // In 64 bits: a key count times a key size that wraps at 32 bits must not pass for a
    // short file (the product is at most 2^32 * 2^24, far inside 64 bits).
    const uint64_t expected = m_bTotalSize != 0 ? uint64_t{headerSize} + size
                                                : uint64_t{headerSize} + Le32(kOffKeyCount) * size;
    if (expected != length) {
        KEYFILE_FAIL("Error:CKeyFile->CKeyFile check size failed!");
    }

    uint8_t digest[prov::kSha256DigestSize];
    if (!HashDataRegion(headerSize, length, digest, readError)) {
        KEYFILE_FAIL("Error:CKeyFile->CKeyFile read key file failed,err=%d", readError);
    }
    if (std::memcmp(digest, data + kOffDataHash, sizeof digest) != 0) {
        KEYFILE_FAIL("Error:CKeyFile->CKeyFile memcmp sha256 failed!");
    }
    // A file that grew or shrank while it was hashed is not the file that was verified.
    struct stat after {};
    if (::fstat(m_file, &after) != 0 || after.st_size != st.st_size) {
        KEYFILE_FAIL("Error:CKeyFile->CKeyFile check size failed!");
    }

    m_bValid = 1;
}

bool CKeyFile::HashDataRegion(uint32_t begin, uint32_t end, uint8_t* digest, int& readError) {
    // Streamed through one bounded buffer: memory stays flat whatever the file's size,
    // and the kernel reads ahead of us.
    ::posix_fadvise(m_file, begin, end - begin, POSIX_FADV_SEQUENTIAL);
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kHashChunk]);
    if (buffer == nullptr) {
        readError = ENOMEM;
        return false;
    }
    prov::Sha256Stream hash;
    if (!hash.Ok()) {
        readError = ENOMEM;
        return false;
    }
    uint64_t at = begin;
    while (at < end) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(end - at, kHashChunk));
        if (!ReadFully(m_file, buffer.get(), want, at, readError)) {
            return false;
        }
        hash.Update(buffer.get(), want);
        at += want;
    }
    if (!hash.Final(digest)) {
        readError = ENOMEM;
        return false;
    }
    return true;
}

#undef KEYFILE_FAIL

uint32_t CKeyFile::Le32(uint32_t offset) const {
    return ReadLe(m_header.data(), static_cast<uint32_t>(m_header.size()), offset, 4);
}

uint32_t CKeyFile::GetKeyCount() const {
    return m_bValid != 0 ? Le32(kOffKeyCount) : 0xFFFFFFFFu;
}

uint32_t CKeyFile::GetUnusedCount() const {
    if (m_bValid == 0) {
        return 0xFFFFFFFFu;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    return Le32(kOffUnusedCount);
}

void CKeyFile::GetCreateTime(std::string& text) const {
    text.clear();
    if (m_bValid == 0) {
        return;
    }
    const uint8_t* h = m_header.data();
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d",
                  static_cast<int>(ReadLe(h, static_cast<uint32_t>(m_header.size()), kOffYear, 2)),
                  h[kOffMonth], h[kOffDay], h[kOffHour], h[kOffMinute], h[kOffFlagsSecond] & 0x7F);
    text = buffer;
}
