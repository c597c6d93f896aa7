#pragma once
// A log that prints each line on stderr, for sub-commands whose messages go to the
// terminal instead of a day file (the device walk of `scan`, the shipper of `journal`).

#include <cstdio>
#include <string>

#include "support/log.h"

namespace prov {

class StderrLog final : public cmLog {
public:
    StderrLog() : cmLog(nullptr) {}
    int WriteLine(const std::string& text) override {
        std::fprintf(stderr, "%s\n", text.c_str());
        return 1;
    }
    bool IsEnabled() const override { return true; }
};

}  // namespace prov
