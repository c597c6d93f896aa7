#pragma once
// JXScan: the station's scan object. Each Search walks the USB tree through a
// TopologyBackend (from every host controller's root hub down every configured port,
// into external hubs depth first), keeps the devices in the vendor's loader class,
// completes the path each is opened under and hands them out through GetDevice.
//
// One thread at a time: a JXScan has no lock (the backend it walks may be changed by
// other threads; each walk sees it as it stands).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/topology/topology_backend.h"
#include "platform/usb/usb_device.h"
#include "support/clock.h"

class cmLog;

// One host controller, as first seen by any walk of the scan object.
struct HostControllerRecord {
    std::string controllerPath;  // name it is opened under
    std::string rootHubName;     // empty until obtained
    std::string locationPrefix;  // controller number in decimal
    int highSpeedRoot = 0;       // 1 when rootHubName lacks "USB#ROOT_HUB#"
    int portCount = -1;          // root hub ports; -1 until known
};

// One external hub found by a walk.
struct HubRecord {
    std::string hubName;    // symbolic name, as its parent port reports it
    std::string location;   // location text of the parent port
    int highSpeedRoot = 0;  // the controller's
    int portCount = -1;     // -1 until known
};

// Device types: bits of UsbDeviceRecord::deviceType and of the Search mask.
enum UsbDeviceType : uint32_t {
    VendorEven = 1,  // loader-class device whose bcdUsb is even
    VendorOdd = 2,   // loader-class device whose bcdUsb is odd
};

// One USB device found by the walk, as GetDevice hands it out.
struct UsbDeviceRecord {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t reserved = 0;  // always 0
    uint16_t bcdUsb = 0;
    uint32_t devInst = 0;     // node in the backend's device tree
    std::string instanceId;   // the device node's id, e.g. "USB\VID_3A17&PID_5A21\1-3.2"
    std::string devicePath;   // "\\?\" + instance id with '\' -> '#'; Search appends the class
    std::string location;     // e.g. "2-1-4"
    uint32_t deviceType = 0;  // UsbDeviceType, set by Search
    uint32_t chipCode = 0;    // productId of a loader-class device, set by Search
    uint32_t highSpeedRoot = 0;
    // Who the device is, from the walk (bus and port chain from the topology's name of the
    // node, device number, ids); what the pipe layer opens and the journal records.
    prov::UsbDeviceId id;

    // The device as the rest of the station carries it: its path with its identity.
    prov::UsbDevice Device() const { return prov::UsbDevice{devicePath, id, instanceId}; }
};

// The platform version the walk variant is chosen by (layout of the classic version
// record: the size field is 276 when filled, 0 when reading the version failed).
struct OSVERSIONINFOW {
    uint32_t dwOSVersionInfoSize = 0;
    uint32_t dwMajorVersion = 0;
    uint32_t dwMinorVersion = 0;
    uint32_t dwBuildNumber = 0;
    uint32_t dwPlatformId = 0;
    char16_t szCSDVersion[128] = {};
};

namespace prov {
// The vendor's USB vendor id, and the interface class appended to a loader's path.
inline constexpr uint16_t kLoaderVendorId = 0x3A17;
inline constexpr const char* kUsbDeviceInterfaceClass = "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
// True for the vendor's devices with a product id of 0x0100 or above.
bool IsLoaderClass(uint16_t vendorId, uint16_t productId);
// The loader device with `productId` at sysfs name `sysfsName` ("1-3.2"), with the path
// and identity a walk would give it, for tools and benches that are told a port rather
// than scanning for it. None when the name is not a device's (root hub, junk).
std::optional<UsbDevice> LoaderDeviceAt(std::string_view sysfsName, uint16_t productId,
                                        uint32_t deviceNumber = 0);
}  // namespace prov

class JXScan {
public:
    // `pLog` (not owned, may be null) receives the walk's failure messages; `topology`
    // and `clock` must outlive the object. The clock paces the hub-open retries.
    JXScan(int walkAllControllers, cmLog* pLog, prov::TopologyBackend& topology,
           prov::Clock& clock = prov::SystemClock());
    ~JXScan();
    JXScan(const JXScan&) = delete;
    JXScan& operator=(const JXScan&) = delete;

    // Walks the tree and returns the number of loader-class devices kept; `mask` holds
    // the UsbDeviceType bits to keep (VendorOdd devices are dropped without bit 2;
    // VendorEven devices are always kept). Never fails as a whole.
    int Search(int mask);
    // Copies record `index` of the last Search into `record` and returns 1; returns 0
    // and leaves `record` alone when index is negative or not below that count.
    int GetDevice(int index, UsbDeviceRecord& record) const;

    // "\\?\" + the id with every '\' turned into '#'.
    static std::string BuildInstancePath(std::string_view instanceId);

    // The walk's state, for diagnostics (provisor-cli scan --all) and tests.
    const std::vector<HostControllerRecord>& Controllers() const { return m_controllers; }
    const std::vector<HubRecord>& Hubs() const { return m_hubs; }
    const std::vector<HubRecord>& PrevHubs() const { return m_prevHubs; }
    const std::vector<UsbDeviceRecord>& Devices() const { return m_devices; }
    const OSVERSIONINFOW& OsVersion() const { return m_osVersion; }
    // Replaces the version read at construction (selects the walk variant of Search).
    void SetOsVersion(const OSVERSIONINFOW& version) { m_osVersion = version; }

    // One walk without the search's passes: m_devices then holds every device found.
    // The first variant lists controllers; the second tries "\\.\HCD0" to "\\.\HCD9".
    void EnumerateHostControllers();
    void EnumerateHostControllers2();

private:
    void EnumerateHostController(size_t index);
    void EnumerateHostController2(size_t index);
    // Fetches the root hub name of m_controllers[index] unless known; false on failure.
    bool FetchRootHubName(size_t index, const char* function);
    void EnumerateHub(size_t index, int external);
    void EnumerateHubPorts(size_t index, int external);
    bool FindDevNodeByDriverKey(const std::string& key, prov::DevNode& node);
    size_t FindOrAddController(const std::string& path, int number);
    void Report(const char* format, ...) const __attribute__((format(printf, 2, 3)));

    std::vector<HostControllerRecord> m_controllers;
    std::vector<HubRecord> m_hubs;
    std::vector<HubRecord> m_prevHubs;
    std::vector<UsbDeviceRecord> m_devices;
    OSVERSIONINFOW m_osVersion;
    int m_walkAllControllers;
    cmLog* m_pScanLog;
    prov::TopologyBackend& m_topology;
    prov::Clock& m_clock;
};
