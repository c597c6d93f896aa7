#pragma once
// The lifetime bookkeeping of the real pipe layer, apart from the USB library so it can be
// checked on its own: which device each pipe handle is on, how many pipes each device has
// open, whether its user has let go of it, whether it went away, and which transfers are
// using it right now.
//
// A device's link (the library's handle, its claim and descriptor) is shut exactly once,
// outside the book's lock, as soon as nothing can use it any more:
//   - it went away (or a new arrival took its port) and no transfer is running on it: its
//     pipes stay open and keep failing with ENODEV until they are closed;
//   - or its user released it and no pipe is open on it.
// A transfer holds its device through a Transfer object, so the link it uses is never
// shut under it. Every method is safe to call from several threads at once.

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/usb/usb_backend.h"

namespace prov {

template <typename Link>
class DeviceBook {
    struct Entry {
        std::string node;  // where the device was opened from (a new arrival has another)
        Link link;
        int pipes = 0;
        int transfers = 0;
        bool released = false;
        bool gone = false;
        bool shut = false;
    };
    struct Pipe {
        UsbPipeKind kind;
        std::shared_ptr<Entry> entry;
    };

public:
    // `shut` closes a link; called once per device, never with the book's lock held.
    explicit DeviceBook(std::function<void(Link&)> shut) : m_shut(std::move(shut)) {}
    ~DeviceBook() {
        std::vector<std::shared_ptr<Entry>> all;
        for (auto& [name, entry] : m_devices) {
            all.push_back(entry);
        }
        for (auto& [handle, pipe] : m_pipes) {
            all.push_back(pipe.entry);
        }
        for (auto& entry : all) {
            if (!entry->shut) {
                entry->shut = true;
                m_shut(entry->link);
            }
        }
    }
    DeviceBook(const DeviceBook&) = delete;
    DeviceBook& operator=(const DeviceBook&) = delete;

    // A pipe of `kind` on the device open under `name` from `node`; kInvalidUsbHandle when
    // no such device is open (none, or one from an earlier arrival).
    UsbHandle OpenOnExisting(const std::string& name, const std::string& node, UsbPipeKind kind) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_devices.find(name);
        if (it == m_devices.end() || it->second->node != node) {
            return kInvalidUsbHandle;
        }
        return AddPipe(it->second, kind);
    }

    // Books a device just opened under `name` from `node` with a first pipe of `kind`. A
    // device still booked under that name is an earlier arrival on the same port: it has
    // gone.
    UsbHandle Add(const std::string& name, const std::string& node, Link link, UsbPipeKind kind) {
        auto entry = std::make_shared<Entry>();
        entry->node = node;
        entry->link = std::move(link);
        std::shared_ptr<Entry> shut;
        UsbHandle handle;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_devices.find(name);
            if (it != m_devices.end()) {
                it->second->gone = true;
                shut = TakeIfDone(it->second);
            }
            m_devices[name] = entry;
            handle = AddPipe(entry, kind);
        }
        Shut(shut);
        return handle;
    }

    // A transfer on one pipe: while it exists the device's link stays open. Check Error()
    // first: EBADF for an unknown handle or one of another kind, ENODEV when the device
    // has gone.
    class Transfer {
    public:
        Transfer(Transfer&& other) noexcept
            : m_book(other.m_book), m_entry(std::move(other.m_entry)), m_error(other.m_error) {
            other.m_entry.reset();
        }
        Transfer& operator=(Transfer&&) = delete;
        ~Transfer() {
            if (m_entry) {
                m_book.EndTransfer(m_entry);
            }
        }
        int Error() const { return m_error; }
        Link& GetLink() const { return m_entry->link; }
        // The device was found gone during this transfer: its link is shut once no
        // transfer uses it, and the name is free for its next arrival.
        void MarkGone() { m_book.MarkGone(m_entry); }

    private:
        friend class DeviceBook;
        Transfer(DeviceBook& book, std::shared_ptr<Entry> entry, int error)
            : m_book(book), m_entry(std::move(entry)), m_error(error) {}
        DeviceBook& m_book;
        std::shared_ptr<Entry> m_entry;
        int m_error;
    };

    Transfer Begin(UsbHandle handle, UsbPipeKind kind) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_pipes.find(handle);
        if (it == m_pipes.end() || it->second.kind != kind) {
            return Transfer(*this, nullptr, EBADF);
        }
        const std::shared_ptr<Entry>& entry = it->second.entry;
        if (entry->gone || entry->shut) {
            return Transfer(*this, nullptr, ENODEV);
        }
        ++entry->transfers;
        return Transfer(*this, entry, 0);
    }

    // The kind of an open pipe; false for an unknown handle.
    bool KindOf(UsbHandle handle, UsbPipeKind& kind) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_pipes.find(handle);
        if (it == m_pipes.end()) {
            return false;
        }
        kind = it->second.kind;
        return true;
    }

    // Reads the link of an open pipe under the lock (fields that never change after Add).
    template <typename Reader>
    bool Inspect(UsbHandle handle, Reader&& reader) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_pipes.find(handle);
        if (it == m_pipes.end()) {
            return false;
        }
        reader(it->second.kind, static_cast<const Link&>(it->second.entry->link));
        return true;
    }

    // Closes a pipe; unknown handles are ignored. The device stays open for its user.
    void Close(UsbHandle handle) {
        std::shared_ptr<Entry> shut;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_pipes.find(handle);
            if (it == m_pipes.end()) {
                return;
            }
            std::shared_ptr<Entry> entry = it->second.entry;
            m_pipes.erase(it);
            --entry->pipes;
            shut = TakeIfDone(entry);
        }
        Shut(shut);
    }

    // The user of device `name` is done with it: shut now, or when its last pipe closes.
    void Release(const std::string& name) {
        std::shared_ptr<Entry> shut;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_devices.find(name);
            if (it == m_devices.end()) {
                return;
            }
            std::shared_ptr<Entry> entry = it->second;
            m_devices.erase(it);
            entry->released = true;
            shut = TakeIfDone(entry);
        }
        Shut(shut);
    }

    // Devices whose link is still open.
    size_t OpenDeviceCount() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<const Entry*> open;
        auto note = [&](const std::shared_ptr<Entry>& entry) {
            if (!entry->shut && std::find(open.begin(), open.end(), entry.get()) == open.end()) {
                open.push_back(entry.get());
            }
        };
        for (const auto& [name, entry] : m_devices) {
            note(entry);
        }
        for (const auto& [handle, pipe] : m_pipes) {
            note(pipe.entry);
        }
        return open.size();
    }

    size_t PipeCount() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_pipes.size();
    }

private:
    UsbHandle AddPipe(const std::shared_ptr<Entry>& entry, UsbPipeKind kind) {
        UsbHandle handle = m_nextHandle++;
        m_pipes[handle] = Pipe{kind, entry};
        ++entry->pipes;
        return handle;
    }

    // The entry when nothing may use its link any more and it is not shut yet (lock held);
    // it is then marked shut, and the caller shuts it outside the lock.
    static std::shared_ptr<Entry> TakeIfDone(const std::shared_ptr<Entry>& entry) {
        if (entry->shut || entry->transfers > 0) {
            return nullptr;
        }
        if (!entry->gone && !(entry->released && entry->pipes == 0)) {
            return nullptr;
        }
        entry->shut = true;
        return entry;
    }

    void Shut(const std::shared_ptr<Entry>& entry) {
        if (entry) {
            m_shut(entry->link);
        }
    }

    void EndTransfer(const std::shared_ptr<Entry>& entry) {
        std::shared_ptr<Entry> shut;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            --entry->transfers;
            shut = TakeIfDone(entry);
        }
        Shut(shut);
    }

    void MarkGone(const std::shared_ptr<Entry>& entry) {
        std::lock_guard<std::mutex> lock(m_mutex);
        entry->gone = true;
        for (auto it = m_devices.begin(); it != m_devices.end(); ++it) {
            if (it->second == entry) {
                m_devices.erase(it);
                break;
            }
        }
        // Shut when this transfer (and any other on the device) ends.
    }

    std::function<void(Link&)> m_shut;
    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<Entry>> m_devices;
    std::map<UsbHandle, Pipe> m_pipes;
    UsbHandle m_nextHandle = 1;
};

}  // namespace prov
