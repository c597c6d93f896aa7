#pragma once
// Builds a fake sysfs USB tree (<root>/bus/usb/devices/<name>/<attribute>) from text, one
// device a line: its sysfs name, then optional words:
//   hub             bDeviceClass 09 (root hubs "usbN" are always hubs)
//   ports=N         maxchild (default 4 for hubs, 0 otherwise)
//   speed=S         speed in Mbit/s (root hubs; default 480)
//   vid=XXXX pid=XXXX bcd=XXXX   ids and bcdUSB in hex (defaults 1d6b/0002 for root
//                   hubs, 05e3/0608 for hubs, 046d/c077 otherwise; bcdUSB 0200)
//   config=N        bConfigurationValue; "config=" writes an empty file (default 1)
// Lines starting with '#' and blank lines are ignored. Attributes can then be changed or
// removed one by one to show how junk is handled.

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace prov::test {

class SysfsFixture {
public:
    explicit SysfsFixture(const std::string& text = {}) {
        std::filesystem::create_directories(DevicesDir());
        Add(text);
    }

    // The directory to give SysfsTopology as its root.
    const std::string& Root() const { return m_dir.Path(); }
    std::string DevicesDir() const { return m_dir.Path() + "/bus/usb/devices"; }

    void Add(const std::string& text) {
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string name;
            if (!(words >> name) || name[0] == '#') {
                continue;
            }
            const bool root = name.rfind("usb", 0) == 0;
            bool hub = root;
            std::string ports, speed = "480", config = "1";
            std::string vid = root ? "1d6b" : "046d", pid = root ? "0002" : "c077";
            unsigned bcd = 0x0200;
            std::string word;
            while (words >> word) {
                auto eq = word.find('=');
                std::string key = word.substr(0, eq);
                std::string value = eq == std::string::npos ? "" : word.substr(eq + 1);
                if (key == "hub") {
                    hub = true;
                    if (!root && vid == "046d") {
                        vid = "05e3";
                        pid = "0608";
                    }
                } else if (key == "ports") {
                    ports = value;
                } else if (key == "speed") {
                    speed = value;
                } else if (key == "vid") {
                    vid = value;
                } else if (key == "pid") {
                    pid = value;
                } else if (key == "bcd") {
                    bcd = std::stoul(value, nullptr, 16);
                } else if (key == "config") {
                    config = value;
                }
            }
            if (ports.empty()) {
                ports = hub ? "4" : "0";
            }
            std::filesystem::create_directories(DevicesDir() + "/" + name);
            unsigned deviceClass = hub ? 9 : 0;
            Set(name, "maxchild", ports + "\n");
            Set(name, "bDeviceClass", Hex2(deviceClass) + "\n");
            Set(name, "idVendor", vid + "\n");
            Set(name, "idProduct", pid + "\n");
            Set(name, "bConfigurationValue", config.empty() ? "\n" : config + "\n");
            Set(name, "descriptors",
                Descriptor(bcd, deviceClass, std::stoul(vid, nullptr, 16),
                           std::stoul(pid, nullptr, 16)));
            if (root) {
                Set(name, "speed", speed + "\n");
            }
        }
    }

    void Set(const std::string& device, const std::string& attribute, const std::string& bytes) {
        m_dir.Write("bus/usb/devices/" + device + "/" + attribute, bytes);
    }
    void Remove(const std::string& device, const std::string& attribute = {}) {
        std::filesystem::remove_all(DevicesDir() + "/" + device +
                                    (attribute.empty() ? "" : "/" + attribute));
    }

    // Moves a device's directory to `realDir` below the root (e.g.
    // "devices/pci0000:00/0000:00:14.0/usb3") and leaves a relative symlink in its place
    // under bus/usb/devices, as sysfs has it. Relocate a parent before its children.
    void Relocate(const std::string& device, const std::string& realDir) {
        std::filesystem::path target = m_dir.Path() + "/" + realDir;
        std::filesystem::create_directories(target.parent_path());
        std::filesystem::rename(DevicesDir() + "/" + device, target);
        std::filesystem::create_directory_symlink("../../../" + realDir,
                                                  DevicesDir() + "/" + device);
    }
    // An interface directory "<device>:1.<n>" beside the device, symlinked likewise when
    // the device was relocated.
    void AddInterface(const std::string& device, int number, unsigned interfaceClass) {
        std::string name = device + ":1." + std::to_string(number);
        std::filesystem::path link = DevicesDir() + "/" + device;
        std::string dir = std::filesystem::is_symlink(link)
                              ? std::filesystem::read_symlink(link).string() + "/" + name
                              : name;
        m_dir.Write("bus/usb/devices/" + dir + "/bInterfaceClass", Hex2(interfaceClass) + "\n");
        if (dir != name) {
            std::filesystem::create_directory_symlink(dir, DevicesDir() + "/" + name);
        }
    }
    // Removes a relocated device: its link and its real directory.
    void Unplug(const std::string& device) {
        std::filesystem::path link = DevicesDir() + "/" + device;
        std::error_code ec;
        std::filesystem::path real = std::filesystem::canonical(link, ec);
        std::filesystem::remove(link, ec);
        if (!real.empty()) {
            std::filesystem::remove_all(real, ec);
        }
    }

    // An 18-byte device descriptor.
    static std::string Descriptor(unsigned bcd, unsigned deviceClass, unsigned vid, unsigned pid) {
        const unsigned char bytes[18] = {18,
                                         1,
                                         static_cast<unsigned char>(bcd & 0xFF),
                                         static_cast<unsigned char>(bcd >> 8),
                                         static_cast<unsigned char>(deviceClass),
                                         0,
                                         0,
                                         64,
                                         static_cast<unsigned char>(vid & 0xFF),
                                         static_cast<unsigned char>(vid >> 8),
                                         static_cast<unsigned char>(pid & 0xFF),
                                         static_cast<unsigned char>(pid >> 8),
                                         0,
                                         1,
                                         1,
                                         2,
                                         3,
                                         1};
        return std::string(reinterpret_cast<const char*>(bytes), sizeof(bytes));
    }

private:
    static std::string Hex2(unsigned v) {
        const char* digits = "0123456789abcdef";
        return {digits[(v >> 4) & 15], digits[v & 15]};
    }
    TempDir m_dir;
};

}  // namespace prov::test
