// provisor-cli attr FILE: what a permanent attributes file is for (its product id and the
// fingerprint of its product root public key), as the window and `run` show it.
#include <cstdio>
#include <memory>
#include <string>

#include "app/cli/attr_describe.h"
#include "app/cli/cli_command.h"
#include "app/core/attr_identity.h"
#include "app/core/attribute_file.h"

namespace prov {

// Gives one line for a permanent attributes file. When the file loads, the line is the path
// followed by the identity's Describe() text. Otherwise it is the path with a not-loaded note
// naming the size expected. `run` prints this line as its attr note.
std::string DescribeAttrFile(const std::string& path) {
    AttrContents contents;
    AttrLoadResult result = LoadAttributeFile(path, kPermAttrSize, contents);
    if (result != AttrLoadResult::Loaded || !contents) {
        return path + ": not loaded (" + std::to_string(kPermAttrSize) + " bytes expected)";
    }
    return path + ": " + ReadAttrIdentity(contents->data(), contents->size()).Describe();
}

namespace {

int RunAttr(const std::string& path) {
    AttrContents contents;
    AttrLoadResult result = LoadAttributeFile(path, kPermAttrSize, contents);
    // Any load result other than Loaded, or no contents, ends with exit code 1 before anything
    // goes to stdout.
    if (result != AttrLoadResult::Loaded || !contents) {
        std::fprintf(stderr, "%s: cannot be read as permanent attributes (%zu bytes expected)\n",
                     path.c_str(), kPermAttrSize);
        return 1;
    }
    AttrIdentity identity = ReadAttrIdentity(contents->data(), contents->size());
    std::printf("file        %s\n", path.c_str());
    std::printf("version     %u\n", identity.version);
    std::printf("key bits    %u\n", identity.keyBits);
    std::printf("product id  %s\n", identity.productId.c_str());
    std::printf("key SHA-256 %s\n", identity.keyFingerprint.c_str());
    // A warning is printed but does not change the exit code: a file that loads always returns 0.
    if (!identity.warning.empty()) {
        std::printf("WARNING     %s (the file is still sent as it is)\n", identity.warning.c_str());
    }
    return 0;
}

const CliCommandRegistrar kRegistrar([](CLI::App& app) {
    // The path lives in a shared_ptr. CLI11 writes the parsed argument into *path, and the run
    // lambda's copy of the pointer keeps that string alive after this setup lambda returns.
    auto path = std::make_shared<std::string>();
    CLI::App* sub = app.add_subcommand(
        "attr", "Show a permanent attributes file's product id and key fingerprint");
    sub->add_option("file", *path, "permanent_attributes file (1052 bytes)")->required();
    return CliCommand{sub, [path] { return RunAttr(*path); }};
});

}  // namespace
}  // namespace prov
