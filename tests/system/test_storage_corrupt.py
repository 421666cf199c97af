# tests/system/test_storage_corrupt.py
# Damaged disks, laid by hand on the host (kovex_volume): bad boot-record fields, FAT loops, chains out of
# range or into bad-cluster marks, truncated and garbage directories. Each boots as the IDE master; the
# kernel detects what it can, reaches the prompt (never the fault screen), lists its drives with DISK ls,
# and leaves every byte of the image as it was. The terminal has no command yet that lists a FAT32
# volume's directories, so detection and DISK are what a person can do with such a disk today.
import struct

import kovex_volume as kv
import terminal_view as tv

SECTORS = 64
FAULT_SCREEN = "KOVEX DID A WHOOPSIE"


def record_field(offset, fmt, value):
    def change(volume, image):
        struct.pack_into(fmt, image, 2 * kv.SECTOR + offset, value)
    return change


def fat(cluster, value):
    def change(volume, image):
        struct.pack_into("<I", image, volume.fat_start * kv.SECTOR + 4 * cluster, value)
    return change


def cluster_bytes(cluster, data):
    def change(volume, image):
        offset = volume.cluster_offset(cluster)
        image[offset:offset + len(data)] = data
    return change


CASES = {
    "no clusters": record_field(13, "<B", 0),
    "sector size 4096": record_field(11, "<H", 4096),
    "reserved past the disk": record_field(14, "<H", 0xFFFF),
    "FAT of 2^32-1 sectors": record_field(36, "<I", 0xFFFFFFFF),
    "root cluster far out": record_field(45, "<I", 0x0FFFFFFF),
    "total sectors 2^32-1": record_field(32, "<I", 0xFFFFFFFF),
    "FAT loop": fat(4, 3),
    "chain out of range": fat(3, 0x00FFFFFF),
    "bad-cluster mark": fat(3, kv.FAT_BAD),
    "root loops on itself": fat(1, 1),
    "directory truncated": fat(2, 0x7FFFFFFF),
    "garbage directory": cluster_bytes(2, bytes([0xE5, 0x10, 0x41, 0xFF]) * 128),
    "garbage root": cluster_bytes(1, bytes(range(1, 256)) * 2),
}


def test_damaged_disks_boot_to_the_prompt_and_stay_unchanged(machine_factory, tmp_path):
    images = {}
    for i, (name, change) in enumerate(CASES.items()):
        volume = kv.sample_volume(SECTORS)
        change(volume, volume.image)
        path = tmp_path / f"damaged{i}.img"
        path.write_bytes(volume.bytes())
        images[name] = (path, volume.bytes())
    # A few machines at a time: each boots under TCG.
    names = list(images)
    for start in range(0, len(names), 4):
        batch = names[start:start + 4]
        machines = {name: machine_factory(disks=[str(images[name][0])]) for name in batch}
        for name, machine in machines.items():
            machine.wait_for_boot(timeout=120)
            tv.wait_for(machine, lambda rows: tv.PROMPT in rows, what=f"the prompt ({name})")
            assert tv.run(machine, "disk ls") == ["1 devices found", "0 - Device type: IDE,  Capacity: 0MB,  Transfer: DMA"], name
            assert FAULT_SCREEN not in machine.serial, name
            assert "FAT32: volume found!" in machine.serial, name   # the signatures are intact: detection ran on it
            machine.stop()
            assert images[name][0].read_bytes() == images[name][1], f"{name}: the image changed"
