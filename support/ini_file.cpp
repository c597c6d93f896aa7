/*
 * Parses UTF-16 ini text into sections of keys, kept in case-insensitive maps that own their
 * entries. Load reads the file with a size limit and hands the decoded units to Parse, which
 * clears the store and walks the text line by line. AddSection and AddKey return the existing
 * entry for a name, so a repeated section merges and a repeated key keeps its last value.
 */
#include "support/ini_file.h"

#include "support/file_read.h"

namespace {

bool IsBlank(char16_t c) {
    return c == u' ' || c == u'\t';
}

std::u16string_view TrimLine(std::u16string_view s) {
    size_t b = 0;
    while (b < s.size() && IsBlank(s[b])) {
        ++b;
    }
    size_t e = s.size();
    // Carriage returns and newlines are stripped only at the end, so CR LF line endings leave no
    // trailing CR in the value.
    while (e > b && (IsBlank(s[e - 1]) || s[e - 1] == u'\r' || s[e - 1] == u'\n')) {
        --e;
    }
    return s.substr(b, e - b);
}

std::string_view TrimName(std::string_view s) {
    size_t b = 0;
    while (b < s.size() && (s[b] == ' ' || s[b] == '\t')) {
        ++b;
    }
    size_t e = s.size();
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) {
        --e;
    }
    return s.substr(b, e - b);
}

std::string ToUtf8(std::u16string_view s) {
    return prov::Utf16ToUtf8(s);
}

}  // namespace

iniKey* iniSection::AddKey(std::string_view name) {
    std::string_view trimmed = TrimName(name);
    auto it = m_mapKey.find(trimmed);
    if (it != m_mapKey.end()) {
        return it->second.get();
    }
    auto key = std::make_unique<iniKey>(std::string(trimmed));
    iniKey* raw = key.get();
    m_mapKey.emplace(std::string(trimmed), std::move(key));
    return raw;
}

iniKey* iniSection::GetKey(std::string_view name) const {
    auto it = m_mapKey.find(TrimName(name));
    return it == m_mapKey.end() ? nullptr : it->second.get();
}

std::string iniSection::GetKeyValue(std::string_view name) const {
    const iniKey* key = GetKey(name);
    return key != nullptr ? key->GetValue() : std::string();
}

iniSection* iniFile::GetSection(std::string_view name) const {
    auto it = m_mapSection.find(TrimName(name));
    return it == m_mapSection.end() ? nullptr : it->second.get();
}

iniSection* iniFile::AddSection(std::string_view name) {
    std::string_view trimmed = TrimName(name);
    auto it = m_mapSection.find(trimmed);
    if (it != m_mapSection.end()) {
        return it->second.get();
    }
    auto section = std::make_unique<iniSection>(std::string(trimmed));
    iniSection* raw = section.get();
    m_mapSection.emplace(std::string(trimmed), std::move(section));
    return raw;
}

bool iniFile::Load(const std::string& path) {
    // The UTF-8 path is opened as it is; no process-wide locale is touched, since other
    // threads may be running.
    std::string bytes;
    if (prov::ReadRegularFile(path, kMaxFileBytes, bytes) != prov::FileReadError::None) {
        return false;
    }
    // Parse runs only after a successful read, so a failed Load leaves the earlier sections in
    // place.
    Parse(prov::Utf16LeBytesToUnits(bytes));
    return true;
}

void iniFile::Parse(std::u16string_view text) {
    Clear();
    iniSection* current = nullptr;
    size_t start = 0;
    // The <= lets the last line be handled even without a final newline, and setting start past
    // the end then stops the loop; for "a\nb" the lines are "a" and "b".
    while (start <= text.size()) {
        size_t end = text.find(u'\n', start);
        std::u16string_view raw = text.substr(
            start, end == std::u16string_view::npos ? std::u16string_view::npos : end - start);
        start = (end == std::u16string_view::npos) ? text.size() + 1 : end + 1;

        std::u16string_view line = TrimLine(raw);
        if (line.empty()) {
            continue;
        }
        const size_t npos = std::u16string_view::npos;
        size_t l = line.find(u'[');
        size_t r = line.rfind(u']');
        size_t e = line.find(u'=');
        size_t h = line.find(u'#');
        // A line with '[' before a later ']' is a header even if it also holds '='; its name is
        // the text between the first '[' and the last ']'.
        if (l != npos && r != npos && l < r) {
            if (h != npos && h < l) {
                continue;  // comment
            }
            current = AddSection(ToUtf8(line.substr(l + 1, r - l - 1)));
        } else if (e != npos) {
            if (h != npos && h < e) {
                continue;  // comment
            }
            if (current == nullptr) {
                continue;  // key before the first header
            }
            std::u16string_view value = line.substr(e + 1);
            // A '#' after '=' ends the value and the blanks before it are kept, so "k=v #x" gives
            // "v ".
            if (h != npos) {
                value = line.substr(e + 1, h - e - 1);
            }
            current->AddKey(ToUtf8(line.substr(0, e)))->SetValue(ToUtf8(value));
        }
    }
}
