// Permanent attributes files come from outside the station: their identity is read from
// any bytes without reading past them, and a result is always describable.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "app/core/attr_identity.h"
#include "app/core/attribute_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Short inputs are padded to the file's size so every byte of the header is reached.
    std::vector<unsigned char> file(data, data + size);
    if (file.size() < prov::kPermAttrSize) {
        file.resize(prov::kPermAttrSize);
    }
    prov::AttrIdentity identity = prov::ReadAttrIdentity(file.data(), file.size());
    if (file.size() == prov::kPermAttrSize && !identity.valid) {
        __builtin_trap();
    }
    (void)identity.Describe();
    return 0;
}
