// The machine store opened on an arbitrary file, then used as the port map uses it: it
// must fail cleanly (or work) and never crash.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/store/machine_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Static and built once per process from its id, so parallel fuzz workers never share a
    // database file.
    static const std::string path = "/tmp/provisor-store-fuzz-" + std::to_string(getpid()) + ".db";
    // A leftover -journal file from an earlier input could be replayed into this one as a SQLite
    // hot journal, so each run starts without it.
    std::remove((path + "-journal").c_str());
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return 0;
    }
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    {
        // The store sits in its own block, so it is destroyed and the file closed before the file
        // is removed.
        prov::SqliteMachineStore store(path);
        HKEY key = 0;
        // Opening is tried before creating, so both an existing damaged tree and a freshly made
        // key reach the calls below.
        if (store.OpenKey(HKEY_LOCAL_MACHINE, "Software\\Permafix", KEY_ALL_ACCESS, &key) == 0 ||
            store.CreateKey(HKEY_LOCAL_MACHINE, "Software\\Permafix", KEY_ALL_ACCESS, &key) == 0) {
            std::uint32_t count = 0;
            store.QueryValueCount(key, &count);
            std::string name, value;
            std::uint32_t type = 0;
            // At most 64 values are listed, however large a corrupt count is.
            for (std::uint32_t i = 0; i < count && i < 64; ++i) {
                store.EnumValue(key, i, 260, 2048, &name, &type, &value);
            }
            store.EnumKey(key, 0, 260, &name);
            store.SetValue(key, "row", REG_DWORD, "\x05\0\0\0", 4);
            store.DeleteKey(key, "x");
            store.CloseKey(key);
        }
    }
    std::remove(path.c_str());
    return 0;
}
