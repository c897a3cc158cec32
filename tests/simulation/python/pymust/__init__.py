# Stand-in for the pymust package in the tests: `simus` in its 2-D form, with pymust's check of the
# sampling rate, returning deterministic RF and recording what it was called with.
#
# RF of a call: (samples, Nelements) with samples = round(fs * 10 us) and
#   rf[n, j] = (n / fs in us) * (j + 1) * (number of scatterers) * (sum of the transmit apodization).

import numpy as np
import velquari

from . import utils

calls = []


def reset():
    del calls[:]


def simus(x, z, RC, delays, param):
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
    return rf, None


def recorded(key, call):
    """A recorded argument as a one-image set of float64 values (1 x 1 x n)."""
    values = np.atleast_1d(np.asarray(calls[call][key], dtype=np.float64)).reshape(1, 1, -1)
    return velquari.SharedImageSet([velquari.SharedImage(values)])


def call_count():
    return velquari.SharedImageSet([velquari.SharedImage(np.array([[float(len(calls))]]))])
