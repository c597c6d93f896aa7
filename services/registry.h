#pragma once
// cm::cmRegistry wraps one key of a MachineStore and the values in it; cm::cmRegEntry is
// one value of that key. Opening the key reads every value into entries; setting an entry
// writes the value through to the key at once. Each object is used by one thread; several
// objects (in several threads or processes) may work on the same store file.
//
// Text is UTF-8; limits count UTF-16 units as the registry does (value names up to 2048,
// texts up to 2047, enumeration buffers of 260 name units and 2048 data bytes).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/store/machine_store.h"

namespace cm {

inline constexpr int cmRegCreate = 1;   // OpenKey creates the key when it is missing
inline constexpr int cmRegLoading = 8;  // set by LoadValues while it runs

class cmRegistry;

class cmRegEntry {
public:
    // Limits of the stored name and text (UTF-16 units).
    static constexpr std::size_t kMaxName = 2048;
    static constexpr std::size_t kMaxText = 2047;

    cmRegEntry(cmRegistry* pOwner, std::string name);
    virtual ~cmRegEntry();
    cmRegEntry(const cmRegEntry&) = delete;
    cmRegEntry& operator=(const cmRegEntry&) = delete;

    const std::string& GetName() const { return m_pszName; }
    // 0 until a value is stored, then REG_SZ, REG_BINARY, REG_DWORD or REG_MULTI_SZ.
    int GetKind() const { return m_nKind; }

    // Stores a REG_SZ value (up to its first NUL, cut to kMaxText units) and writes the
    // same text with its terminator through as UTF-16LE.
    void SetText(const std::string& text);
    // Stores a REG_DWORD value and writes its 4 bytes (little-endian) through.
    void SetNumber(std::uint32_t n);
    // Stores a REG_BINARY value and writes it through; size 0 does nothing at all.
    void SetBytes(const void* data, std::size_t size);
    // Stores a REG_MULTI_SZ value from `length` UTF-16 units of NUL-separated texts and
    // writes those `length` units through as given. Texts are taken only when length is
    // above 2; a text counts when its terminator lies within the data (a trailing
    // terminator of the whole list excepted).
    void SetTextList(const char16_t* data, std::size_t length);

    // REG_DWORD: the number. REG_SZ: the text read as an unsigned 32-bit number whose base
    // comes from its prefix (0x/0X hexadecimal, 0 octal, else decimal), stopping at the
    // first character that does not belong to it (no digits: 0, too large: 0xFFFFFFFF).
    // Any other kind: the last number stored, 0 when none.
    std::uint32_t GetNumber() const;
    // The members of the kinds (kept when a value of another kind is stored).
    const std::string& GetText() const { return m_pszText; }
    const std::vector<std::uint8_t>& GetBytes() const { return m_bytes; }
    const std::vector<std::string>& GetTexts() const { return m_texts; }

private:
    void WriteThrough(const void* data, std::size_t size);

    std::string m_pszName;
    int m_nKind = 0;
    cmRegistry* m_pOwner;
    std::uint32_t m_dwNumber = 0;
    std::string m_pszText;
    std::vector<std::uint8_t> m_bytes;
    std::vector<std::string> m_texts;
};

class cmRegistry {
public:
    // Works on the process's machine-wide store (prov::MachineWideStore()).
    explicit cmRegistry(int nFlags);
    // Works on `store` (not owned; must outlive this object).
    cmRegistry(int nFlags, prov::MachineStore& store);
    virtual ~cmRegistry();
    cmRegistry(const cmRegistry&) = delete;
    cmRegistry& operator=(const cmRegistry&) = delete;

    // Opens (with cmRegCreate: creates or opens) rootKey\subKey and reads its values.
    // Reopening the same sub-key (case ignored) keeps the entries and refreshes them;
    // another sub-key drops them first. False when the key could not be opened or read.
    bool OpenKey(const std::string& subKey, HKEY rootKey, REGSAM access);
    // Reads every value of the open key into entries, writing nothing back. Values whose
    // name or data do not fit the enumeration buffers, and types other than REG_SZ,
    // REG_BINARY, REG_DWORD and REG_MULTI_SZ, are skipped. False when no key is open or
    // its value count cannot be read.
    bool LoadValues();
    // Closes the open key, if any; the entries stay.
    void CloseKey();
    // Deletes the sub-key of the last OpenKey under its root with every key below it, then
    // closes the key. The entries stay.
    void DeleteKey();
    // Deletes parent\name with all below it, as far as it can: a sub-key that cannot be
    // deleted is left (with its ancestors) and the rest of the tree goes. Always ends.
    void DeleteKeyTree(HKEY parent, const std::string& name);

    // The entry for value `name` (case ignored, latest first), created empty (kind 0) and
    // appended when there is none.
    cmRegEntry& Entry(const std::string& name);
    std::size_t EntryCount() const { return m_entries.size(); }
    // 0-based; index must be below EntryCount().
    cmRegEntry& EntryAt(std::size_t index) { return *m_entries.at(index); }

    bool IsOpen() const { return m_hKey != 0; }
    int Flags() const { return m_nFlags; }

private:
    friend class cmRegEntry;

    HKEY m_hKey = 0;
    int m_nFlags;
    HKEY m_hRootKey = 0;
    std::optional<std::string> m_pszSubKey;
    std::vector<std::unique_ptr<cmRegEntry>> m_entries;
    prov::MachineStore* m_pStore;
    std::shared_ptr<prov::MachineStore> m_storeHold;  // keeps the machine-wide store alive
};

}  // namespace cm
