#pragma once
// iniFile: read-only ini store for config.ini and the language files. The file is taken
// as UTF-16LE code units (no other encoding is recognised); names compare without regard
// to ASCII case; values keep their blanks except at the end of the line. Strings handed
// out are UTF-8.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "support/text.h"

class iniKey {
public:
    explicit iniKey(std::string name) : m_strName(std::move(name)) {}
    const std::string& GetName() const { return m_strName; }
    const std::string& GetValue() const { return m_strValue; }
    void SetValue(std::string text) { m_strValue = std::move(text); }

private:
    std::string m_strName;
    std::string m_strValue;
};

class iniSection {
public:
    explicit iniSection(std::string name) : m_strName(std::move(name)) {}
    const std::string& GetName() const { return m_strName; }

    // The existing key of that (trimmed, case-insensitive) name, or a new empty one.
    iniKey* AddKey(std::string_view name);
    // The key or null. The name is trimmed of spaces and tabs first.
    iniKey* GetKey(std::string_view name) const;
    // A copy of the key's value; empty when the key is absent.
    std::string GetKeyValue(std::string_view name) const;
    const std::map<std::string, std::unique_ptr<iniKey>, prov::LessNoCase>& Keys() const {
        return m_mapKey;
    }

private:
    std::string m_strName;
    std::map<std::string, std::unique_ptr<iniKey>, prov::LessNoCase> m_mapKey;
};

class iniFile {
public:
    iniFile() = default;
    ~iniFile() { Clear(); }
    iniFile(const iniFile&) = delete;
    iniFile& operator=(const iniFile&) = delete;
    iniFile(iniFile&&) = default;
    iniFile& operator=(iniFile&&) = default;

    // Configuration and language files are small; anything beyond this is not one.
    static constexpr std::uint64_t kMaxFileBytes = 4u << 20;

    // Reads and parses the whole file, replacing the content. False when the file cannot
    // be opened or read, is not a regular file or is larger than kMaxFileBytes; the
    // earlier content is then left as it was.
    bool Load(const std::string& path);
    // Parses UTF-16 units already in memory, replacing the content.
    void Parse(std::u16string_view text);

    // The section or null; the name is trimmed first and matched without regard to case.
    iniSection* GetSection(std::string_view name) const;
    // The existing section of that name, or a new empty one.
    iniSection* AddSection(std::string_view name);
    void Clear() { m_mapSection.clear(); }
    const std::map<std::string, std::unique_ptr<iniSection>, prov::LessNoCase>& Sections() const {
        return m_mapSection;
    }

private:
    std::map<std::string, std::unique_ptr<iniSection>, prov::LessNoCase> m_mapSection;
};
