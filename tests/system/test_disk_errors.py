# tests/system/test_disk_errors.py
# Disks that fail, made so by QEMU's blkdebug driver (EIO on chosen reads or writes, reported to the guest as
# an ATA error): DISK format says which write failed and that the drive is not formatted, leaving no volume
# on the image; a boot record that cannot be read is said to be so instead of looking like a blank disk; a
# directory whose sector cannot be read is a read error, not an empty directory; and a run of sectors read by
# one DMA command with a bad sector in it names that very sector, as programmed I/O would; and a save in EDIT
# whose flush of the drive's cache fails says it was not saved and leaves the old file.
import re
import struct
import subprocess

import pytest

from kernel_build import BUILD_DIR
from kernel_elf import elf_symbols
import terminal_view as tv

MiB = 1024 * 1024
SECTORS = 128 * MiB // 512
FAT_START = 1 + 1 + 32          # base sector 1, the boot record, 32 reserved sectors
BOOT_RECORD = 2
EIO = 5


def failing_drive(tmp_path, image, rules):
    """A -drive argument for the image behind blkdebug, failing the operations the rules name."""
    config = tmp_path / f"{image.stem}.blkdebug"
    sections = []
    for event, sector in rules:
        sections.append(f'[inject-error]\nevent = "{event}"\nerrno = "{EIO}"\n')
        if sector is not None:
            sections.append(f'sector = "{sector}"\n')
    config.write_text("".join(sections))
    return ["-drive", f"file=blkdebug:{config}:{image},format=raw,if=ide,index=0,media=disk,"
                      "werror=report,rerror=report"]


def blank_image(tmp_path, name):
    path = tmp_path / name
    with open(path, "wb") as f:
        f.truncate(128 * MiB)
    return path


def sector(data, n):
    return data[512 * n:512 * (n + 1)]


# The format's first write clears the old boot record, so a failure at any later write leaves no volume either.
@pytest.mark.parametrize("rules, failing", [
    ([("write_aio", None)], BOOT_RECORD),               # every write: the first one is the boot record's
    ([("write_aio", FAT_START + 1)], FAT_START + 1),    # a FAT sector's write
], ids=["every write fails", "a FAT write fails"])
def test_a_format_that_cannot_write_says_so_and_leaves_no_volume(machine_factory, tmp_path, rules, failing):
    image = blank_image(tmp_path, "disk.img")
    kovex = machine_factory(extra_args=failing_drive(tmp_path, image, rules))
    kovex.wait_for_boot(timeout=120)
    tv.wait_for(kovex, lambda rows: tv.PROMPT in rows, what="the prompt")
    assert tv.run(kovex, "disk format 0", timeout=240) == [
        "spc4", f"sectors{SECTORS - 1}", "sectorsize512", f"Disk write error at sector {failing}.",
        "Drive 0 not formatted."]
    kovex.stop()
    data = image.read_bytes()
    assert sector(data, BOOT_RECORD) == bytes(512)      # nothing a later start could take for a volume
    if failing == BOOT_RECORD:
        assert data == bytes(len(data))                  # no write reached the disk
    check = subprocess.run([BUILD_DIR / "kovexfs", "check", image], capture_output=True)
    assert check.returncode != 0


def test_an_unreadable_boot_record_is_a_read_error_not_a_blank_disk(machine_factory, tmp_path):
    image = blank_image(tmp_path, "disk.img")
    subprocess.run([BUILD_DIR / "kovexfs", "format", image], check=True, capture_output=True)
    assert struct.unpack_from("<I", sector(image.read_bytes(), BOOT_RECORD), 508)[0] == 0x55AA
    kovex = machine_factory(extra_args=failing_drive(tmp_path, image, [("read_aio", BOOT_RECORD)]))
    kovex.wait_for_boot(timeout=120)
    log = kovex.serial.split("\r\n")
    assert "FAT32: Disk read error at sector 2. No volume looked for." in log
    assert "FAT32: volume found!" not in log
    assert "[IDE] (IDENTIFY_DEVICE) DRIVE ERROR!" in log


def test_a_directory_read_that_fails_is_an_error_not_an_empty_directory(machine_factory, tmp_path):
    # No command lists a FAT32 directory yet, so the gdbstub makes the call a mounted volume would make: the
    # booted machine, stopped between main-loop passes, calls the filesystem's readDirHook on the volume found
    # at boot with the path "/", and returns to where it stood. The root directory's first sector fails.
    image = blank_image(tmp_path, "disk.img")
    subprocess.run([BUILD_DIR / "kovexfs", "format", image], check=True, capture_output=True)
    fat_sectors = (SECTORS - 1) // 4 * 4 // 512
    root_sector = FAT_START + fat_sectors + 1 * 4            # cluster 1 of 4 sectors, from the data area
    kovex = machine_factory(gdb=True, extra_args=failing_drive(tmp_path, image, [("read_aio", root_sector)]))
    kovex.wait_for_boot(timeout=120)
    assert "FAT32: volume found!" in kovex.serial.split("\r\n")
    booted_log = len(kovex.serial)

    gdb = kovex.gdb_between_passes()
    u32 = lambda address: struct.unpack("<I", gdb.read_memory(address, 4))[0]
    symbols = elf_symbols()
    [devices_symbol] = [value for name, (value, *_) in symbols.items()
                        if name.endswith("StorageManagment12_GLOBAL__N_15stateE")]   # storageDevices first
    [read_dir] = [value for name, (value, *_) in symbols.items() if re.search(r"fat32\d+readDirHook", name)]
    # The manager's device list, its first device, that device's volume list and its first volume.
    device = u32(u32(u32(devices_symbol) + 4) + 4)
    volume = u32(u32(u32(device + 16) + 4) + 4)

    where = {}

    def arguments(gdb, space):
        path, where["error"] = space, space + 0x10
        gdb.write_memory(path, b"/\0")
        gdb.write_memory(where["error"], struct.pack("<I", 0xAAAAAAAA))
        return [volume, path, where["error"]]

    gdb = call_between_passes(kovex, read_dir, arguments, room=0x300)
    back = gdb.registers()
    error = where["error"]

    FAT_READ_ERROR = 5
    assert u32(error) == FAT_READ_ERROR
    assert u32(back["eax"]) == 0                            # a listing with no entries, not "." and ".."
    assert "[IDE] (IDENTIFY_DEVICE) DRIVE ERROR!" in kovex.serial[booted_log:]


def call_between_passes(kovex, function, arguments, room):
    """Through the gdbstub, the booted machine stopped between main-loop passes calls function (cdecl) on a
    frame below its stack, and returns to where it stood. arguments(gdb, space) answers the 32-bit arguments,
    given the address of `room` bytes of the frame above them that the call may use. Answers the gdb client,
    still attached."""
    gdb = kovex.gdb_between_passes()
    regs = gdb.registers()
    frame = regs["esp"] - room - 0x100
    values = arguments(gdb, frame + 0x100)
    gdb.write_memory(frame, struct.pack("<I" + "I" * len(values), regs["eip"], *values))
    gdb.set_register("esp", frame)
    gdb.set_register("eip", function)
    for _ in range(20):   # the driver's error line redraws the screen on the way: step past those stops
        gdb.hw_break(regs["eip"])
        gdb.cont()
        gdb.wait_stop(120)
        gdb.remove_hw_break(regs["eip"])
        back = gdb.registers()
        if back["esp"] == frame + 4:                         # returned from the call the test made
            break
        gdb.step()
    assert back["esp"] == frame + 4
    return gdb


def test_a_dma_run_with_a_bad_sector_names_that_sector_and_keeps_the_ones_before_it(machine_factory, tmp_path):
    image = blank_image(tmp_path, "disk.img")
    content = bytes((i * 11 + (i >> 9)) & 0xFF for i in range(2 * MiB))
    with open(image, "r+b") as f:
        f.write(content)
    first, bad, count = 1000, 1005, 16
    kovex = machine_factory(gdb=True, extra_args=failing_drive(tmp_path, image, [("read_aio", bad)]))
    kovex.wait_for_boot(timeout=120)
    tv.wait_for(kovex, lambda rows: tv.PROMPT in rows, what="the prompt")
    assert tv.run(kovex, "disk ls")[1].endswith("Transfer: DMA")
    booted_log = len(kovex.serial)

    u32 = lambda gdb, address: struct.unpack("<I", gdb.read_memory(address, 4))[0]
    symbols = elf_symbols()
    [devices_symbol] = [value for name, (value, *_) in symbols.items()
                        if name.endswith("StorageManagment12_GLOBAL__N_15stateE")]   # storageDevices first
    [read_hook] = [value for name, (value, *_) in symbols.items() if re.search(r"3IDE8readHook", name)]
    seen = {}

    def arguments(gdb, space):
        device = u32(gdb, u32(gdb, u32(gdb, devices_symbol) + 4) + 4)   # the manager's first device
        gdb.write_memory(device + 28, struct.pack("<II", 0, 0))        # ioError, ioErrorSector: the caller clears
        gdb.write_memory(space, b"\xEE" * (count * 512))
        seen.update(device=device, buffer=space)
        return [device, first, count, space]

    gdb = call_between_passes(kovex, read_hook, arguments, room=count * 512)
    IO_READ_FAILED = 1
    assert (u32(gdb, seen["device"] + 28), u32(gdb, seen["device"] + 32)) == (IO_READ_FAILED, bad)
    got = gdb.read_memory(seen["buffer"], count * 512)
    assert got[:(bad - first) * 512] == content[first * 512:bad * 512]   # the sectors before the bad one
    assert "[IDE] (IDENTIFY_DEVICE) DRIVE ERROR!" in kovex.serial[booted_log:]


def test_a_save_whose_cache_flush_fails_is_not_saved_and_the_old_file_stays(machine_factory, tmp_path):
    # Every FLUSH CACHE fails (the writes themselves go through). A save flushes its content and chain before it
    # switches the entry, so the first flush failing ends it there: the entry is the old one, and at worst the
    # new clusters are marked used by nobody.
    image = blank_image(tmp_path, "disk.img")
    subprocess.run([BUILD_DIR / "kovexfs", "format", image], check=True, capture_output=True)
    old = b"the text the file had before"
    (tmp_path / "notes").write_bytes(old)
    subprocess.run([BUILD_DIR / "kovexfs", "put", image, "/", "notes", tmp_path / "notes"], check=True,
                   capture_output=True)
    kovex = machine_factory(extra_args=failing_drive(tmp_path, image, [("flush_to_disk", None)]))
    kovex.wait_for_boot(timeout=120)
    tv.wait_for(kovex, lambda rows: tv.PROMPT in rows, what="the prompt")
    booted_log = len(kovex.serial)
    tv.start_edit(kovex, "/disk/0/notes")
    kovex.type_text("new ")
    kovex.press("ctrl", "s")
    tv.wait_for(kovex, lambda rows: "Not saved: Disk write error." in "".join(tv.used(rows)), what="the failed save")
    assert "[IDE] (IDENTIFY_DEVICE) DRIVE ERROR!" in kovex.serial[booted_log:]
    kovex.stop()
    got = subprocess.run([BUILD_DIR / "kovexfs", "get", image, "/", "notes"], check=True, capture_output=True)
    assert got.stdout == old
    check = subprocess.run([BUILD_DIR / "kovexfs", "check", image], capture_output=True)
    damage = [line for line in check.stdout.decode().splitlines() if line.startswith("damage:")]
    assert all("marked used by nobody" in line for line in damage), check.stdout.decode()
