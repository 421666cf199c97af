# tests/system/test_disk_dma.py
# The IDE disk by bus-master DMA and on a slow disk. QEMU's PIIX IDE function has a bus-master function, so
# DISK ls says the drive goes by DMA; a 1 MiB file written and read back through the FAT32 hooks (the bench's
# disk probe, started through the gdbstub) comes back the same in the guest and is on the image, byte for
# byte, as the layout alone (kovex_volume.Reader) reads it on the host. A disk that QEMU throttles to a few requests a second, so that one
# request takes longer than any count of polls would wait, still boots with its volume, and EDIT loads and
# saves on it.
import struct
import subprocess
import time

from kernel_build import BUILD_DIR
from timeouts import TIMEOUT_SCALE
import kovex_volume as kv
import terminal_view as tv

MiB = 1024 * 1024
KOVEXFS = BUILD_DIR / "kovexfs"
PROBE_BYTES = 1 * MiB
DRIVE_ERROR = "[IDE] (IDENTIFY_DEVICE) DRIVE ERROR!"


def kovexfs(*args):
    result = subprocess.run([str(KOVEXFS), *map(str, args)], capture_output=True)
    assert result.returncode == 0, result.stderr.decode()
    return result


def formatted_image(tmp_path, size):
    image = tmp_path / "disk.img"
    with open(image, "wb") as f:
        f.truncate(size)
    kovexfs("format", image)
    return image


def probe_pattern():
    """What the disk probe writes (storage/storage_probe.cpp): byte i is i * 7 + (i >> 11), modulo 256."""
    return bytes((i * 7 + (i >> 11)) & 0xFF for i in range(PROBE_BYTES))


def run_probe(kovex, timeout):
    """The main loop serves the disk probe: BENCH written, read back and compared, then the same number of
    sectors raw in the device's last sectors; it must answer that both came back as written."""
    g = kovex.gdb()
    request = kovex.read_u32(kovex.symbol("probe_disk_done")) + 1
    g.write_memory(kovex.symbol("probe_disk_request"), struct.pack("<I", request))
    g.detach()
    deadline = time.monotonic() + timeout * TIMEOUT_SCALE
    while kovex.read_u32(kovex.symbol("probe_disk_done")) != request:
        assert time.monotonic() < deadline, "the guest did not serve the disk request"
        time.sleep(0.1)
    SPS_DONE = 0
    assert kovex.read_u32(kovex.symbol("probe_disk_status")) == SPS_DONE


def test_a_1MiB_file_moves_by_dma_and_is_on_the_image_byte_for_byte(machine_factory, tmp_path):
    image = formatted_image(tmp_path, 64 * MiB)
    kovex = machine_factory(disks=[str(image)], gdb=True)
    kovex.wait_for_boot(timeout=120)
    tv.wait_for(kovex, lambda rows: tv.PROMPT in rows, what="the prompt")
    assert tv.run(kovex, "disk ls") == ["1 devices found", "0 - Device type: IDE,  Capacity: 64MB,  Transfer: DMA"]

    run_probe(kovex, timeout=120)
    assert DRIVE_ERROR not in kovex.serial
    kovex.stop()

    expected = probe_pattern()
    assert file_on_image(image, "/", "BENCH") == expected
    assert kovexfs("check", image).stdout.decode().rstrip().endswith("clean")
    data = image.read_bytes()
    assert data[-PROBE_BYTES:] == expected   # the raw sectors, the device's last


def file_on_image(image, path, name):
    reader = kv.Reader(image)
    try:
        return reader.read(path, name)
    finally:
        reader.close()


def throttled_drive(image, iops):
    return ["-drive", f"file={image},format=raw,if=ide,index=0,media=disk,throttling.iops-total={iops}"]


def test_edit_and_a_1MiB_file_load_and_save_on_a_disk_throttled_to_two_requests_a_second(machine_factory,
                                                                                         tmp_path):
    image = formatted_image(tmp_path, 16 * MiB)
    text = "".join(f"line {n:03} of a file on a slow disk.\r" for n in range(30)).encode()   # 1050 bytes
    (tmp_path / "notes").write_bytes(text)
    kovexfs("put", image, "/", "notes", tmp_path / "notes")

    kovex = machine_factory(extra_args=throttled_drive(image, 2), gdb=True)
    kovex.wait_for_boot(timeout=240)
    tv.wait_for(kovex, lambda rows: tv.PROMPT in rows, what="the prompt", timeout=120)
    log = kovex.serial.split("\r\n")
    assert "FAT32: volume found!" in log
    assert DRIVE_ERROR not in log
    tv.change_directory(kovex, "/disk/0")
    kovex.type_text("ls\n")   # the root directory, read from the disk
    tv.wait_for(kovex, lambda rows: " notes" in rows, what="the file in the listing", timeout=120)

    # The file, loaded whole and saved back: what EDIT read is what it writes.
    tv.start_edit(kovex, "notes", timeout=120)
    assert "File exsists, loading" in tv.lines(kovex)
    kovex.press("ctrl", "s")
    tv.wait_for(kovex, lambda rows: any(r.endswith("saved") for r in rows), what="saved", timeout=120)
    # And 1 MiB more, written and read back in runs of many sectors.
    run_probe(kovex, timeout=240)
    assert DRIVE_ERROR not in kovex.serial
    kovex.stop()

    assert file_on_image(image, "/", "notes") == text
    assert file_on_image(image, "/", "BENCH") == probe_pattern()
    assert kovexfs("check", image).stdout.decode().rstrip().endswith("clean")
