# tests/system/test_usb.py
# USB host-controller detection and the test driver on a booted machine. The controllers expected under each
# driver's tag, with their vendor ID, device ID and interface, are the functions QEMU reports (qemu_pci.py).
import struct

import pytest

from qemu_pci import functions

KINDS = {0x00: "USB-UHCI Driver", 0x10: "USB-OHCI Driver", 0x20: "USB-EHCI Driver", 0x30: "USB-XHCI Driver"}
UHCI, OHCI, EHCI, XHCI = "piix3-usb-uhci", "pci-ohci", "usb-ehci", "qemu-xhci"
OHCI_REVISION = 0x10    # HcRevision of an OHCI 1.0 controller (OHCI specification 1.0a, 7.1.1)
PDE_PRESENT, PDE_4MIB = 1 << 0, 1 << 7


def listing(tag, controllers):
    lines = [f"[{tag}] Found {len(controllers)} USB Controller(s).\r\n"]
    for i, c in enumerate(controllers):
        lines.append(f"[{tag}] Controller[{i}]: 0x{c.vendor:08X} 0x{c.device:08X} 0x{c.prog_if:08X}\r\n")
    return "".join(lines)


@pytest.mark.parametrize("devices", [
    [UHCI], [OHCI], [EHCI], [XHCI],
    [UHCI, OHCI, EHCI, XHCI],
    [EHCI, EHCI],
    [],
], ids=["uhci", "ohci", "ehci", "xhci", "all-four", "two-ehci", "none"])
def test_each_kind_lists_its_controllers_once_per_controller(machine_factory, devices):
    args = [a for d in devices for a in ("-device", d)]
    kovex = machine_factory(extra_args=args)
    kovex.wait_for_boot()
    usb = [f for f in functions(kovex) if (f.class_code, f.subclass) == (0x0C, 0x03)]
    assert len(usb) == len(devices)
    serial = kovex.serial
    assert "[USB Driver] INIT BEGIN." in serial and "[USB Driver] INIT END." in serial
    for interface, tag in KINDS.items():
        controllers = [f for f in usb if f.prog_if == interface]
        if not controllers:
            assert f"[{tag}]" not in serial   # never loaded
            continue
        # Every controller of the kind reaches the driver as the scan finds it, and each time the driver lists
        # all of its kind recorded so far: the k-th listing holds the first k controllers.
        at = 0
        for k in range(1, len(controllers) + 1):
            at = serial.index(listing(tag, controllers[:k]), at) + 1
        assert serial.count(f"[{tag}] Found ") == len(controllers)


DEVICE_WINDOW_PAGES = range(1008, 1024)   # 0xFC000000 up: where the kernel maps device memory


def test_the_ohci_register_block_is_mapped_into_the_device_window(machine_factory):
    kovex = machine_factory(extra_args=["-device", OHCI, "-device", OHCI])
    kovex.wait_for_boot()
    ohci = [f for f in functions(kovex) if (f.class_code, f.subclass, f.prog_if) == (0x0C, 0x03, 0x10)]
    assert len(ohci) == 2
    kovex.pause()
    try:
        cr3 = kovex.registers()["CR3"]
        directory = struct.unpack("<1024I", kovex.read_physical(cr3, 4096))
        for c in ohci:
            base = c.bar0 & ~0xF
            # A present 4 MiB page of the window maps the block holding the registers.
            pages = [p for p in DEVICE_WINDOW_PAGES if directory[p] & (PDE_PRESENT | PDE_4MIB) == PDE_PRESENT | PDE_4MIB
                     and directory[p] & 0xFFC00000 == base & 0xFFC00000]
            assert len(pages) == 1, [hex(directory[p]) for p in DEVICE_WINDOW_PAGES]
            virtual = pages[0] << 22 | base & 0x3FFFFF
            # Through the guest's paging the controller answers what it answers at its physical address.
            physical = struct.unpack("<I", kovex.read_physical(base, 4))[0]
            assert physical & 0xFF == OHCI_REVISION
            assert struct.unpack("<I", kovex.read_virtual(virtual, 4))[0] == physical
    finally:
        kovex.resume()


def test_the_dummy_driver_loads_once_per_host_bridge(kovex):
    host_bridges = [f for f in functions(kovex) if (f.class_code, f.subclass, f.prog_if) == (0x06, 0x00, 0x00)]
    assert len(host_bridges) == 1
    assert kovex.serial.count("[DUMMY DRIVER] LOADED. \r\n") == len(host_bridges)
    assert kovex.serial.count("Device/Driver Match: PCI Device->DUMMY DRIVER") == len(host_bridges)
