#pragma once
// CKeyFile: one key database file (*.kdb), opened, read whole into memory and verified.
//
// File layout (little-endian; H = header size):
//   0 tag "KBOX" (0x584F424B)    4 headerSize H (74 <= H < file length)
//   6 bit 7 totalSizeFlag, bits 0-6 second   7 minute   8 hour   9 size bits 16-23
//  10 day  11 month  12 year (2 bytes)  14 keyCount K  18 unusedCount  22 size bits 0-15
//  24 SHA-256 of the data region (32 bytes)  56 further header bytes, not interpreted
//  H-4 CRC (keydb/crc32.h) of header bytes 0 .. H-5       H data region
// With the flag clear the data region holds K records of S bytes (file length H + K*S,
// 32-bit arithmetic); with it set it holds S bytes (file length H + S).

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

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

    // Opens `path` for reading and writing (others may read and write it too), reads it
    // whole and verifies it. Sets `error` to 0, then to 1 at the first failing step, which
    // logs one line through `pLog` (not owned, may be null); never throws for a bad file.
    // On success IsValid() is 1 and the file stays open until destruction.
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
    void Load(int& error);
    uint32_t Le32(uint32_t offset) const;

    int m_bValid = 0;
    cmLog* m_pLog;
    std::string m_strPath;
    int m_file = -1;
    struct BufferFree {
        size_t size;
        void operator()(uint8_t* p) const;
    };
    std::unique_ptr<uint8_t[], BufferFree> m_pData{nullptr, BufferFree{0}};
    uint32_t m_nLength = 0;
    int m_bTotalSize = 0;
    const uint8_t* m_pHeader = nullptr;  // view into m_pData
    mutable std::mutex m_lock;           // guards reading unusedCount
};
