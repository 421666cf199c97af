"""Kovex FAT32 volumes laid byte by byte on the host, from the on-disk layout alone (no kernel code).

Layout of a volume based at sector 1 (the place DISK format uses and detection looks): the boot record in
sector 2; R reserved sectors counted from the boot record, so the FAT starts at sector 2 + R; F FAT sectors of
32-bit little-endian entries; the data area at D = 2 + R + F, cluster n at sectors D + n*C .. D + n*C + C - 1.
Cluster 1 is the root directory, 0xFFFFFFF8 ends a chain, 0xFFFFFFF7 marks a bad cluster.
"""
import struct

SECTOR = 512
BASE = 1
FAT_END = 0xFFFFFFF8
FAT_BAD = 0xFFFFFFF7
ATTR_DIRECTORY = 0x10


def boot_record(total_sectors, fat_sectors, sectors_per_cluster=1, reserved=1, root_cluster=1,
                bytes_per_sector=SECTOR):
    record = bytearray(SECTOR)
    record[3:11] = b"KOVEX V1"
    struct.pack_into("<HBHB", record, 11, bytes_per_sector, sectors_per_cluster, reserved, 1)
    record[21] = 0xF8
    struct.pack_into("<III", record, 28, BASE, total_sectors, fat_sectors)
    struct.pack_into("<I", record, 45, root_cluster)
    record[65] = 0x80
    record[67] = 0x29
    struct.pack_into("<I", record, 68, 0x3E)
    record[83:91] = b"FAT32   "
    struct.pack_into("<I", record, 508, 0x55AA)
    return bytes(record)


def entry(name, cluster, size=0, directory=False, extension=""):
    raw = bytearray(32)
    raw[0:8] = name.ljust(8).encode()
    raw[8:11] = extension.ljust(3).encode()
    raw[11] = ATTR_DIRECTORY if directory else 0
    struct.pack_into("<H", raw, 20, cluster >> 16)
    struct.pack_into("<H", raw, 26, cluster & 0xFFFF)
    struct.pack_into("<I", raw, 28, size)
    return bytes(raw)


class Volume:
    """A volume image: sectors in a bytearray, with helpers for the FAT and the clusters."""

    def __init__(self, sectors, fat_sectors=1, sectors_per_cluster=1, reserved=1):
        self.image = bytearray(sectors * SECTOR)
        self.reserved = reserved
        self.fat_sectors = fat_sectors
        self.cluster_sectors = sectors_per_cluster
        self.image[2 * SECTOR:3 * SECTOR] = boot_record(sectors - BASE, fat_sectors, sectors_per_cluster,
                                                       reserved)
        self.fat_start = 2 + reserved
        self.data_start = self.fat_start + fat_sectors
        self.set_fat(0, FAT_END)
        self.set_fat(1, FAT_END)
        self.write_cluster(1, entry(".", 1, directory=True) + entry("..", 1, directory=True))

    def set_fat(self, cluster, value):
        struct.pack_into("<I", self.image, self.fat_start * SECTOR + 4 * cluster, value)

    def cluster_offset(self, cluster):
        return (self.data_start + cluster * self.cluster_sectors) * SECTOR

    def write_cluster(self, cluster, data):
        size = self.cluster_sectors * SECTOR
        assert len(data) <= size
        offset = self.cluster_offset(cluster)
        self.image[offset:offset + size] = data.ljust(size, b"\0")

    def chain(self, clusters):
        for here, after in zip(clusters, clusters[1:]):
            self.set_fat(here, after)
        self.set_fat(clusters[-1], FAT_END)

    def directory(self, cluster, parent, entries):
        self.write_cluster(cluster, entry(".", cluster, directory=True) + entry("..", parent, directory=True)
                           + b"".join(entries))
        self.set_fat(cluster, FAT_END)

    def file(self, clusters, data):
        size = self.cluster_sectors * SECTOR
        for i, cluster in enumerate(clusters):
            self.write_cluster(cluster, data[i * size:(i + 1) * size])
        self.chain(clusters)

    def bytes(self):
        return bytes(self.image)


def sample_volume(sectors=24):
    """A small clean volume: / holds DOCS (a directory with NOTE.TXT) and DATA (two clusters)."""
    v = Volume(sectors)
    data = bytes(range(256)) * 3
    v.write_cluster(1, entry(".", 1, directory=True) + entry("..", 1, directory=True)
                    + entry("DOCS", 2, directory=True) + entry("DATA", 3, size=len(data)))
    v.directory(2, 1, [entry("NOTE", 5, size=11, extension="TXT")])
    v.file([3, 4], data)
    v.file([5], b"hello kovex")
    return v


class Reader:
    """Reads a volume of this layout from an image file on the host, following only the layout above."""

    def __init__(self, path):
        self.file = open(path, "rb")
        record = self.sector(2)
        self.bytes_per_sector, self.cluster_sectors, self.reserved = struct.unpack_from("<HBH", record, 11)
        self.base, self.total_sectors, self.fat_sectors = struct.unpack_from("<III", record, 28)
        (self.root_cluster,) = struct.unpack_from("<I", record, 45)
        self.fat_start = self.base + 1 + self.reserved
        self.data_start = self.fat_start + self.fat_sectors

    def close(self):
        self.file.close()

    def sector(self, n, count=1):
        self.file.seek(n * SECTOR)
        return self.file.read(count * SECTOR).ljust(count * SECTOR, b"\0")

    def fat(self, cluster):
        offset = 4 * cluster
        sector = self.sector(self.fat_start + offset // SECTOR)
        return struct.unpack_from("<I", sector, offset % SECTOR)[0]

    def chain(self, first):
        clusters, cluster = [], first
        while cluster not in clusters:
            clusters.append(cluster)
            following = self.fat(cluster)
            if following >= FAT_BAD or following == 0:
                break
            cluster = following
        return clusters

    def cluster(self, n):
        return self.sector(self.data_start + n * self.cluster_sectors, self.cluster_sectors)

    def entries(self, first):
        """(name, extension, is_directory, cluster, size) for each entry up to the first zero name byte."""
        found = []
        for cluster in self.chain(first):
            data = self.cluster(cluster)
            for offset in range(0, len(data), 32):
                raw = data[offset:offset + 32]
                if raw[0] == 0:
                    return found
                high, = struct.unpack_from("<H", raw, 20)
                low, size = struct.unpack_from("<HI", raw, 26)
                found.append((raw[0:8].decode("latin-1").rstrip(), raw[8:11].decode("latin-1").rstrip(),
                              raw[11] == ATTR_DIRECTORY, high << 16 | low, size))
        return found

    def directory_cluster(self, path):
        cluster = self.root_cluster
        for part in [p for p in path.split("/") if p]:
            matches = [e for e in self.entries(cluster) if e[2] and e[0] == part[:8]]
            assert matches, f"no directory {part!r} in {path!r}"
            cluster = matches[-1][3]
        return cluster

    def read(self, path, name):
        matches = [e for e in self.entries(self.directory_cluster(path)) if e[0] == name[:8]]
        assert matches, f"no {name!r} in {path!r}"
        _, _, _, first, size = matches[-1]
        return b"".join(self.cluster(c) for c in self.chain(first))[:size]
