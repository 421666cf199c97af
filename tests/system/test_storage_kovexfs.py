# tests/system/test_storage_kovexfs.py
# kovexfs, the host tool for Kovex disks: files go in and come back unchanged, refused operations print one
# line, exit non-zero and leave the image byte for byte as it was, and check finds damage made by hand.
# kovexfs runs the kernel's own FAT32 code, so what it writes is read back here by an independent reader of
# the layout (kovex_volume.Reader), and volumes laid by hand on the host (kovex_volume.Volume) are what it
# must read: neither side of a comparison is the kernel's code alone.
import struct
import subprocess

import kovex_volume as kv
from kernel_build import BUILD_DIR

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
    reader = kv.Reader(image)
    for name, data in payloads.items():
        assert reader.read("docs/deeper", name) == data, name
    reader.close()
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
    # A damaged volume takes no more files until it is repaired; then it does.
    damaged = image.read_bytes()
    refused = kovexfs("put", image, "/", "more", tmp_path / "f", check=False)
    assert refused.returncode != 0 and "the volume is damaged (chain loops back at cluster 2" in refused.stderr.decode()
    assert image.read_bytes() == damaged
    assert kovexfs("repair", image).stdout.decode().rstrip().endswith("clean")
    kovexfs("put", image, "/", "more", tmp_path / "f")
    assert kovexfs("get", image, "/", "more").stdout == b"z" * 3000


def test_names_with_control_bytes_are_listed_escaped_reported_and_repaired(tmp_path):
    image = tmp_path / "hand.img"
    volume = kv.sample_volume()
    offset = volume.cluster_offset(1) + 3 * 32                # DATA's entry: its name becomes ESC [ 2 J
    volume.image[offset:offset + 8] = b"\x1b[2J".ljust(8)
    image.write_bytes(volume.bytes())
    listing = kovexfs("ls", image).stdout
    assert b"\x1b" not in listing and b"\\x1b[2J" in listing, listing
    result = kovexfs("check", image, check=False)
    assert result.returncode == 1 and "a name holds control bytes" in result.stdout.decode()
    repair = kovexfs("repair", image)
    assert "1 names mended" in repair.stdout.decode() and repair.stdout.decode().rstrip().endswith("clean")
    assert kovexfs("get", image, "/", "_[2J").stdout == bytes(range(256)) * 3


def test_a_volume_laid_by_hand_lists_reads_and_checks_clean(tmp_path):
    image = tmp_path / "hand.img"
    image.write_bytes(kv.sample_volume().bytes())
    rows = [line.split() for line in kovexfs("ls", image).stdout.decode().splitlines()]
    assert rows == [["dir", ".", "0", "cluster", "1"], ["dir", "..", "0", "cluster", "1"],
                    ["dir", "DOCS", "0", "cluster", "2"], ["file", "DATA", "768", "cluster", "3"]]
    assert kovexfs("get", image, "/", "DATA").stdout == bytes(range(256)) * 3
    assert kovexfs("get", image, "DOCS", "NOTE").stdout == b"hello kovex"
    assert kovexfs("check", image).stdout.decode().rstrip().endswith("clean")


GiB = 1024 * MiB


def test_a_3_gib_image_formats_takes_a_file_lists_and_checks(tmp_path):
    image = tmp_path / "big.img"
    with open(image, "wb") as f:
        f.truncate(3 * GiB)   # sparse: only what kovexfs writes takes space
    kovexfs("format", image)
    payload = bytes(range(256)) * 40
    (tmp_path / "payload").write_bytes(payload)
    kovexfs("put", image, "/", "payload", tmp_path / "payload")
    assert "file payload" in " ".join(kovexfs("ls", image).stdout.decode().split())
    assert kovexfs("check", image).stdout.decode().rstrip().endswith("clean")
    reader = kv.Reader(image)
    sectors = 3 * GiB // 512
    assert (reader.total_sectors, reader.cluster_sectors) == (sectors - 1, 4)
    assert reader.fat_sectors == (sectors - 1) // 4 * 4 // 512
    assert reader.read("/", "payload") == payload
    reader.close()


def wide_root(path, files):
    """A hand-laid volume whose root holds `files` one-cluster files (512-byte clusters), written sparsely.
    Answers the root's cluster count and the volume's."""
    entries_per_cluster = kv.SECTOR // 32
    root_clusters = (files + 2) // entries_per_cluster + 1
    clusters = 2 + root_clusters + files
    fat_sectors = (clusters * 4 + kv.SECTOR - 1) // kv.SECTOR
    data_start = 2 + 1 + fat_sectors
    total = data_start + clusters
    fat = bytearray(fat_sectors * kv.SECTOR)
    struct.pack_into("<II", fat, 0, kv.FAT_END, kv.FAT_END)
    root = [1] + list(range(2, 1 + root_clusters))
    for here, after in zip(root, root[1:]):
        struct.pack_into("<I", fat, 4 * here, after)
    struct.pack_into("<I", fat, 4 * root[-1], kv.FAT_END)
    first_file = 1 + root_clusters
    directory = bytearray(kv.entry(".", 1, directory=True) + kv.entry("..", 1, directory=True))
    for i in range(files):
        struct.pack_into("<I", fat, 4 * (first_file + i), kv.FAT_END)
        directory += kv.entry(f"F{i:07d}", first_file + i, size=1)
    with open(path, "wb") as f:
        f.truncate(total * kv.SECTOR)
        f.seek(2 * kv.SECTOR)
        f.write(kv.boot_record(total - 1, fat_sectors, 1, 1))
        f.write(fat)
        for i, cluster in enumerate(root):   # the root's clusters follow each other on the disk
            f.seek((data_start + cluster) * kv.SECTOR)
            f.write(directory[i * kv.SECTOR:(i + 1) * kv.SECTOR])
    return root_clusters, clusters


def test_a_root_of_262144_entries_lists_and_checks_in_linear_time(tmp_path):
    # Listing and checking once walked their lists from the head for every entry: 175 s for ls and 362 s
    # for check at this size. The timeout is only a guard against that; linear work takes about a second.
    files = 262144
    image = tmp_path / "wide.img"
    root_clusters, clusters = wide_root(image, files)
    listing = subprocess.run([str(KOVEXFS), "ls", str(image)], capture_output=True, timeout=120)
    assert listing.returncode == 0, listing.stderr.decode()
    rows = listing.stdout.decode().splitlines()
    assert len(rows) == files + 2 and rows[-1].split()[:3] == ["file", f"F{files - 1:07d}", "1"]
    check = subprocess.run([str(KOVEXFS), "check", str(image)], capture_output=True, timeout=120)
    assert check.returncode == 0, check.stdout.decode()[-500:]
    assert check.stdout.decode().rstrip().endswith(
        f"1 directories, {files} files, {root_clusters + files} of {clusters} clusters in use: clean")


def test_check_stops_with_one_line_on_a_boot_record_that_does_not_fit_the_image(tmp_path):
    # An enlarged FAT field once made check walk for more than ten minutes; the timeout only guards that.
    image = formatted(tmp_path, 128 * MiB)
    sectors = 128 * MiB // 512
    fat_sectors = (sectors - 1) // 4 * 4 // 512
    pristine = image.read_bytes()
    cases = [
        (36, fat_sectors * 64, f"the boot record's FAT is larger than its volume needs; its FAT sectors {fat_sectors * 64}"),
        (32, sectors + 100, f"the boot record's volume runs past the end of the device; its total sectors {sectors + 100}"),
    ]
    for offset, value, message in cases:
        data = bytearray(pristine)
        struct.pack_into("<I", data, 2 * 512 + offset, value)
        image.write_bytes(bytes(data))
        result = subprocess.run([str(KOVEXFS), "check", str(image)], capture_output=True, timeout=60)
        lines = result.stdout.decode().splitlines()
        assert result.returncode == 1, lines
        assert len(lines) == 2 and lines[0].startswith(f"damage: {message}"), lines
        assert lines[1].endswith("damaged")
        assert image.read_bytes() == bytes(data)


def test_format_takes_the_sectors_per_cluster_and_refuses_other_counts(tmp_path):
    image = tmp_path / "disk.img"
    with open(image, "wb") as f:
        f.truncate(32 * MiB)
    kovexfs("format", image, "128")
    reader = kv.Reader(image)
    assert reader.cluster_sectors == 128
    reader.close()
    # A directory is one cluster: 64 KiB clusters hold 2,048 entries, 2 KiB ones (the default) 64.
    kovexfs("mkdir", image, "/", "many")
    (tmp_path / "f").write_bytes(b"x")
    for k in range(100):
        kovexfs("put", image, "/many", f"F{k:03d}", tmp_path / "f")
    names = [line.split()[1] for line in kovexfs("ls", image, "/many").stdout.decode().splitlines()]
    assert sorted(n for n in names if n.startswith("F")) == [f"F{k:03d}" for k in range(100)]
    assert kovexfs("check", image).stdout.decode().rstrip().endswith("clean")
    before = image.read_bytes()
    for count in ("0", "3", "256", "x"):
        refused = kovexfs("format", image, count, check=False)
        assert refused.returncode != 0 and refused.stderr.decode().count("\n") == 1, count
    assert image.read_bytes() == before
