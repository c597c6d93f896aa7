/*
 * Brings up a configfs USB gadget whose single function is served from user space through
 * FunctionFS, and tears it down again. Start builds the gadget tree, links the function into
 * configuration c.1, mounts FunctionFS, writes the descriptor and string blobs to ep0 so the bulk
 * endpoint files appear, starts a thread that answers ep0 control events, and only then binds the
 * gadget to the controller through UDC. Stop reverses these steps and is also how Start cleans up
 * after a failure at any point; a mutex keeps two Stops from interleaving.
 */
#include "gadget/function_fs.h"

#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace prov::gadget {
namespace {

// Formats the low 16 bits the way configfs takes ids, e.g. 0x3A17 gives "0x3a17"; that is at most
// 6 characters plus the terminator, so 8 bytes suffice.
std::string Hex4(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%04x", v & 0xFFFF);
    return b;
}

// An existing directory counts as success, so Start can run over a tree left behind by an earlier,
// partial run.
bool MakeDir(const std::string& path, std::string& error) {
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        error = "mkdir " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Uses a single write call, and a short write counts as failure.
bool WriteAll(int fd, const std::vector<uint8_t>& bytes) {
    return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

}  // namespace

// An empty ffsDir defaults to /dev/ffs-<name>; with name "ld" the function directory becomes
// <configfs>/usb_gadget/ld/functions/ffs.ld, and "ld" is also the instance name that Start mounts.
FunctionFsGadget::FunctionFsGadget(const GadgetSetup& setup) : m_setup(setup) {
    if (m_setup.ffsDir.empty()) {
        m_setup.ffsDir = "/dev/ffs-" + m_setup.name;
    }
    m_gadgetDir = m_setup.configfs + "/usb_gadget/" + m_setup.name;
    m_functionDir = m_gadgetDir + "/functions/ffs." + m_setup.name;
    m_linkPath = m_gadgetDir + "/configs/c.1/ffs." + m_setup.name;
}

FunctionFsGadget::~FunctionFsGadget() {
    Stop();
}

bool FunctionFsGadget::WriteFile(const std::string& path, const std::string& text,
                                 std::string& error) {
    std::ofstream out(path);
    out << text;
    out.flush();
    if (!out) {
        error = "write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool FunctionFsGadget::Start(std::string& error) {
    const sim::ScenarioDevice& d = m_setup.device;
    const std::string& g = m_gadgetDir;
    // The && chain stops at the first failing step, so error holds that step's reason; each parent
    // directory is made before its children.
    bool ok =
        MakeDir(g, error) && WriteFile(g + "/idVendor", Hex4(d.vid), error) &&
        WriteFile(g + "/idProduct", Hex4(d.pid), error) &&
        WriteFile(g + "/bcdUSB", Hex4(d.bcdUsb), error) && MakeDir(g + "/strings/0x409", error) &&
        WriteFile(g + "/strings/0x409/serialnumber", m_setup.serial, error) &&
        WriteFile(g + "/strings/0x409/manufacturer", "provisor", error) &&
        WriteFile(g + "/strings/0x409/product", "loader gadget", error) &&
        MakeDir(g + "/configs/c.1", error) && MakeDir(g + "/configs/c.1/strings/0x409", error) &&
        WriteFile(g + "/configs/c.1/strings/0x409/configuration", "loader", error) &&
        MakeDir(m_functionDir, error);
    // An existing link is accepted, just as MakeDir accepts an existing directory.
    if (ok && ::symlink(m_functionDir.c_str(), m_linkPath.c_str()) != 0 && errno != EEXIST) {
        error = "symlink " + m_linkPath + ": " + std::strerror(errno);
        ok = false;
    }
    ok = ok && MakeDir(m_setup.ffsDir, error);
    if (ok) {
        // The mount source is the gadget name, which matches the ffs.<name> function instance
        // created above.
        if (::mount(m_setup.name.c_str(), m_setup.ffsDir.c_str(), "functionfs", 0, nullptr) != 0) {
            error = "mount functionfs at " + m_setup.ffsDir + ": " + std::strerror(errno);
            ok = false;
        } else {
            m_mounted = true;
        }
    }
    if (ok) {
        m_ep0 = ::open((m_setup.ffsDir + "/ep0").c_str(), O_RDWR | O_CLOEXEC);
        // FunctionFS creates the ep1 and ep2 files only after descriptors and then strings have
        // been written to ep0, so this step must come before the endpoints are opened.
        if (m_ep0 < 0 || !WriteAll(m_ep0, FunctionFsDescriptors()) ||
            !WriteAll(m_ep0, FunctionFsStrings())) {
            error = "ep0 descriptors: " + std::string(std::strerror(errno));
            ok = false;
        }
    }
    if (ok) {
        // Endpoint files follow the descriptor order from FunctionFsDescriptors: ep1 is the bulk
        // OUT endpoint and ep2 the bulk IN endpoint.
        m_out = ::open((m_setup.ffsDir + "/ep1").c_str(), O_RDWR | O_CLOEXEC);
        m_in = ::open((m_setup.ffsDir + "/ep2").c_str(), O_RDWR | O_CLOEXEC);
        if (m_out < 0 || m_in < 0) {
            error = "endpoint files: " + std::string(std::strerror(errno));
            ok = false;
        }
    }
    if (ok) {
        // The event thread never takes the signals meant to stop the gadget.
        sigset_t all, old;
        sigfillset(&all);
        // Blocking every signal around the thread's creation makes the new thread inherit a full
        // mask; the caller's own mask is restored right after.
        pthread_sigmask(SIG_BLOCK, &all, &old);
        m_events = std::thread([this] { Ep0Events(); });
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        // Binding comes last, once the descriptors are in place and ep0 events are being read.
        ok = WriteFile(g + "/UDC", m_setup.udc, error);
        m_bound = ok;
    }
    if (!ok) {
        // Stop undoes whatever steps succeeded; each of its steps tolerates steps that never
        // happened.
        Stop();
    }
    return ok;
}

void FunctionFsGadget::Ep0Events() {
    usb_functionfs_event events[4];
    while (!m_stopEvents) {
        pollfd p{m_ep0, POLLIN, 0};
        // The 100 ms timeout bounds how long Stop's join waits for m_stopEvents to be noticed;
        // timeouts and poll errors simply loop.
        if (::poll(&p, 1, 100) <= 0) {
            continue;
        }
        ssize_t n = ::read(m_ep0, events, sizeof events);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;  // ep0 closed: the gadget is going away
        }
        // Only whole events are handled; any trailing partial event is ignored.
        for (size_t i = 0; i < static_cast<size_t>(n) / sizeof events[0]; ++i) {
            if (events[i].type != FUNCTIONFS_SETUP) {
                continue;
            }
            // The function has no requests of its own: refuse anything that asks for data,
            // accept the rest.
            const usb_ctrlrequest& setup = events[i].u.setup;
            uint8_t buffer[256];
            // The length is wLength capped to the buffer, e.g. a wLength of 300 reads 256 bytes.
            size_t length = std::min<size_t>(setup.wLength, sizeof buffer);
            if (setup.bRequestType & USB_DIR_IN) {
                (void)!::read(m_ep0, buffer, 0);  // a read in an IN request stalls it
            } else {
                (void)!::read(m_ep0, buffer, length);
            }
        }
    }
}

void FunctionFsGadget::Unplug() {
    if (!m_bound) {
        return;
    }
    std::string error;
    // Writing a newline to UDC unbinds the gadget; a failed write is ignored, and the gadget is
    // treated as unbound anyway.
    WriteFile(m_gadgetDir + "/UDC", "\n", error);
    m_bound = false;
}

void FunctionFsGadget::Stop() {
    std::lock_guard<std::mutex> lock(m_stopMutex);
    Unplug();
    // The bulk files are closed first, so a thread blocked in a transfer on them fails out before
    // the rest of the teardown.
    for (int* fd : {&m_out, &m_in}) {
        if (*fd >= 0) {
            ::close(*fd);
        }
        *fd = -1;
    }
    // The event thread is joined before ep0 is closed, so it never polls or reads a closed
    // descriptor.
    m_stopEvents = true;
    if (m_events.joinable()) {
        m_events.join();
    }
    if (m_ep0 >= 0) {
        ::close(m_ep0);
    }
    m_ep0 = -1;
    // A lazy detach lets the unmount succeed while files in it are still open. The removals that
    // follow run in reverse order of creation, children before parents, and their errors are
    // ignored, which is what lets Stop run twice.
    if (m_mounted && ::umount2(m_setup.ffsDir.c_str(), MNT_DETACH) == 0) {
        m_mounted = false;
    }
    ::rmdir(m_setup.ffsDir.c_str());
    ::unlink(m_linkPath.c_str());
    ::rmdir((m_gadgetDir + "/configs/c.1/strings/0x409").c_str());
    ::rmdir((m_gadgetDir + "/configs/c.1").c_str());
    ::rmdir(m_functionDir.c_str());
    ::rmdir((m_gadgetDir + "/strings/0x409").c_str());
    ::rmdir(m_gadgetDir.c_str());
}

}  // namespace prov::gadget
