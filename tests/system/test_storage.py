# tests/system/test_storage.py
# Disks as a person meets them: the IDE driver's lines with and without a drive, DISK ls and its capacities,
# DISK format writing the kernel's FAT32 variant (read back from the image on the host after QEMU exits, and
# accepted by kovexfs check), detection at the next boot, a standard FAT32 disk left alone, and the LS and
# CD commands on the virtual file system.
import hashlib
import os
import shutil
import struct
import subprocess

import pytest

from font import GLYPHS
from kernel_build import BUILD_DIR
import kovex_volume as kv
import terminal_view as tv
from terminal_view import run_at

MiB = 1024 * 1024
KOVEXFS = BUILD_DIR / "kovexfs"
IDE_LINES = ["[IDE] (LOAD) BEGIN", "[IDE] (INIT) CHECK FLOATING BUS", "[IDE] (LOAD) END"]


def blank_image(tmp_path, name, size):
    path = tmp_path / name
    with open(path, "wb") as f:
        f.truncate(size)
    return path


def booted(machine_factory, *disks):
    machine = machine_factory(disks=[str(d) for d in disks])
    machine.wait_for_boot(timeout=120)
    tv.wait_for(machine, lambda rows: tv.PROMPT in rows, what="the prompt")
    return machine


def test_without_a_disk_ide_ends_quietly_and_disk_ls_finds_nothing(machine_factory):
    kovex = booted(machine_factory)
    log = kovex.serial.split("\r\n")
    start = log.index("[IDE] (LOAD) BEGIN")
    assert log[start:start + 3] == IDE_LINES
    assert tv.run(kovex, "disk ls") == ["No storage devices found."]
    usage = ["Usage: disk ls               list the storage devices",
             "       disk format <number>  format the device with that number (its files are lost)"]
    assert tv.run(kovex, "disk") == ["Incorrect number of params."] + usage
    assert tv.run(kovex, "disk bogus") == usage


def test_disk_ls_shows_the_capacity_of_the_attached_drive(machine_factory, tmp_path):
    cases = [(128 * MiB, "128MB"), (4096 * MiB, "4096MB")]
    machines = [machine_factory(disks=[str(blank_image(tmp_path, f"d{i}.img", size))])
                for i, (size, _) in enumerate(cases)]
    for machine, (_, capacity) in zip(machines, cases):
        machine.wait_for_boot(timeout=120)
        tv.wait_for(machine, lambda rows: tv.PROMPT in rows, what="the prompt")
        # QEMU's PIIX IDE function has a bus-master function, so the drive goes by DMA.
        assert tv.run(machine, "disk ls") == ["1 devices found", f"0 - Device type: IDE,  Capacity: {capacity},  Transfer: DMA"]


def directory_entry(name, cluster):
    entry = bytearray(32)
    entry[0:8] = name.ljust(8).encode()
    entry[11] = 0x10
    struct.pack_into("<H", entry, 20, cluster >> 16)
    struct.pack_into("<H", entry, 26, cluster & 0xFFFF)
    return bytes(entry)


def test_disk_format_writes_the_variant_and_the_next_boot_finds_it(machine_factory, tmp_path):
    image = blank_image(tmp_path, "disk.img", 128 * MiB)
    kovex = booted(machine_factory, image)
    assert tv.run(kovex, "disk format 0", timeout=240) == ["spc4", "sectors262143", "sectorsize512",
                                                           "Drive 0 formatted."]
    kovex.stop()

    data = image.read_bytes()
    sector = lambda n: data[512 * n:512 * (n + 1)]
    n, c = 262143, 4
    f = (n // c * 4) // 512
    assert f == 511
    assert sector(2) == kv.boot_record(n, f, sectors_per_cluster=c, reserved=32)
    assert data[:1024] == bytes(1024)                       # sectors 0 and 1 are not part of the volume
    fat = data[512 * 34:512 * (34 + f)]
    assert fat[:12] == struct.pack("<III", 0xFFFFFFF8, 0xFFFFFFF8, 0) and fat[12:] == bytes(len(fat) - 12)
    assert data[512 * 545:512 * 549] == bytes(4 * 512)       # cluster 0, never used
    root = sector(545 + 1 * c)
    assert root == directory_entry(".", 1) + directory_entry("..", 1) + bytes(448)
    assert subprocess.run([KOVEXFS, "check", image], capture_output=True).returncode == 0

    # The kernel's format and the tool's are the same volume, byte for byte.
    tool_image = blank_image(tmp_path, "tool.img", 128 * MiB)
    subprocess.run([KOVEXFS, "format", tool_image], check=True, capture_output=True)
    assert hashlib.sha256(tool_image.read_bytes()).digest() == hashlib.sha256(data).digest()

    again = booted(machine_factory, image)
    log = again.serial.split("\r\n")
    assert "FAT32: volume found!" in log
    assert log.index("FAT32: volume found!") < log.index("[IDE] (LOAD) END")


def test_a_standard_fat32_disk_is_not_recognised(machine_factory, tmp_path):
    # mkfs.fat lives in /usr/sbin, which is not on an ordinary user's PATH.
    mkfs = shutil.which("mkfs.fat") or shutil.which("mkfs.fat", path="/usr/sbin:/sbin")
    if mkfs is None:
        pytest.skip("mkfs.fat (dosfstools) is not installed")
    image = blank_image(tmp_path, "std.img", 128 * MiB)
    subprocess.run([mkfs, "-F", "32", str(image)], check=True, capture_output=True)
    before = image.read_bytes()
    kovex = booted(machine_factory, image)
    log = kovex.serial.split("\r\n")
    start = log.index("[IDE] (LOAD) BEGIN")
    # The detection ran (its "2" and "3" lines) and found nothing.
    assert log[start:start + 5] == IDE_LINES[:2] + ["2", "3", "[IDE] (LOAD) END"]
    assert "FAT32: volume found!" not in log
    assert subprocess.run([KOVEXFS, "ls", image], capture_output=True).returncode != 0
    kovex.stop()
    assert image.read_bytes() == before


def test_disk_format_without_a_drive_number_formats_nothing(machine_factory, tmp_path):
    image = blank_image(tmp_path, "disk.img", 16 * MiB)
    kovex = booted(machine_factory, image)
    assert tv.run(kovex, "disk format") == ["Usage: disk format <drive number>. Nothing was formatted."]
    assert tv.run(kovex, "disk format 1") == ["No storage device 1. Nothing was formatted."]
    assert tv.run(kovex, "disk format zero") == ["No storage device zero. Nothing was formatted."]
    kovex.stop()
    assert image.read_bytes() == bytes(16 * MiB)


def md5_bucket_order(keys, buckets=16):
    """The order a 16-bucket map walks keys put in this order: by bucket (the exclusive or of the four
    little-endian words of the key's MD5, modulo the bucket count), then by insertion."""
    def bucket(key):
        words = struct.unpack("<4I", hashlib.md5(key.encode()).digest())
        return (words[0] ^ words[1] ^ words[2] ^ words[3]) % buckets
    return sorted(keys, key=lambda k: (bucket(k), keys.index(k)))


def test_ls_lists_root_in_map_order_and_colours_and_cd_walks_the_tree(kovex):
    tv.wait_for(kovex, lambda rows: tv.PROMPT in rows, what="the prompt")
    expected = md5_bucket_order(["dev", "home", "disk", "virtualFile"])
    assert tv.run(kovex, "ls") == [" " + name for name in expected]
    cells = kovex.screen_cells(GLYPHS)
    for i, name in enumerate(expected):
        row = cells[tv.ROW + 1 + i][tv.COLUMN + 1:tv.COLUMN + 1 + len(name)]
        colours = {(fg, bg) for ch, fg, bg in row}
        assert colours == ({(0xFFFF, 0xC018)} if name == "virtualFile" else {(0x1587, 0x0000)}), (name, colours)

    steps = [
        ("cd disk/test", [], "/disk/test"),
        ("ls", [" " + n for n in md5_bucket_order(["myfolder", "mytest"])], "/disk/test"),
        ("cd ..", [], "/disk"),
        ("cd ..", [], "/"),
        ("cd ..", [], "/"),
        ("cd /disk/test/../../home", [], "/home"),
        ("cd /virtualFile", ['"/virtualFile" is not a directory.'], "/home"),
        ("cd ../virtualFile", ['"../virtualFile" is not a directory.'], "/home"),
        ("cd no such place", ['"no such place" is not a valid path.'], "/home"),
        ("cd /disk/.", ['"/disk/." is not a valid path.'], "/home"),
    ]
    for command, output, directory in steps:
        assert run_at(kovex, command, f"Kovex#{directory}>") == output, command
