# tests/system/test_machines.py
# Kovex on other PCs than QEMU's i440FX with -vga std: Bochs with its own BIOS (device registers at 0xC0000000,
# an e1000, USB controllers of all four kinds, a PS/2 mouse, an IDE disk), and QEMU's other machine types,
# processors, memory sizes and display adapters. Each machine boots to the main loop and shows what a person
# would check there; what it should find comes from the emulator (QMP, Bochs's log and configuration) or from
# the disk image laid here. tests/system/README.md has the table of machines.
import re
import struct

import pytest

import bochs_machine
import qemu_pci
import screen_view
import terminal_view as tv
from qemu_machine import BOOT_DONE_LINE
from kovex_volume import Reader, sample_volume

COM2_PROMPT = "Kovex#/> "
NO_SCREEN_LINE = "[CONSOLE] RUNNING WITHOUT A SCREEN: THE LOG GOES TO COM1, THE TERMINAL TO COM2. "


def com1_lines(machine):
    return machine.serial.split("\r\n")


def assert_no_fault(machine):
    assert "Fault ID" not in machine.serial, machine.serial[-3000:]


def assert_pci_scan_matches_qemu(machine):
    """The scan's "Found Device" lines are, whole and in order, the functions QEMU has."""
    expected = [f.found_device_line() for f in qemu_pci.functions(machine)]
    shown = [line.rstrip(" ") for line in com1_lines(machine) if line.startswith("[PCI] Found Device")]
    assert shown == expected


# -- Bochs -------------------------------------------------------------------------------------------------

BOCHS_GEOMETRY = (32, 16, 32)   # cylinders, heads, sectors per track: 16384 sectors, 8 MiB


@pytest.fixture
def bochs(tmp_path):
    reason = bochs_machine.missing()
    if reason:
        pytest.skip(reason)
    cylinders, heads, sectors = BOCHS_GEOMETRY
    disk = tmp_path / "disk.img"
    image = bytearray(cylinders * heads * sectors * 512)
    volume = sample_volume().bytes()
    image[:len(volume)] = volume
    disk.write_bytes(image)
    machine = bochs_machine.Bochs(tmp_path / "bochs", disk, BOCHS_GEOMETRY)
    machine.start()
    yield machine
    machine.stop()


def test_bochs_with_its_own_bios_boots_and_shows_its_disk_card_and_controllers(bochs, tmp_path):
    bochs.wait_for_serial(BOOT_DONE_LINE)
    bochs.wait_for_com2(COM2_PROMPT)
    log = bochs.serial
    assert "Fault ID" not in log, log[-3000:]
    assert "FRAMEBUFFER REFUSED" not in log   # GRUB got Bochs's 1024x768x16 VBE mode and the console took it
    # Bochs's BIOS put the card's registers where the kernel runs; the card answers there all the same.
    assert re.search(r"\[E1000A\] BAR #0: mem base address = 0xc0000000", bochs.bochs_log)
    assert f"[E1000 Driver] MAC Address: {bochs_machine.MAC.upper()} " in log
    assert "[PS/2 MOUSE] LOADED. " in log

    capacity = len(open(bochs.disk, "rb").read()) // (1024 * 1024)
    # Bochs's PIIX IDE function has the bus-master registers, so the drive goes by DMA there too.
    assert bochs.run("disk ls", COM2_PROMPT) == ["1 devices found",
                                                 f"0 - Device type: IDE,  Capacity: {capacity}MB,  Transfer: DMA"]
    assert bochs.run("cd /disk/0", "Kovex#/disk/0> ") == []
    reader = Reader(bochs.disk)
    try:
        on_disk = {name for name, *_ in reader.entries(reader.root_cluster)}
    finally:
        reader.close()
    assert set(line.strip() for line in bochs.run("ls", "Kovex#/disk/0> ")) == on_disk

    card = bochs.run("e1000", "Kovex#/disk/0> ")
    assert card[0] == "Card: E1000 Generic"
    status = int(card[1].removeprefix("Status: "), 16)
    assert status != 0xFFFFFFFF and status & 0x2, card   # a card that answers, link up (STATUS.LU)

    # Every controller Bochs was given, each with its driver: UHCI (the chipset's own), OHCI, EHCI, xHCI, and
    # the e1000 (Intel 8086:100E).
    devices = bochs.run("dev devices", "Kovex#/disk/0> ")
    loaded = {}
    for identifier, driver in zip(devices, devices[1:]):
        found = re.fullmatch(r"\[0x([0-9A-F]{8})-0x([0-9A-F]{8})-0x([0-9A-F]{8})-0x([0-9A-F]{8})-0x([0-9A-F]{8})\]",
                             identifier.strip())
        if found and driver.strip().startswith("Driver Loaded: "):
            vendor, klass, subclass, interface, device = (int(v, 16) for v in found.groups())
            loaded.setdefault(driver.strip().removeprefix("Driver Loaded: "), set()).add(
                (klass, subclass, interface) if klass == 0x0C else (vendor, device))
    assert (0x8086, 0x100E) in loaded.get("E1000 Ethernet Driver", set())
    for name, interface in (("UHCI", 0x00), ("OHCI", 0x10), ("EHCI", 0x20), ("XHCI", 0x30)):
        assert (0x0C, 0x03, interface) in loaded.get(f"USB-{name} Driver", set()), (name, loaded)
        assert re.search(rf"\[USB-{name} Driver\] Found [1-9]\d* USB Controller\(s\)\.", log), name
    assert "no register block answers" not in log   # the OHCI's registers, at 0xC00xxxxx too, answer


# -- QEMU variants -----------------------------------------------------------------------------------------

def booted(machine_factory, **options):
    machine = machine_factory(**options)
    machine.wait_for_serial(BOOT_DONE_LINE, timeout=120)
    assert_no_fault(machine)
    return machine


@pytest.mark.parametrize("options", [
    {"extra_args": ["-machine", "q35", "-device", "e1000"]},
    {"cpu": "486"},
    {"cpu": "max"},
    {"extra_args": ["-smp", "4"]},
    {"memory_mb": 32},
    {"memory_mb": 3072},
    {"extra_args": ["-vga", "cirrus"]},
], ids=["q35", "cpu-486", "cpu-max", "smp-4", "32-MiB", "3-GiB", "vga-cirrus"])
def test_qemu_variant_boots_to_a_working_terminal_on_the_screen(machine_factory, options):
    machine = booted(machine_factory, **options)
    assert "FRAMEBUFFER REFUSED" not in machine.serial
    assert_pci_scan_matches_qemu(machine)
    machine.wait_for_redraw()
    assert tv.run(machine, "echo still here") == ["still here"]


def test_qemu_without_a_display_adapter_logs_whole_lines_and_keeps_the_com2_terminal(machine_factory):
    machine = booted(machine_factory, extra_args=["-vga", "none"], com2=True)
    lines = com1_lines(machine)
    assert "[CONSOLE] FRAMEBUFFER REFUSED: NO FRAMEBUFFER DESCRIBED. THE SCREEN STAYS DARK." in lines
    assert NO_SCREEN_LINE in lines
    assert_pci_scan_matches_qemu(machine)   # these lines are longer than any one-cell or 9-column console
    assert "[KERNEL] MAIN: ENTERING REDRAW LOOP. " in lines
    assert len(lines) < 1000, len(lines)   # not one character per line
    machine.wait_for_com2(COM2_PROMPT)
    start = len(machine.com2)
    machine.com2_send("echo no screen needed\r")
    machine.wait_for_com2("no screen needed \r\n" + COM2_PROMPT, start=start)


def test_a_text_mode_handed_over_is_refused_in_one_line_and_the_boot_goes_on(machine_factory):
    # With only bochs-display (no VGA), GRUB hands over EGA text: Multiboot framebuffer type 2, 80x25.
    machine = booted(machine_factory, extra_args=["-vga", "none", "-device", "bochs-display"], com2=True)
    refused = [line for line in com1_lines(machine) if "FRAMEBUFFER REFUSED" in line]
    assert len(refused) == 1, refused
    assert refused[0].startswith("[CONSOLE] FRAMEBUFFER REFUSED: EGA TEXT MODE, NOT PIXELS (TYPE 2, 80x25x16"), refused
    assert NO_SCREEN_LINE in com1_lines(machine)
    assert_pci_scan_matches_qemu(machine)


def test_too_little_memory_is_refused_with_what_is_needed_and_found(machine_factory):
    machine = machine_factory(memory_mb=16)
    found = machine.wait_for_serial(re.compile(r"\[KERNEL\] NOT ENOUGH MEMORY: KOVEX NEEDS (\d+) MIB OF RAM, "
                                               r"THIS MACHINE HAS (\d+) MIB\. HALTING\.\r\n"))
    needs, has = int(found.group(1)), int(found.group(2))
    assert has < 16 <= needs, found.group(0)   # QEMU's 16 MiB less what its firmware keeps
    # The same line on the screen, from the top left.
    text = found.group(0).rstrip("\r\n")

    def shows(cells):
        shown = "".join(c[0] or "?" for row in cells[:2] for c in row)
        return shown.startswith(text)

    screen_view.wait_for_screen(machine, shows, "the memory line on the screen")
    assert "HEAP" not in machine.serial and "General Protection" not in machine.serial
    assert machine.registers()["HLT"] == 1
