#pragma once
// A topology that passes every call to another one, with a gate in front of the walk's
// first step: while the gate is closed, a scan waits at its start. Tests use it to change
// the bench while a scan is under way, or to keep the monitor thread busy.

#include <condition_variable>
#include <mutex>

#include "platform/topology/topology_backend.h"

namespace prov::test {

class GatedTopology final : public TopologyBackend {
public:
    explicit GatedTopology(TopologyBackend& inner) : m_inner(inner) {}

    void Close() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
    }
    void Open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = false;
        m_cv.notify_all();
    }
    // Waits until a scan waits at the closed gate (false after a generous real-time bound).
    bool WaitForScan() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(30), [&] { return m_waiting > 0; });
    }

    int ListControllers(std::vector<std::string>& paths) override {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            ++m_waiting;
            m_cv.notify_all();
            m_cv.wait(lock, [&] { return !m_closed; });
            --m_waiting;
        }
        return m_inner.ListControllers(paths);
    }
    int Open(const std::string& name, TopologyHandle& handle) override {
        return m_inner.Open(name, handle);
    }
    void Close(TopologyHandle handle) override { m_inner.Close(handle); }
    std::optional<std::string> GetRootHubName(TopologyHandle controller) override {
        return m_inner.GetRootHubName(controller);
    }
    int GetHubPortCount(TopologyHandle hub, int& portCount) override {
        return m_inner.GetHubPortCount(hub, portCount);
    }
    int GetPortConnectionInfo(TopologyHandle hub, int port, PortConnectionInfo& info) override {
        return m_inner.GetPortConnectionInfo(hub, port, info);
    }
    std::optional<std::string> GetPortHubName(TopologyHandle hub, int port) override {
        return m_inner.GetPortHubName(hub, port);
    }
    std::optional<std::string> GetPortDriverKey(TopologyHandle hub, int port) override {
        return m_inner.GetPortDriverKey(hub, port);
    }
    bool LocateRootNode(DevNode& root) override { return m_inner.LocateRootNode(root); }
    bool GetChild(DevNode node, DevNode& child) override { return m_inner.GetChild(node, child); }
    bool GetSibling(DevNode node, DevNode& sibling) override {
        return m_inner.GetSibling(node, sibling);
    }
    bool GetParent(DevNode node, DevNode& parent) override {
        return m_inner.GetParent(node, parent);
    }
    std::optional<std::string> GetNodeDriverKey(DevNode node) override {
        return m_inner.GetNodeDriverKey(node);
    }
    std::optional<std::string> GetNodeInstanceId(DevNode node) override {
        return m_inner.GetNodeInstanceId(node);
    }
    std::optional<uint32_t> GetNodeDeviceNumber(DevNode node) override {
        return m_inner.GetNodeDeviceNumber(node);
    }
    std::optional<std::string> GetNodeSysfsName(DevNode node) override {
        return m_inner.GetNodeSysfsName(node);
    }

private:
    TopologyBackend& m_inner;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_closed = false;
    int m_waiting = 0;
};

}  // namespace prov::test
