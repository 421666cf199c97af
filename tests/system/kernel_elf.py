# tests/system/kernel_elf.py
# The kernel's ELF file read in pure Python: its symbols, its load segments and its entry point. A test takes
# addresses from here (the linker's word), never from the kernel's own output.
import struct
from pathlib import Path

from kernel_build import kernel_image

KERNEL_OFFSET = 0xC0000000           # kernel virtual = physical + KERNEL_OFFSET


_ELF_CACHE = {}


def _elf_bytes(path):
    path = Path(path) if path is not None else kernel_image()[1]
    stat = path.stat()
    key = (str(path), stat.st_mtime_ns, stat.st_size)
    data = _ELF_CACHE.get(key)
    if data is None:
        data = path.read_bytes()
        if data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 1:
            raise ValueError(f"{path} is not a little-endian ELF32 file")
        _ELF_CACHE.clear()
        _ELF_CACHE[key] = data
    return data


def _elf_sections(data):
    (e_shoff,) = struct.unpack_from("<I", data, 0x20)
    e_shentsize, e_shnum = struct.unpack_from("<HH", data, 0x2E)
    sections = []
    for i in range(e_shnum):
        sections.append(struct.unpack_from("<10I", data, e_shoff + i * e_shentsize))
    return sections   # (name, type, flags, addr, offset, size, link, info, addralign, entsize)


def elf_symbols(path=None):
    """Every named symbol of the ELF's symbol table: name -> (value, size, type)."""
    data = _elf_bytes(path)
    sections = _elf_sections(data)
    symbols = {}
    for sh in sections:
        if sh[1] != 2:   # SHT_SYMTAB
            continue
        strtab = sections[sh[6]]
        str_off = strtab[4]
        for off in range(sh[4], sh[4] + sh[5], 16):
            st_name, st_value, st_size, st_info, _other, st_shndx = struct.unpack_from("<IIIBBH", data, off)
            if st_name == 0:
                continue
            end = data.index(b"\0", str_off + st_name)
            name = data[str_off + st_name:end].decode("latin-1")
            symbols[name] = (st_value, st_size, st_info & 0xF)
    return symbols


def elf_load_segments(path=None):
    """The PT_LOAD program headers as dicts: vaddr, paddr, filesz, memsz, flags (R=4 W=2 X=1), data (file bytes)."""
    data = _elf_bytes(path)
    e_phoff, = struct.unpack_from("<I", data, 0x1C)
    e_phentsize, e_phnum = struct.unpack_from("<HH", data, 0x2A)
    segments = []
    for i in range(e_phnum):
        p_type, p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_flags, p_align = struct.unpack_from(
            "<8I", data, e_phoff + i * e_phentsize)
        if p_type != 1:
            continue
        segments.append(dict(vaddr=p_vaddr, paddr=p_paddr, filesz=p_filesz, memsz=p_memsz, flags=p_flags,
                             align=p_align, data=data[p_offset:p_offset + p_filesz]))
    return segments


def elf_entry(path=None):
    return struct.unpack_from("<I", _elf_bytes(path), 0x18)[0]
