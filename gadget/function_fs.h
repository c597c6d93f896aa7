#pragma once
// A USB function served from user space through configfs and FunctionFS: creates the
// gadget (ids, strings, one configuration with one FunctionFS function), mounts the
// function, writes its descriptors to ep0, binds the gadget to a device controller, and
// undoes all of it in reverse. Needs root, configfs mounted and the libcomposite and
// usb_f_fs modules.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "gadget/gadget_setup.h"

namespace prov::gadget {

class FunctionFsGadget final {
public:
    explicit FunctionFsGadget(const GadgetSetup& setup);
    ~FunctionFsGadget();  // Stop()
    FunctionFsGadget(const FunctionFsGadget&) = delete;
    FunctionFsGadget& operator=(const FunctionFsGadget&) = delete;

    // Creates, mounts and binds. False with a reason (whatever was made is undone).
    bool Start(std::string& error);
    // Unbinds the gadget from its controller: the host sees the device leave.
    void Unplug();
    // Unplugs and removes everything Start made. Safe to call twice, and from another
    // thread while one is blocked in a transfer on OutFd/InFd (those then fail with EBADF).
    void Stop();

    // The bulk endpoint files (-1 before Start): OUT carries host data in, IN to the host.
    int OutFd() const { return m_out; }
    int InFd() const { return m_in; }

private:
    bool WriteFile(const std::string& path, const std::string& text, std::string& error);
    void Ep0Events();

    GadgetSetup m_setup;
    std::string m_gadgetDir;
    std::string m_functionDir;
    std::string m_linkPath;
    bool m_mounted = false;
    bool m_bound = false;
    int m_ep0 = -1;
    int m_out = -1;
    int m_in = -1;
    std::atomic<bool> m_stopEvents{false};
    std::mutex m_stopMutex;  // one Stop at a time
    std::thread m_events;
};

}  // namespace prov::gadget
