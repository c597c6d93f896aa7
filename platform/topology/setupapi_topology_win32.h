#pragma once
// The USB tree walk's operations on Windows: host controllers from SetupAPI, controllers
// and hubs opened by name and asked with the hub driver's device-control requests, and the
// device tree of the configuration manager. Every system call goes through a TopologyApi,
// so tests replay a recorded machine; RealTopologyApi() talks to the system.
//
// The bus's device number of a node is the USB address its hub reported for it: the walk
// asks a port's connection information before its driver key, and the address is kept
// under that key until a node with the key is asked for.
#include <windows.h>
// After windows.h.
#include <cfgmgr32.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/topology/topology_backend.h"

namespace prov {

class TopologyApi {
public:
    virtual ~TopologyApi() = default;
    // The device-interface paths of the present host controllers by member index
    // (SetupDiGetClassDevsW with GUID_DEVINTERFACE_USB_HOST_CONTROLLER, then
    // SetupDiEnumDeviceInterfaces and SetupDiGetDeviceInterfaceDetailW); an entry whose
    // detail could not be read is empty. Returns ERROR_SUCCESS or the listing's error.
    virtual DWORD ListHostControllers(std::vector<std::wstring>& paths) = 0;
    // CreateFileW(name, GENERIC_WRITE, FILE_SHARE_WRITE, OPEN_EXISTING): ERROR_SUCCESS or
    // GetLastError().
    virtual DWORD Create(const std::wstring& name, HANDLE& file) = 0;
    virtual void Close(HANDLE file) = 0;
    // DeviceIoControl, synchronous: ERROR_SUCCESS or GetLastError().
    virtual DWORD IoControl(HANDLE file, DWORD code, const void* in, DWORD inSize, void* out,
                            DWORD outSize, DWORD& returned) = 0;
    // CM_Locate_DevNodeW(no name), CM_Get_Child, CM_Get_Sibling, CM_Get_Parent.
    virtual CONFIGRET LocateRoot(DEVINST& root) = 0;
    virtual CONFIGRET Child(DEVINST node, DEVINST& child) = 0;
    virtual CONFIGRET Sibling(DEVINST node, DEVINST& sibling) = 0;
    virtual CONFIGRET Parent(DEVINST node, DEVINST& parent) = 0;
    // CM_Get_DevNode_Registry_PropertyW(CM_DRP_DRIVER) and CM_Get_Device_IDW.
    virtual CONFIGRET DriverKey(DEVINST node, std::wstring& key) = 0;
    virtual CONFIGRET DeviceId(DEVINST node, std::wstring& id) = 0;
};

TopologyApi& RealTopologyApi();

class SetupApiTopology final : public TopologyBackend {
public:
    explicit SetupApiTopology(TopologyApi& api = RealTopologyApi());
    ~SetupApiTopology() override;
    SetupApiTopology(const SetupApiTopology&) = delete;
    SetupApiTopology& operator=(const SetupApiTopology&) = delete;

    int ListControllers(std::vector<std::string>& paths) override;
    int Open(const std::string& name, TopologyHandle& handle) override;
    void Close(TopologyHandle handle) override;
    std::optional<std::string> GetRootHubName(TopologyHandle controller) override;
    int GetHubPortCount(TopologyHandle hub, int& portCount) override;
    int GetPortConnectionInfo(TopologyHandle hub, int port, PortConnectionInfo& info) override;
    std::optional<std::string> GetPortHubName(TopologyHandle hub, int port) override;
    std::optional<std::string> GetPortDriverKey(TopologyHandle hub, int port) override;
    bool LocateRootNode(DevNode& root) override;
    bool GetChild(DevNode node, DevNode& child) override;
    bool GetSibling(DevNode node, DevNode& sibling) override;
    bool GetParent(DevNode node, DevNode& parent) override;
    std::optional<std::string> GetNodeDriverKey(DevNode node) override;
    std::optional<std::string> GetNodeInstanceId(DevNode node) override;
    std::optional<uint32_t> GetNodeDeviceNumber(DevNode node) override;
    // None: device nodes here are named by instance, not by port; the pipe layer opens
    // this platform's devices by their interface path.
    std::optional<std::string> GetNodeSysfsName(DevNode) override { return std::nullopt; }

    size_t OpenHandleCount() const;

private:
    HANDLE FileOf(TopologyHandle handle) const;
    // A name-returning request on a port (hub name, driver key): the size first, then the
    // name.
    std::optional<std::string> PortName(TopologyHandle hub, int port, DWORD code);

    TopologyApi& m_api;
    mutable std::mutex m_mutex;
    std::map<TopologyHandle, HANDLE> m_files;
    TopologyHandle m_next = 1;
    std::map<std::pair<TopologyHandle, int>, uint32_t> m_portAddresses;  // last connection info
    std::map<std::string, uint32_t> m_keyAddresses;                      // driver key -> address
};

}  // namespace prov
