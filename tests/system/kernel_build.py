# tests/system/kernel_build.py
# Where the build is (build/, or KOVEX_BUILD_DIR, read when this module is first imported) and the image the
# tests boot: this process's own copy of build/kovex.iso and build/kovex.elf, taken once.
import atexit
import os
import shutil
import tempfile
import time
from pathlib import Path

from timeouts import scaled

REPO_ROOT = Path(__file__).resolve().parents[2]
BUILD_DIR = Path(os.environ.get("KOVEX_BUILD_DIR", REPO_ROOT / "build"))
KERNEL_ISO = BUILD_DIR / "kovex.iso"
KERNEL_ELF = BUILD_DIR / "kovex.elf"


_IMAGE = None


def kernel_image(timeout=120):
    """(iso, elf): this process's copy of build/kovex.iso and build/kovex.elf, taken once both exist and have
    settled (the ISO is packed after the ELF is linked), so a rebuild during a run cannot hand a test half an
    image or an ELF that does not match the booted one."""
    global _IMAGE
    if _IMAGE is not None:
        return _IMAGE
    deadline = time.monotonic() + scaled(timeout)
    while True:
        try:
            before = (KERNEL_ISO.stat(), KERNEL_ELF.stat())
            settled = time.time() - max(st.st_mtime for st in before) > 1.0
            if before[0].st_mtime_ns >= before[1].st_mtime_ns and settled:
                copy_dir = Path(tempfile.mkdtemp(prefix="kovex-image-"))
                atexit.register(shutil.rmtree, copy_dir, True)
                iso, elf = copy_dir / "kovex.iso", copy_dir / "kovex.elf"
                shutil.copyfile(KERNEL_ISO, iso)
                shutil.copyfile(KERNEL_ELF, elf)
                after = (KERNEL_ISO.stat(), KERNEL_ELF.stat())
                if [(s.st_mtime_ns, s.st_size) for s in before] == [(s.st_mtime_ns, s.st_size) for s in after]:
                    _IMAGE = (iso, elf)
                    return _IMAGE
        except FileNotFoundError:
            pass
        if time.monotonic() > deadline:
            raise FileNotFoundError(f"no settled {KERNEL_ISO} and {KERNEL_ELF}: build first")
        time.sleep(0.5)
