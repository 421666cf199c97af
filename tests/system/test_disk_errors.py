# tests/system/test_disk_errors.py
# Disks that fail, made so by QEMU's blkdebug driver (EIO on chosen reads or writes, reported to the guest as
# an ATA error): DISK format says which write failed and that the drive is not formatted, leaving no volume
# on the image, and a boot record that cannot be read is said to be so instead of looking like a blank disk.
import struct
import subprocess

import pytest

from kovex_harness import BUILD_DIR
import terminal_view as tv

MiB = 1024 * 1024
SECTORS = 128 * MiB // 512
FAT_START = 1 + 1 + 32          # base sector 1, the boot record, 32 reserved sectors
BOOT_RECORD = 2
EIO = 5


def failing_drive(tmp_path, image, rules):
    """A -drive argument for the image behind blkdebug, failing the operations the rules name."""
    config = tmp_path / f"{image.stem}.blkdebug"
    config.write_text("".join(
        f'[inject-error]\nevent = "{event}"\nerrno = "{EIO}"\n' + (f'sector = "{sector}"\n' if sector is not None else "")
        for event, sector in rules))
    return ["-drive", f"file=blkdebug:{config}:{image},format=raw,if=ide,index=0,media=disk,"
                      "werror=report,rerror=report"]


def blank_image(tmp_path, name):
    path = tmp_path / name
    with open(path, "wb") as f:
        f.truncate(128 * MiB)
    return path


def sector(data, n):
    return data[512 * n:512 * (n + 1)]


@pytest.mark.parametrize("rules, failing", [
    ([("write_aio", None)], FAT_START),                 # every write: the first one is the FAT's
    ([("write_aio", BOOT_RECORD)], BOOT_RECORD),        # only the boot record's write
], ids=["every write fails", "the boot-record write fails"])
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
    if failing == FAT_START:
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
