#pragma once
// The two provisioning items that come from files: the permanent attributes (exactly 1052
// bytes) and the permanent_attributes_cer item (exactly 256 bytes). Loading follows the
// browse rules: the file's whole contents of exactly the required size, or nothing.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace prov {

inline constexpr size_t kPermAttrSize = 1052;
inline constexpr size_t kPermAttrCerSize = 256;

// Contents shared between the window and the jobs reading them: replacing or discarding
// the window's copy never frees what a running job still holds.
using AttrContents = std::shared_ptr<const std::vector<unsigned char>>;

enum class AttrLoadResult {
    Loaded,
    StatFailed,  // the file's status could not be read: no message
    WrongSize,   // "File Size Error!"
    NoMemory,    // "Malloc perm_buffer Error!"
    OpenFailed,  // no message
    ShortRead,   // "read perm_buffer Error!"
};

// Reads `path` when it holds exactly `requiredSize` bytes. Loaded: `contents` holds them.
// Anything else: `contents` is null.
AttrLoadResult LoadAttributeFile(const std::string& path, size_t requiredSize,
                                 AttrContents& contents);

// The message box text of a result; empty for the silent ones and for Loaded.
const char* AttrLoadMessage(AttrLoadResult result);

}  // namespace prov
