#pragma once
// One QApplication for a Qt test executable, made on first use on the test's main thread.
// Runs offscreen unless the environment asks for another platform.
#include <QApplication>
#include <QImage>
#include <QString>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace prov::test {

inline QApplication& QtApp() {
    static int argc = 1;
    static char name[] = "provisor-test";
    static char* argv[] = {name, nullptr};
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    static QApplication* app = new QApplication(argc, argv);  // lives until exit
    return *app;
}

// Saves a screenshot under the build directory's test artefacts; returns its path.
inline std::string SaveArtifact(const QImage& image, const std::string& name) {
    std::filesystem::path dir = PROVISOR_TEST_ARTIFACT_DIR;
    std::filesystem::create_directories(dir);
    std::string path = (dir / name).string();
    image.save(QString::fromStdString(path));
    return path;
}

}  // namespace prov::test
