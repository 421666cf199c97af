# tests/system/test_pci.py
# The PCI scan and the DEV listings on a booted machine. What should be listed comes from QEMU: QMP query-pci
# and the configuration rows QEMU answers through the monitor (qemu_pci.py); what each driver should have
# taken follows from the registration table the drivers publish, matched against those functions. Which of
# those drivers this build carries is read from the ELF file (their names in its data), and whether the IDE
# driver finds a drive behind the controller from QEMU's block devices: nothing comes from DEV itself.
import re

import pytest

from kernel_build import BUILD_DIR
from qemu_pci import functions, run_command

ANY = 0xFFFFFFFF

# The registrations a booted Kovex makes, in order: name, bus display name, id0-id4, forced.
REGISTRATIONS = [
    ("PS/2 Keyboard", "Unknown", (0, 0, 0, 0, 0), True),
    ("PS/2 Mouse", "Unknown", (0, 0, 0, 0, 0), True),
    ("DUMMY DRIVER", "PCI", (ANY, 0x06, 0x00, 0x00, ANY), False),
    ("E1000 Ethernet Driver", "PCI", (0x8086, ANY, ANY, ANY, 0x100E), False),
    ("I217 Ethernet Driver", "PCI", (0x8086, ANY, ANY, ANY, 0x153A), False),
    ("82577LM Ethernet Driver", "PCI", (0x8086, ANY, ANY, ANY, 0x10EA), False),
    ("IDE ATA Driver", "PCI", (ANY, 0x01, 0x01, ANY, ANY), False),
    ("USB-UHCI Driver", "PCI", (ANY, 0x0C, 0x03, 0x00, ANY), False),
    ("USB-OHCI Driver", "PCI", (ANY, 0x0C, 0x03, 0x10, ANY), False),
    ("USB-EHCI Driver", "PCI", (ANY, 0x0C, 0x03, 0x20, ANY), False),
    ("USB-XHCI Driver", "PCI", (ANY, 0x0C, 0x03, 0x30, ANY), False),
    ("PCI Driver", "Unknown", (0, 0, 0, 0, 0), True),
]
# The bus and device drivers this build must carry whatever else is registered.
REQUIRED = {"PS/2 Keyboard", "DUMMY DRIVER", "USB-UHCI Driver", "USB-OHCI Driver", "USB-EHCI Driver",
            "USB-XHCI Driver", "PCI Driver"}


def identifier_line(words):
    return "   [" + "-".join(f"0x{w:08X}" for w in words) + "]"


def device_words(f):
    return (f.vendor, f.class_code, f.subclass, f.prog_if, f.device)


def matches(driver_words, device):
    return all(a == b or a == ANY for a, b in zip(driver_words, device_words(device)))


def found_device_lines(serial):
    return [line.rstrip(" ") for line in serial.split("\r\n") if line.startswith("[PCI] Found Device: ")]


@pytest.mark.parametrize("extra_args", [
    [],
    ["-device", "pci-ohci", "-device", "usb-ehci", "-device", "piix3-usb-uhci"],
], ids=["default", "usb"])
def test_found_device_lines_list_every_function_qemu_reports(machine_factory, extra_args):
    kovex = machine_factory(extra_args=extra_args)
    kovex.wait_for_boot()
    expected = functions(kovex)
    assert expected and all(f.header_type & 0x7F == 0 for f in expected)
    assert found_device_lines(kovex.serial) == [f.found_device_line() for f in expected]


def test_a_bridge_adds_bus_one_whose_device_is_found_and_the_bridge_is_not(machine_factory):
    kovex = machine_factory(extra_args=["-device", "pci-bridge,chassis_nr=1,id=b1",
                                        "-device", "pci-ohci,bus=b1,addr=5"])
    kovex.wait_for_boot()
    bridges = [d for d in kovex.qmp("query-pci")[0]["devices"] if "pci_bridge" in d]
    assert len(bridges) == 1
    expected = functions(kovex)
    behind = [f for f in expected if f.bus == bridges[0]["pci_bridge"]["bus"]["secondary"]]
    assert len(behind) == 1 and (behind[0].slot, behind[0].class_code, behind[0].prog_if) == (5, 0x0C, 0x10)

    serial = kovex.serial
    assert found_device_lines(serial) == [f.found_device_line() for f in expected]
    scans = re.findall(r"\[PCI\] Scanning Bus: (\d+) ?\r\n", serial)
    assert scans == ["0", "1"]                    # the bridge raised the bus count to 2
    # The device behind the bridge is found while bus 1 is scanned.
    assert serial.index(behind[0].found_device_line()) > serial.index("[PCI] Scanning Bus: 1")
    bridge_id = bridges[0]["id"]
    assert f"0x{bridge_id['vendor']:08X}  0x00000006  0x00000004" not in serial
    # drivers/PCI.cpp: the bus count opens the driver's state record.
    assert kovex.read_virtual(kovex.symbol("_ZN3PCI12_GLOBAL__N_15stateE"), 1)[0] == 2

    devices = run_command(kovex, "dev devices")
    assert identifier_line(device_words(behind[0])) in devices
    assert not any(line.startswith("   [") and "-0x00000006-0x00000004-" in line for line in devices)


# Drivers that take every device offered to them. The IDE driver takes its controller when a drive answers
# on the primary channel (QEMU's drive ide0-hd0); the Ethernet drivers take the cards they match.
ALWAYS_ACCEPT = {"DUMMY DRIVER", "USB-UHCI Driver", "USB-OHCI Driver", "USB-EHCI Driver", "USB-XHCI Driver",
                 "E1000 Ethernet Driver", "I217 Ethernet Driver", "82577LM Ethernet Driver"}


def carried_drivers():
    """The registered names whose text this build's kernel image holds."""
    image = (BUILD_DIR / "kovex.elf").read_bytes()
    return {r[0] for r in REGISTRATIONS if r[0].encode() + b"\0" in image}


def primary_ide_drive(machine):
    return any(b["device"] == "ide0-hd0" and "inserted" in b for b in machine.qmp("query-block"))


def expected_loaded(machine, qemu_functions):
    """Driver name -> loaded, and per device the driver that took it, for the drivers this build carries."""
    carried = carried_drivers()
    registered = [r for r in REGISTRATIONS if r[0] in carried]
    drive = primary_ide_drive(machine)

    def accepts(name):
        return name in ALWAYS_ACCEPT or (name == "IDE ATA Driver" and drive)

    taken_by = []
    for f in qemu_functions:
        driver = next((r[0] for r in registered if r[1] == "PCI" and matches(r[2], f) and accepts(r[0])), None)
        taken_by.append(driver)
    loaded = {r[0]: r[3] or r[0] in taken_by for r in registered}
    return registered, loaded, taken_by


@pytest.mark.parametrize("with_disk", [False, True], ids=["no-disk", "disk"])
def test_dev_listings_follow_the_registrations_and_the_bus(machine_factory, tmp_path, with_disk):
    disks = []
    if with_disk:
        disks = [tmp_path / "disk.img"]
        disks[0].write_bytes(bytes(1024 * 1024))
    kovex = machine_factory(extra_args=["-device", "usb-ehci", "-device", "pci-ohci"], disks=[str(d) for d in disks])
    kovex.wait_for_boot()
    qemu_functions = functions(kovex)

    driverex = run_command(kovex, "dev driverex")
    heads = [re.match(r"\d+\) (.*) - Bus: .* - Loaded: (true|false)$", h) for h in driverex[0::2]]
    assert all(heads), driverex
    listed = [h.group(1) for h in heads]
    assert REQUIRED <= set(listed), listed
    registered, loaded, taken_by = expected_loaded(kovex, qemu_functions)
    assert listed == [r[0] for r in registered]   # registration order, nothing unknown
    expected = []
    for n, (name, bus, words, _) in enumerate(registered, 1):
        expected += [f"{n}) {name} - Bus: {bus} - Loaded: {'true' if loaded[name] else 'false'}",
                     identifier_line(words)]
    assert driverex == expected

    expected = []
    for name, bus, words, _ in (r for r in registered if loaded[r[0]]):
        expected += [f"{len(expected) // 2 + 1}) {name} - Bus: {bus}", identifier_line(words)]
    assert run_command(kovex, "dev drivers") == expected
    assert loaded["DUMMY DRIVER"] and loaded["USB-EHCI Driver"] and not loaded["USB-UHCI Driver"]
    assert loaded["IDE ATA Driver"] == with_disk

    expected = []
    for n, (f, driver) in enumerate(zip(qemu_functions, taken_by), 1):
        expected += [f"{n}) PCI Device - Bus: PCI", identifier_line(device_words(f))]
        if driver:
            expected.append(f"   Driver Loaded: {driver}")
    assert run_command(kovex, "dev devices") == expected


def test_dev_alone_prints_its_usage_and_other_words_print_nothing(kovex):
    assert run_command(kovex, "dev") == [
        "Driver Management Interface", "", "An interface to the drivermanagement portion of the kernel.", "",
        "Usage:", "      dev drivers  - Print a list of loaded drivers.",
        "      dev devices  - Print a list of registered devices.",
        "      dev driverex - Print a list of all available drivers.", ""]
    for word in ("DRIVERS", "list", "devices2"):
        assert run_command(kovex, f"dev {word}") == []
    assert run_command(kovex, "DEV drivers")[0] == "1) PS/2 Keyboard - Bus: Unknown"
