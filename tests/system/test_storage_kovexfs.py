# tests/system/test_storage_kovexfs.py
# kovexfs, the host tool for Kovex disks: files go in and come back unchanged, refused operations print one
# line, exit non-zero and leave the image byte for byte as it was, and check finds damage made by hand.
import struct
import subprocess

from kovex_harness import BUILD_DIR

KOVEXFS = BUILD_DIR / "kovexfs"
MiB = 1024 * 1024
FAT_START = 34                 # sector of the FAT on a volume based at sector 1 with 32 reserved sectors


def kovexfs(*args, check=True):
    result = subprocess.run([str(KOVEXFS), *map(str, args)], capture_output=True)
    if check:
        assert result.returncode == 0, result.stderr.decode()
    return result


def formatted(tmp_path, size=8 * MiB):
    image = tmp_path / "disk.img"
    with open(image, "wb") as f:
        f.truncate(size)
    kovexfs("format", image)
    return image


def test_files_and_directories_go_in_and_come_back(tmp_path):
    image = formatted(tmp_path)
    kovexfs("mkdir", image, "/", "docs")
    kovexfs("mkdir", image, "docs", "deeper")
    payloads = {"empty": b"", "one": b"x", "sector": bytes(range(256)) * 2, "big": bytes(range(251)) * 1000}
    for name, data in payloads.items():
        (tmp_path / name).write_bytes(data)
        kovexfs("put", image, "docs/deeper", name, tmp_path / name)
    for name, data in payloads.items():
        assert kovexfs("get", image, "/docs/deeper/", name).stdout == data, name
    # Replacing with something shorter, then longer.
    (tmp_path / "short").write_bytes(b"short")
    kovexfs("put", image, "docs/deeper", "big", tmp_path / "short")
    assert kovexfs("get", image, "docs/deeper", "big").stdout == b"short"
    listing = kovexfs("ls", image, "docs/deeper").stdout.decode().split("\n")
    assert [line.split()[:3] for line in listing if line] == [
        ["dir", ".", "0"], ["dir", "..", "0"], ["file", "empty", "0"], ["file", "one", "1"],
        ["file", "sector", "512"], ["file", "big", "5"]]
    assert kovexfs("check", image).stdout.decode().rstrip().endswith("clean")


def test_refused_operations_say_why_and_change_nothing(tmp_path):
    image = formatted(tmp_path, 1 * MiB)   # 2048 sectors: F = 3, so 384 clusters; 382 free ones of 2 KiB
    kovexfs("mkdir", image, "/", "docs")
    (tmp_path / "huge").write_bytes(b"\x01" * (1 * MiB))
    (tmp_path / "small").write_bytes(b"small")
    before = image.read_bytes()
    cases = [
        (("put", image, "/", "huge", tmp_path / "huge"), "not enough free clusters"),
        (("put", image, "missing", "f", tmp_path / "small"), 'no directory "missing"'),
        (("put", image, "/", "docs", tmp_path / "small"), '"docs" is a directory'),
        (("mkdir", image, "/", "docs"), '"docs" already exists'),
        (("get", image, "/", "nothing"), 'no "nothing"'),
        (("ls", image, "docs/missing"), 'no directory "docs/missing"'),
    ]
    for args, message in cases:
        result = kovexfs(*args, check=False)
        assert result.returncode != 0, args
        lines = result.stderr.decode().strip().split("\n")
        assert len(lines) == 1 and message in lines[0], (args, lines)
    assert image.read_bytes() == before
    # A directory's one cluster holds 64 entries; "." and ".." take two.
    for i in range(62):
        kovexfs("mkdir", image, "docs", f"d{i}")
    full = image.read_bytes()
    result = kovexfs("put", image, "docs", "more", tmp_path / "small", check=False)
    assert result.returncode != 0 and "is full" in result.stderr.decode()
    assert image.read_bytes() == full
    assert kovexfs("check", image).returncode == 0


def test_check_reports_damage_and_fails(tmp_path):
    image = formatted(tmp_path)
    (tmp_path / "f").write_bytes(b"z" * 3000)   # 6 sectors: two clusters, 2 and 3
    kovexfs("put", image, "/", "file", tmp_path / "f")
    data = bytearray(image.read_bytes())
    struct.pack_into("<I", data, FAT_START * 512 + 4 * 3, 2)        # 2 -> 3 -> 2: a loop
    struct.pack_into("<I", data, FAT_START * 512 + 4 * 40, 0xFFFFFFF8)   # used by nobody
    image.write_bytes(bytes(data))
    result = kovexfs("check", image, check=False)
    out = result.stdout.decode()
    assert result.returncode == 1
    assert "chain loops back at cluster 2" in out and "marked used by nobody: cluster 40" in out
    assert out.rstrip().endswith("damaged")
