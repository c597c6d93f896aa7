#include "services/registry.h"

#include <algorithm>
#include <cstring>

#include "support/text.h"

namespace cm {
namespace {

// Buffers LoadValues reads each value into: name units (terminator included) and bytes.
constexpr std::size_t kEnumNameUnits = 260;
constexpr std::size_t kEnumDataBytes = 2048;
// Rights DeleteKeyTree opens a key with: read control, set value, create and enumerate
// sub-keys.
constexpr REGSAM kTreeDeleteAccess =
    STANDARD_RIGHTS_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_ENUMERATE_SUB_KEYS;

// The text up to its first NUL.
std::string_view UpToNul(std::string_view text) {
    return text.substr(0, text.find('\0'));
}

std::uint32_t DigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<std::uint32_t>(c - '0');
    }
    if (c >= 'a' && c <= 'z') {
        return static_cast<std::uint32_t>(c - 'a' + 10);
    }
    if (c >= 'A' && c <= 'Z') {
        return static_cast<std::uint32_t>(c - 'A' + 10);
    }
    return 99;
}

// An unsigned 32-bit number read the way the C library reads one with base 0: leading
// blanks, an optional sign (a minus negates modulo 2^32), the base from the prefix, and
// digits up to the first that does not belong; too large saturates at 0xFFFFFFFF.
std::uint32_t ParseNumber(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) {
        ++i;
    }
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    std::uint32_t base = 10;
    if (i < s.size() && s[i] == '0') {
        if (i + 2 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X') && DigitValue(s[i + 2]) < 16) {
            base = 16;
            i += 2;
        } else {
            base = 8;
        }
    }
    std::uint64_t value = 0;
    bool overflow = false;
    for (; i < s.size() && DigitValue(s[i]) < base; ++i) {
        value = value * base + DigitValue(s[i]);
        if (value > 0xFFFFFFFFu) {
            overflow = true;
            value = 0xFFFFFFFFu;
        }
    }
    if (overflow) {
        return 0xFFFFFFFFu;
    }
    std::uint32_t n = static_cast<std::uint32_t>(value);
    return negative ? 0u - n : n;
}

}  // namespace

// ---- cmRegEntry ----

cmRegEntry::cmRegEntry(cmRegistry* pOwner, std::string name)
    : m_pszName(prov::TruncateUtf16(name, kMaxName)), m_pOwner(pOwner) {}

cmRegEntry::~cmRegEntry() = default;

void cmRegEntry::WriteThrough(const void* data, std::size_t size) {
    if (m_pOwner == nullptr || (m_pOwner->m_nFlags & cmRegLoading) != 0 || m_pszName.empty() ||
        m_pOwner->m_hKey == 0) {
        return;
    }
    // The result is not looked at: an entry keeps its value in memory either way.
    m_pOwner->m_pStore->SetValue(m_pOwner->m_hKey, m_pszName, static_cast<std::uint32_t>(m_nKind),
                                 data, size);
}

void cmRegEntry::SetText(const std::string& text) {
    // The text buffer holds kMaxText units and a terminator; a longer text is cut, and the
    // cut text is also what the key gets, so memory and key agree.
    m_pszText = prov::TruncateUtf16(UpToNul(text), kMaxText);
    m_nKind = REG_SZ;
    std::u16string units = prov::Utf8ToUtf16(m_pszText);
    units.push_back(u'\0');
    std::string bytes = prov::UnitsToUtf16LeBytes(units);
    WriteThrough(bytes.data(), bytes.size());
}

void cmRegEntry::SetNumber(std::uint32_t n) {
    m_dwNumber = n;
    m_nKind = REG_DWORD;
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                   static_cast<std::uint8_t>(n >> 16),
                                   static_cast<std::uint8_t>(n >> 24)};
    WriteThrough(bytes, sizeof bytes);
}

void cmRegEntry::SetBytes(const void* data, std::size_t size) {
    if (size == 0 || data == nullptr) {
        return;
    }
    m_nKind = REG_BINARY;
    const auto* p = static_cast<const std::uint8_t*>(data);
    m_bytes.assign(p, p + size);
    WriteThrough(m_bytes.data(), m_bytes.size());
}

void cmRegEntry::SetTextList(const char16_t* data, std::size_t length) {
    if (data == nullptr) {
        length = 0;
    }
    m_nKind = REG_MULTI_SZ;
    m_texts.clear();
    if (length > 2) {
        std::size_t end = data[length - 1] == u'\0' ? length - 1 : length;
        std::size_t start = 0;
        for (std::size_t i = 0; i < end; ++i) {
            if (data[i] == u'\0') {
                m_texts.push_back(prov::Utf16ToUtf8(std::u16string_view(data + start, i - start)));
                start = i + 1;
            }
        }
    }
    std::string bytes = prov::UnitsToUtf16LeBytes(std::u16string_view(data, length));
    WriteThrough(bytes.data(), bytes.size());
}

std::uint32_t cmRegEntry::GetNumber() const {
    if (m_nKind == static_cast<int>(REG_SZ)) {
        return ParseNumber(m_pszText);
    }
    return m_dwNumber;
}

// ---- cmRegistry ----

cmRegistry::cmRegistry(int nFlags) : m_nFlags(nFlags), m_storeHold(prov::MachineWideStore()) {
    m_pStore = m_storeHold.get();
}

cmRegistry::cmRegistry(int nFlags, prov::MachineStore& store)
    : m_nFlags(nFlags), m_pStore(&store) {}

cmRegistry::~cmRegistry() {
    CloseKey();
}

bool cmRegistry::OpenKey(const std::string& subKey, HKEY rootKey, REGSAM access) {
    if (m_pszSubKey && !prov::EqualsNoCase(*m_pszSubKey, subKey)) {
        m_entries.clear();
        m_pszSubKey.reset();
    }
    if (!m_pszSubKey) {
        m_pszSubKey = subKey;
    }
    m_hRootKey = rootKey;
    CloseKey();
    HKEY key = 0;
    LSTATUS rc = (m_nFlags & cmRegCreate) != 0
                     ? m_pStore->CreateKey(rootKey, subKey, access | KEY_CREATE_SUB_KEY, &key)
                     : m_pStore->OpenKey(rootKey, subKey, access, &key);
    if (rc != ERROR_SUCCESS) {
        return false;
    }
    m_hKey = key;
    return LoadValues();
}

bool cmRegistry::LoadValues() {
    if (m_hKey == 0) {
        return false;
    }
    std::uint32_t count = 0;
    if (m_pStore->QueryValueCount(m_hKey, &count) != ERROR_SUCCESS) {
        return false;
    }
    int saved = m_nFlags;
    m_nFlags |= cmRegLoading;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::string name;
        std::string data;
        std::uint32_t type = 0;
        if (m_pStore->EnumValue(m_hKey, i, kEnumNameUnits, kEnumDataBytes, &name, &type, &data) !=
            ERROR_SUCCESS) {
            continue;
        }
        switch (type) {
            case REG_SZ: {
                std::u16string units = prov::Utf16LeBytesToUnits(data);
                Entry(name).SetText(prov::Utf16ToUtf8(units.substr(0, units.find(u'\0'))));
                break;
            }
            case REG_BINARY:
                Entry(name).SetBytes(data.data(), data.size());
                break;
            case REG_DWORD: {
                // The first 32 bits, little-endian; missing bytes read as zero.
                std::uint32_t n = 0;
                for (std::size_t b = 0; b < 4 && b < data.size(); ++b) {
                    n |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(data[b])) << (8 * b);
                }
                Entry(name).SetNumber(n);
                break;
            }
            case REG_MULTI_SZ: {
                std::u16string units = prov::Utf16LeBytesToUnits(data);
                Entry(name).SetTextList(units.data(), units.size());
                break;
            }
            default:
                break;
        }
    }
    m_nFlags = saved;
    return true;
}

void cmRegistry::CloseKey() {
    if (m_hKey != 0) {
        m_pStore->CloseKey(m_hKey);
        m_hKey = 0;
    }
}

void cmRegistry::DeleteKey() {
    // The store deletes one key at a time, like the registry on NT-class systems: delete
    // the tree from the leaves up.
    if (m_pszSubKey) {
        DeleteKeyTree(m_hRootKey, *m_pszSubKey);
    }
    CloseKey();
}

void cmRegistry::DeleteKeyTree(HKEY parent, const std::string& name) {
    if (name.empty() || parent == 0) {
        return;
    }
    HKEY key = 0;
    if (m_pStore->OpenKey(parent, name, kTreeDeleteAccess, &key) != ERROR_SUCCESS) {
        return;
    }
    // Sub-keys are deleted from index 0 on; one that stays (it could not be deleted) is
    // stepped over, so the walk ends and its siblings still go.
    std::uint32_t index = 0;
    LSTATUS rc;
    std::string child;
    while ((rc = m_pStore->EnumKey(key, index, kEnumNameUnits, &child)) == ERROR_SUCCESS) {
        DeleteKeyTree(key, child);
        std::string again;
        if (m_pStore->EnumKey(key, index, kEnumNameUnits, &again) == ERROR_SUCCESS &&
            prov::EqualsNoCase(again, child)) {
            ++index;
        }
    }
    if (rc == ERROR_NO_MORE_ITEMS && index == 0) {
        m_pStore->DeleteKey(parent, name);
    }
    m_pStore->CloseKey(key);
}

cmRegEntry& cmRegistry::Entry(const std::string& name) {
    std::string stored = prov::TruncateUtf16(name, cmRegEntry::kMaxName);
    for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it) {
        if (prov::EqualsNoCase((*it)->GetName(), stored)) {
            return **it;
        }
    }
    m_entries.push_back(std::make_unique<cmRegEntry>(this, std::move(stored)));
    return *m_entries.back();
}

}  // namespace cm
