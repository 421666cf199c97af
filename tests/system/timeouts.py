# tests/system/timeouts.py
# Every wait in the system tests has a timeout in seconds, stretched by KOVEX_TIMEOUT_SCALE (a factor, 1 unless
# set) on a slow or crowded host: KOVEX_TIMEOUT_SCALE=3 makes every wait three times as long.
import os

# Every timeout is multiplied by this, for slow or crowded hosts.
TIMEOUT_SCALE = float(os.environ.get("KOVEX_TIMEOUT_SCALE", "1"))


def scaled(timeout):
    return timeout * TIMEOUT_SCALE
