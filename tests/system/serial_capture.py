# tests/system/serial_capture.py
# A serial line read as it comes (COM2, the terminal's line, on QEMU and on Bochs): a reader thread keeps every
# byte the guest sends, and a wait wakes as soon as what it looks for has arrived.
import re
import threading
import time

from timeouts import scaled


class SerialCapture:
    def __init__(self, name):
        self.name = name   # the line's name in failure messages
        self._bytes = bytearray()
        self._cond = threading.Condition()

    def follow(self, read, read_interval=0):
        """Starts the reader: read() answers the next bytes, and b"" or OSError once the line is closed;
        read_interval is how long it sleeps after each read (a slow peer when > 0)."""
        threading.Thread(target=self._reader, args=(read, read_interval), daemon=True).start()

    def _reader(self, read, read_interval):
        while True:
            try:
                chunk = read()
            except OSError:
                chunk = b""
            with self._cond:
                if not chunk:
                    self._cond.notify_all()
                    return
                self._bytes += chunk
                self._cond.notify_all()
            if read_interval:
                time.sleep(read_interval)

    @property
    def text(self):
        """Everything received so far (bytes as latin-1)."""
        with self._cond:
            return bytes(self._bytes).decode("latin-1")

    def wait_for(self, pattern, timeout, start=0, alive=lambda: True):
        """The first match of pattern (a str is a literal, a compiled regex is searched) at or after offset
        start. Fails when timeout seconds (scaled) pass first, or when alive() answers False (alive may raise
        an error of its own that says why the sender is gone)."""
        regex = re.compile(re.escape(pattern)) if isinstance(pattern, str) else pattern
        deadline = time.monotonic() + scaled(timeout)
        with self._cond:
            while True:
                match = regex.search(bytes(self._bytes).decode("latin-1"), start)
                if match:
                    return match
                left = deadline - time.monotonic()
                if not alive() or left <= 0:
                    tail = bytes(self._bytes[-3000:]).decode("latin-1")
                    raise AssertionError(f"{self.name} did not show {regex.pattern!r} within {timeout} s; "
                                         f"its tail:\n{tail}")
                self._cond.wait(min(left, 0.2))
