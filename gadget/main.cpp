// provisor-gadget: plays a loader device on a Linux USB device controller (dummy_udc in
// the qemu test, a board with a device controller on a real bench), so a station can be
// checked without product boards. The device logic is the simulated loader's; this program
// only moves its bytes over FunctionFS. Runs until SIGTERM or SIGINT (then unplugs and
// unmounts, even when its controller went away mid-transfer), or
// until a "vanish" fault pulls the device.

#include <CLI/CLI.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include <unistd.h>

#include "gadget/function_fs.h"
#include "gadget/gadget_setup.h"
#include "gadget/state_dump.h"
#include "gadget/stop_signal.h"
#include "sim/loader_device.h"
#include "sim/scenario_peer.h"

namespace {

uint16_t Hex16(const std::string& text) {
    return static_cast<uint16_t>(std::stoul(text, nullptr, 16));
}

void Dump(const std::string& dir, const prov::sim::LoaderDevice& device) {
    std::string error;
    if (!dir.empty() && !prov::gadget::WriteStateDump(dir, device, error)) {
        std::fprintf(stderr, "provisor-gadget: %s\n", error.c_str());
    }
}

// Sends everything the device has queued for the host; halts the IN endpoint where the
// device stalls its read pipe (the host's CLEAR_FEATURE then clears it in the kernel).
void SendQueued(prov::gadget::FunctionFsGadget& gadget, prov::sim::ScenarioPeer& peer) {
    std::vector<uint8_t> buffer(65536);
    for (;;) {
        size_t got = 0;
        int err = peer.HostRead(buffer.data(), buffer.size(), got);
        if (err == EPIPE) {
            uint8_t byte;
            (void)!::read(gadget.InFd(), &byte, 1);  // a read on an IN endpoint halts it
            peer.HostReset(2);  // the device side of the host's coming clear-halt
            return;
        }
        if (err != 0 || got == 0) {
            return;  // nothing (more) to send
        }
        if (::write(gadget.InFd(), buffer.data(), got) < 0) {
            std::fprintf(stderr, "provisor-gadget: IN transfer: %s\n", std::strerror(errno));
            return;
        }
    }
}

int Serve(prov::gadget::FunctionFsGadget& gadget, prov::sim::ScenarioPeer& peer,
          const std::string& dumpDir, const prov::gadget::StopSignal& stop) {
    prov::sim::LoaderDevice& device = peer.Device();
    std::vector<uint8_t> buffer(65536);
    const auto plugged = std::chrono::steady_clock::now();
    bool first = true;
    while (!stop.Stopping()) {
        // A wrapper ends with a short packet; a data phase is read to its announced length,
        // since it may end on a full packet.
        size_t want = device.ExpectedOut();
        if (want == 0 || want > buffer.size()) {
            want = want == 0 ? 512 : buffer.size();
        }
        ssize_t n = ::read(gadget.OutFd(), buffer.data(), want);
        if (n < 0) {
            if (errno != EINTR) {
                usleep(20000);  // not connected (yet): the host has not configured us
            }
            continue;
        }
        if (first) {
            first = false;
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - plugged);
            std::printf("provisor-gadget: first command %lld ms after plugging\n",
                        static_cast<long long>(ms.count()));
            std::fflush(stdout);
        }
        size_t accepted = 0;
        int err = peer.HostWrite(buffer.data(), static_cast<size_t>(n), accepted);
        if (!device.Present()) {
            std::printf("provisor-gadget: pulled\n");
            std::fflush(stdout);
            gadget.Unplug();
            Dump(dumpDir, device);
            return 0;
        }
        if (err == EPIPE) {
            // Not a wrapper: the loader halts its write pipe until the host resets it.
            (void)!::write(gadget.OutFd(), buffer.data(), 0);  // a write on OUT halts it
            peer.HostReset(2);
            continue;
        }
        if (device.ExpectedOut() == 0) {
            Dump(dumpDir, device);
            SendQueued(gadget, peer);
        }
    }
    Dump(dumpDir, device);
    return 0;
}

// What the command line says about the device, beyond the gadget's own setup.
struct DeviceArgs {
    std::string scenario;
    std::string deviceName;
    std::string vid;
    std::string pid;
    std::string bcd;
    std::vector<std::string> faults;
    std::vector<std::string> items;
    bool notReady = false;
};

void AddOptions(CLI::App& app, prov::gadget::GadgetSetup& setup, DeviceArgs& args) {
    app.add_option("--udc", setup.udc, "Device controller to bind to (see /sys/class/udc)")
        ->required();
    app.add_option("--name", setup.name, "Gadget and FunctionFS instance name")
        ->capture_default_str();
    app.add_option("--configfs", setup.configfs, "Where configfs is mounted")
        ->capture_default_str();
    app.add_option("--ffs-dir", setup.ffsDir, "FunctionFS mount point (default /dev/ffs-NAME)");
    app.add_option("--serial", setup.serial, "Serial number string")->capture_default_str();
    app.add_option("--scenario", args.scenario,
                   "Scenario file: take ids, readiness, latencies and faults of one device");
    app.add_option("--device", args.deviceName,
                   "With --scenario: the device's name (default: first)");
    app.add_option("--vid", args.vid, "USB vendor id in hex (default 3a17)");
    app.add_option("--pid", args.pid, "USB product id in hex (default 5a21)");
    app.add_option("--bcd-usb", args.bcd, "bcdUSB in hex (default 0200)");
    app.add_option("--fault", args.faults,
                   "Fault NAME[:OPCODE[:TIMES[:AFTER]]] (scenario fault names, e.g. "
                   "stall_status:26, bad_tag:any:2, vanish:26:1:1)");
    app.add_flag("--not-ready", args.notReady, "Answer the readiness test with failure");
    app.add_option("--item", args.items, "Stored item SELECTOR:ID:FILE before the first command");
    app.add_option("--dump", setup.dumpDir,
                   "Write the stored items, commands and state into DIR after every command");
}

// The device's ids, readiness and faults: the scenario's device first, then the options
// given one by one over it.
bool ApplyDeviceArgs(const DeviceArgs& args, prov::gadget::GadgetSetup& setup, std::string& error) {
    if (!args.scenario.empty() &&
        !prov::gadget::LoadScenarioDevice(args.scenario, args.deviceName, setup, error)) {
        return false;
    }
    try {
        if (!args.vid.empty()) {
            setup.device.vid = Hex16(args.vid);
        }
        if (!args.pid.empty()) {
            setup.device.pid = Hex16(args.pid);
        }
        if (!args.bcd.empty()) {
            setup.device.bcdUsb = Hex16(args.bcd);
        }
    } catch (const std::exception&) {
        error = "ids are hexadecimal numbers";
        return false;
    }
    if (args.notReady) {
        setup.device.ready = false;
    }
    for (const auto& arg : args.faults) {
        prov::sim::ScenarioFault fault;
        if (!prov::gadget::ParseFaultArgument(arg, fault, error)) {
            return false;
        }
        setup.device.faults.push_back(fault);
    }
    return true;
}

// Stores each --item's file in the device before the host sees it.
bool PresetItems(const std::vector<std::string>& items, prov::sim::LoaderDevice& device,
                 std::string& error) {
    for (const auto& arg : items) {
        prov::gadget::PresetItem item;
        if (!prov::gadget::ParseItemArgument(arg, item, error)) {
            return false;
        }
        std::ifstream in(item.file, std::ios::binary);
        std::vector<uint8_t> payload((std::istreambuf_iterator<char>(in)), {});
        if (!in.good() && !in.eof()) {
            error = "cannot read " + item.file;
            return false;
        }
        device.SetItem(item.selector, item.id, std::move(payload));
    }
    return true;
}

// Plugs the gadget in and serves the host until a stop signal or a pull, then unplugs.
int PlugAndServe(const prov::gadget::GadgetSetup& setup,
                 const std::shared_ptr<prov::sim::LoaderDevice>& device) {
    using namespace prov;
    sim::ScenarioPeer peer(device, setup.device, SystemClock());
    gadget::FunctionFsGadget usb(setup);
    // SIGTERM or SIGINT ends the gadget at any moment, even in a transfer its controller
    // will never complete: the transfer is interrupted until Serve returns, and should it
    // not, the gadget is taken down from the watcher so its name is free again.
    gadget::StopSignal stop([&usb] {
        std::fprintf(stderr, "provisor-gadget: a transfer did not end; taken down anyway\n");
        usb.Stop();
        std::_Exit(1);
    });
    std::string error;
    if (!usb.Start(error)) {
        std::fprintf(stderr, "provisor-gadget: %s\n", error.c_str());
        return 1;
    }
    Dump(setup.dumpDir, *device);
    std::printf("provisor-gadget: %s plugged into %s\n", setup.name.c_str(), setup.udc.c_str());
    std::fflush(stdout);
    int rc = Serve(usb, peer, setup.dumpDir, stop);
    stop.Left();
    usb.Stop();
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    prov::gadget::GadgetSetup setup;
    DeviceArgs args;
    CLI::App app{"Plays a loader device on a USB device controller (configfs + FunctionFS)"};
    AddOptions(app, setup, args);
    CLI11_PARSE(app, argc, argv);

    std::string error;
    if (!ApplyDeviceArgs(args, setup, error)) {
        std::fprintf(stderr, "provisor-gadget: %s\n", error.c_str());
        return 2;
    }
    auto device = std::make_shared<prov::sim::LoaderDevice>();
    device->SetReady(setup.device.ready);
    if (!PresetItems(args.items, *device, error)) {
        std::fprintf(stderr, "provisor-gadget: %s\n", error.c_str());
        return 2;
    }
    return PlugAndServe(setup, device);
}
