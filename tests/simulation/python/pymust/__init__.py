# Stand-in for the pymust package in the tests: `simus` in its 2-D form, with pymust's check of the
# sampling rate, returning deterministic RF and recording what it was called with.
#
# RF of a call: (samples, Nelements) with samples = round(fs * 10 us) and
#   rf[n, j] = (n / fs in us) * (j + 1) * (number of scatterers) * (sum of the transmit apodization).

import builtins
import os
import threading
import time

import numpy as np
import velquari

from . import utils

calls = []

# How the stand-in misbehaves, like broken simulators met in use:
#   "normal"           the RF below;
#   "nan_after_first"  NaN from the second call on (after the script's calibration call);
#   "tall"             300000 rows, far more than any frame needs;
#   "busy"             a Python loop that never ends;
#   "sleep"            a sleep of `sleep_seconds` (a call blocked outside Python instructions);
#   "blocked"          a wait until the caller sets `release` (blocked outside Python instructions
#                      for as long as a test needs, whatever the machine's load);
#   "import_sleep"     the import itself sleeps `sleep_seconds`, then simus is normal;
#   "import_busy"      the import itself loops in Python for `sleep_seconds`, then simus is normal;
#   "import_blocked"   the import itself waits until builtins.pymust_import_release (a
#                      threading.Event the caller made) is set, then simus is normal;
#   one of `malformed` an answer of that wrong form, from call `malformed_from` on (0: every call).
# A process started by a test (the host tool) takes them from PYMUST_STAND_IN and
# PYMUST_STAND_IN_SLEEP. An import that slept or looped counts itself, ended or interrupted, in
# builtins.pymust_imports_ended, and creates the file PYMUST_STAND_IN_IMPORT_ENDED names, if any.
behaviour = os.environ.get("PYMUST_STAND_IN", "normal")
sleep_seconds = float(os.environ.get("PYMUST_STAND_IN_SLEEP", "3"))
malformed_from = 0
release = threading.Event()

malformed = {
    "transposed": lambda rf: rf.T,
    "half_columns": lambda rf: rf[:, :rf.shape[1] // 2],
    "no_rows": lambda rf: rf[:0],
    "complex": lambda rf: rf.astype(complex),
    "object": lambda rf: rf.astype(object),
    "text": lambda rf: rf.astype(str),
    "one_d": lambda rf: rf[:, 0],
    "three_d": lambda rf: rf[np.newaxis],
    "list": lambda rf: rf.tolist(),
    # A billion billion rows of ones: a view that costs no memory, and more than any copy could hold.
    "huge_view": lambda rf: np.broadcast_to(np.ones(rf.shape[1]), (10 ** 12, rf.shape[1])),
}

if behaviour in ("import_sleep", "import_busy", "import_blocked"):
    try:
        if behaviour == "import_sleep":
            time.sleep(sleep_seconds)
        elif behaviour == "import_blocked":
            builtins.pymust_import_release.wait()
        else:
            end = time.monotonic() + sleep_seconds
            while time.monotonic() < end:
                pass
    finally:
        builtins.pymust_imports_ended = getattr(builtins, "pymust_imports_ended", 0) + 1
        if os.environ.get("PYMUST_STAND_IN_IMPORT_ENDED"):
            open(os.environ["PYMUST_STAND_IN_IMPORT_ENDED"], "w").close()
    behaviour = "normal"


def reset():
    global behaviour, malformed_from
    del calls[:]
    behaviour = "normal"
    malformed_from = 0
    release.clear()


def simus(x, z, RC, delays, param):
    if behaviour == "busy":
        while True:
            pass
    if behaviour == "sleep":
        time.sleep(sleep_seconds)
    if behaviour == "blocked":
        release.wait()
    assert isinstance(param, utils.Param), "PARAM must be a structure."
    assert x.shape == z.shape and x.shape == RC.shape, "X, Z, and RC must be of same size."
    assert param.fs >= 4 * param.fc, "the sampling frequency must be at least 4 times the centre frequency"
    apodization = np.asarray(getattr(param, "TXapodization", np.ones(param.Nelements)), dtype=float)
    calls.append({
        "x": np.array(x, dtype=float), "z": np.array(z, dtype=float), "RC": np.array(RC, dtype=float),
        "delays": np.array(delays, dtype=float).ravel(), "TXapodization": apodization.copy(),
        "fs": float(param.fs), "fc": float(param.fc), "c": float(param.c), "pitch": float(param.pitch),
        "width": float(param.width), "Nelements": float(param.Nelements), "radius": float(param.radius),
        "TXnow": float(param.TXnow),
    })
    samples = int(round(param.fs * 1e-5))
    times = np.arange(samples) / param.fs * 1e6
    columns = np.arange(param.Nelements) + 1.0
    rf = np.outer(times, columns) * len(np.atleast_1d(x)) * apodization.sum()
    if behaviour == "nan_after_first" and len(calls) > 1:
        rf[:] = np.nan
    if behaviour == "tall":
        rf = np.zeros((300000, param.Nelements))
        rf[100, :] = 1.0
        rf[1000, :] = 0.5
    if behaviour in malformed and len(calls) > malformed_from:
        rf = malformed[behaviour](rf)
    return rf, None


def recorded(key, call):
    """A recorded argument as a one-image set of float64 values (1 x 1 x n)."""
    values = np.atleast_1d(np.asarray(calls[call][key], dtype=np.float64)).reshape(1, 1, -1)
    return velquari.SharedImageSet([velquari.SharedImage(values)])


def call_count():
    return velquari.SharedImageSet([velquari.SharedImage(np.array([[float(len(calls))]]))])
