#include "keydb/key_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "keydb/crc32.h"
#include "keydb/sha256.h"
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

// Largest single read; Linux moves at most about 2 GiB per call anyway.
constexpr size_t kMaxReadChunk = size_t{1} << 30;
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

    // Anonymous pages, with huge pages where the system grants them: a large database
    // then costs a few hundred page faults instead of one per 4 KiB.
    const size_t bufferSize = length == 0 ? 1 : length;
    void* buffer =
        ::mmap(nullptr, bufferSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (buffer == MAP_FAILED) {
        KEYFILE_FAIL("Error:CKeyFile->CKeyFile new memory failed,err=%d", errno);
    }
#ifdef MADV_HUGEPAGE
    ::madvise(buffer, bufferSize, MADV_HUGEPAGE);
#endif
    m_pData = std::unique_ptr<uint8_t[], BufferFree>(static_cast<uint8_t*>(buffer),
                                                     BufferFree{bufferSize});

    // The file is read in two steps: the header part first (a header is at most 64 KiB),
    // and the records only once the tag, header, CRC and length agree, so a large file
    // that is no key database costs one small read, not its whole size.
    uint64_t done = 0;
    int readError = 0;
    auto readUpTo = [&](uint64_t end) {
        while (done < end) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(end - done, kMaxReadChunk));
            const ssize_t got =
                ::pread(m_file, m_pData.get() + done, want, static_cast<off_t>(done));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                readError = got < 0 ? errno : 0;  // 0: the file became shorter meanwhile
                return false;
            }
            done += static_cast<uint64_t>(got);
        }
        return true;
    };
    if (!readUpTo(std::min<uint64_t>(length, kHeaderReadBytes))) {
        KEYFILE_FAIL("Error:CKeyFile->CKeyFile read key file failed,err=%d", readError);
    }
    m_nLength = length;
    m_pHeader = m_pData.get();
    const uint8_t* data = m_pHeader;

    const uint32_t tag = ReadLe(data, length, 0, 4);
    if (tag != kTag) {
        KEYFILE_FAIL("Error:CKeyFile->CKeyFile tag is wrong,tag=0x%x", tag);
    }

    const uint32_t headerSize = ReadLe(data, length, kOffHeaderSize, 2);
    if (headerSize < kMinHeaderSize || headerSize >= length) {
        KEYFILE_FAIL("Error:CKeyFile->CKeyFile header size is wrong,size=%d",
                     static_cast<int>(headerSize));
    }

    const uint32_t computed = CalcCrc32(data, headerSize - 4);
    const uint32_t stored = ReadLe(data, length, headerSize - 4, 4);
    if (computed != stored) {
        KEYFILE_FAIL("Error:CKeyFile->CKeyFile header crc is wrong,old=%x,new=%x", stored,
                     computed);
    }

    m_bTotalSize = (data[kOffFlagsSecond] & 0x80) != 0 ? 1 : 0;
    const uint32_t size =
        uint32_t{data[kOffSizeHigh]} * 65536u + ReadLe(data, length, kOffSizeLow, 2);
    // 32-bit unsigned arithmetic, as the format defines it.
    const uint32_t expected =
        m_bTotalSize != 0 ? headerSize + size : headerSize + Le32(kOffKeyCount) * size;
    if (expected != length) {
        KEYFILE_FAIL("Error:CKeyFile->CKeyFile check size failed!");
    }

    if (!readUpTo(length)) {
        KEYFILE_FAIL("Error:CKeyFile->CKeyFile read key file failed,err=%d", readError);
    }

    uint8_t digest[prov::kSha256DigestSize];
    if (!DoHash256(digest, data + headerSize, length - headerSize, 0)) {
        KEYFILE_FAIL("Error:CKeyFile->CKeyFile DoHash256 failed!");
    }
    if (std::memcmp(digest, data + kOffDataHash, sizeof digest) != 0) {
        KEYFILE_FAIL("Error:CKeyFile->CKeyFile memcmp sha256 failed!");
    }

    m_bValid = 1;
}

#undef KEYFILE_FAIL

void CKeyFile::BufferFree::operator()(uint8_t* p) const {
    if (p != nullptr) {
        ::munmap(p, size);
    }
}

uint32_t CKeyFile::Le32(uint32_t offset) const {
    return ReadLe(m_pHeader, m_nLength, offset, 4);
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
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d",
                  static_cast<int>(ReadLe(m_pHeader, m_nLength, kOffYear, 2)), m_pHeader[kOffMonth],
                  m_pHeader[kOffDay], m_pHeader[kOffHour], m_pHeader[kOffMinute],
                  m_pHeader[kOffFlagsSecond] & 0x7F);
    text = buffer;
}
