#pragma once
// CKeyFile: one key database file (*.kdb), opened and verified. Only the header is kept in
// memory; the data region is hashed streaming through a bounded buffer, so any size
// verifies in a few MiB. Records, when a later step needs them, are read from the file.
//
// File layout (little-endian; H = header size):
//   0 tag "KBOX" (0x584F424B)    4 headerSize H (74 <= H < file length)
//   6 bit 7 totalSizeFlag, bits 0-6 second   7 minute   8 hour   9 size bits 16-23
//  10 day  11 month  12 year (2 bytes)  14 keyCount K  18 unusedCount  22 size bits 0-15
//  24 SHA-256 of the data region (32 bytes)  56 further header bytes, not interpreted
//  H-4 CRC (keydb/crc32.h) of header bytes 0 .. H-5       H data region
// With the flag clear the data region holds K records of S bytes (file length H + K*S,
// computed without wrapping); with it set it holds S bytes (file length H + S). The file
// length itself is below 4 GiB.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class cmLog;

class CKeyFile final {
public:
    static constexpr uint32_t kTag = 0x584F424B;
    static constexpr uint32_t kMinHeaderSize = 74;
    // Offsets of the header fields.
    static constexpr uint32_t kOffHeaderSize = 4;
    static constexpr uint32_t kOffFlagsSecond = 6;
    static constexpr uint32_t kOffMinute = 7;
    static constexpr uint32_t kOffHour = 8;
    static constexpr uint32_t kOffSizeHigh = 9;
    static constexpr uint32_t kOffDay = 10;
    static constexpr uint32_t kOffMonth = 11;
    static constexpr uint32_t kOffYear = 12;
    static constexpr uint32_t kOffKeyCount = 14;
    static constexpr uint32_t kOffUnusedCount = 18;
    static constexpr uint32_t kOffSizeLow = 22;
    static constexpr uint32_t kOffDataHash = 24;

    // Opens `path` for reading and writing (others may read and write it too) and verifies
    // it (a file that changes size while it is hashed fails). Sets `error` to 0, then to 1 at the
    // first failing step, which logs one line through `pLog` (not owned, may be null); never throws
    // for a bad file. On success IsValid() is 1 and the file stays open until destruction.
    CKeyFile(const std::string& path, int& error, cmLog* pLog);
    ~CKeyFile();
    CKeyFile(const CKeyFile&) = delete;
    CKeyFile& operator=(const CKeyFile&) = delete;

    // keyCount, or 0xFFFFFFFF when the file is not valid.
    uint32_t GetKeyCount() const;
    // unusedCount read under m_lock, or 0xFFFFFFFF when the file is not valid.
    uint32_t GetUnusedCount() const;
    // "YYYY-MM-DD hh:mm:ss" from the header (the seconds without totalSizeFlag); empty
    // when the file is not valid.
    void GetCreateTime(std::string& text) const;

    int IsValid() const { return m_bValid; }
    int IsTotalSize() const { return m_bTotalSize; }
    const std::string& GetPath() const { return m_strPath; }

private:
    static constexpr size_t kHashChunk = size_t{1} << 20;

    void Load(int& error);
    // SHA-256 of file bytes [begin, end), read in kHashChunk pieces.
    bool HashDataRegion(uint32_t begin, uint32_t end, uint8_t* digest, int& readError);
    uint32_t Le32(uint32_t offset) const;

    int m_bValid = 0;
    cmLog* m_pLog;
    std::string m_strPath;
    int m_file = -1;
    std::vector<uint8_t> m_header;  // the file's first bytes, up to 64 KiB
    uint32_t m_nLength = 0;
    int m_bTotalSize = 0;
    mutable std::mutex m_lock;  // guards reading unusedCount
};
