// provisor: the provisioning station's window.

#include <QApplication>
#include <cstdio>
#include <string>
#include <vector>

#include "app/gui/provisor_app.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("provisor");

    std::vector<std::string> args(argv + 1, argv + argc);
    for (const std::string& arg : args) {
        if (arg == "--help" || arg == "-h") {
            std::fputs(prov::ProgramUsage().c_str(), stdout);
            return 0;
        }
    }
    prov::ProgramOptions options;
    std::string error;
    if (!prov::ParseProgramOptions(args, options, error)) {
        std::fprintf(stderr, "provisor: %s\n%s", error.c_str(), prov::ProgramUsage().c_str());
        return 2;
    }
    return CProvisorApp(std::move(options)).InitInstance();
}
