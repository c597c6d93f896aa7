#pragma once
// Text from outside the station (paths, names, device strings) is any byte string; the
// journal, its JSON and the central server hold only valid UTF-8. ToJournalText keeps
// valid UTF-8 as it is and writes every other byte (and NUL) as \xNN, so nothing is lost
// and nothing is refused; FromJournalText reads it back byte for byte. A backslash that
// would read as such an escape is itself written as \x5C, so the mapping is exact.

#include <string>

namespace prov::journal {

std::string ToJournalText(const std::string& bytes);
std::string FromJournalText(const std::string& text);

}  // namespace prov::journal
