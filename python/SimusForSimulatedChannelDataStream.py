# Echoes of one frame acquisition from SIMUS (the simulator of the Python package pymust), for the
# simulated channel-data stream. The stream runs this file once in the host's interpreter, after
# "velquari", "pymust" and "numpy" imported, and then evaluates
#
#   simulate(delays_image, receive_aperture_indices, scatterers, scatterer_offsets,
#            speed_of_sound, sampling_frequency, pulse_length, pulse_frequency,
#            number_elements, pitch, radius)
#
# with the values of the acquisition model: speed of sound in mm/s, frequencies in Hz, the pulse
# length in cycles, the pitch in mm (along the arc for a convex array), the radius of curvature in m
# (numpy's infinity for a linear array), positions in mm in the probe frame (x along the array, y
# depth; a convex array has its apex at the origin). pymust works in SI units and in its own frame,
# which this file converts to:
#   - lengths in m, the speed of sound in m/s;
#   - a convex array's pitch is the chord between neighbouring elements, and the origin of pymust's
#     frame lies on the chord through the outermost elements, not at the apex: depths are shifted by
#     the apex's height above that chord;
#   - an element whose transmit delay is -1 does not fire (transmit apodization 0).
#
# It returns one image set of one float image: the receiving elements of the event on x, fast-time
# samples from time 0 at the sampling frequency on y, the events on z.
#
# Sampling: pymust needs at least 4 samples per period of the pulse frequency. Below that rate the
# echoes are simulated at the smallest integer multiple of the sampling frequency that reaches it and
# every k-th sample is kept: the samples a converter at the requested rate would take (aliased as
# such a converter aliases them).
#
# Length: the stream sets `simus_frame_samples` (in this module's names) to the number of samples of
# its frame before every call; only those are kept of each event's RF as soon as it is simulated, so
# that a simulator returning far more rows does not pile them up over the events.
#
# Answers: every answer of pymust.simus must be RF of real numbers with a row per sample and a
# column per element (at least one row). Anything else (transposed, too few columns, no rows,
# complex or non-numeric values, another number of dimensions, not an array) raises
# SimusAnswerRefused, which the stream reports before it falls back to its simple echoes. The rows
# are cropped before anything touches the whole array: a view of a billion rows (which costs no
# memory) is never copied or scanned whole.
#
# Amplitude: the stream multiplies the echoes by its "echoAmplitude". Its simple echo model adds, per
# scatterer and transmitting element, one pulse of peak echoAmplitude to every receiving channel. The
# SIMUS echoes are scaled the same way: by one over the peak of the echo that the first scatterer
# (reflection coefficient 1) sends back to the element nearest to it when that element alone fires.
# One such contribution therefore has peak echoAmplitude in both models; how contributions add up
# (focusing, directivity, spreading) is what SIMUS brings beyond the simple model.

import math

import numpy as np
import pymust
import velquari


def _probe(number_elements, pitch_mm, radius_m, speed_of_sound_m, sampling_frequency, pulse_frequency,
           pulse_length):
    """pymust's parameters of the probe and the pulse, and the depth shift (m) from the probe frame."""
    param = pymust.utils.Param()
    param.fc = float(pulse_frequency)
    param.c = float(speed_of_sound_m)
    param.fs = float(sampling_frequency)
    param.Nelements = int(number_elements)
    param.TXnow = float(pulse_length)
    pitch = pitch_mm / 1000.0
    depth_shift = 0.0
    if math.isfinite(radius_m):
        # Angle between neighbours from the arc length; pymust spaces elements by the chord.
        angle = pitch / radius_m
        pitch = 2.0 * radius_m * math.sin(angle / 2.0)
        outermost = (number_elements - 1) / 2.0 * angle
        depth_shift = radius_m * (1.0 - math.cos(outermost))
        param.radius = float(radius_m)
    else:
        param.radius = math.inf
    param.pitch = pitch
    # The acquisition model has no kerf: elements as wide as the pitch.
    param.width = pitch
    param.kerf = 0.0
    return param, depth_shift


class SimusAnswerRefused(ValueError):
    """An answer of pymust.simus that is not RF of (samples, elements) real numbers."""


def _rf(answer, number_elements, rows):
    """The RF of one answer of pymust.simus as float (samples, elements), at most its first `rows`
    rows (all of them for None); refuses an answer of another form."""
    rf = answer[0] if isinstance(answer, tuple) and len(answer) > 0 else answer
    if not isinstance(rf, np.ndarray):
        raise SimusAnswerRefused("pymust.simus returned a %s, not a numpy array" % type(rf).__name__)
    if rf.dtype.kind not in "iuf":
        raise SimusAnswerRefused("pymust.simus returned values of type %s, not real numbers" % rf.dtype)
    if rf.ndim == 1 and number_elements == 1:
        rf = rf.reshape(-1, 1)
    if rf.ndim != 2 or rf.shape[0] < 1 or rf.shape[1] != number_elements:
        raise SimusAnswerRefused("pymust.simus returned an array of shape %s; expected (samples, %d) with at least "
                                 "one sample" % (tuple(rf.shape), number_elements))
    if rows is not None:
        rf = rf[:rows]
    return np.asarray(rf, dtype=float)


def _simus(x, z, reflection, delays, apodization, param, rows):
    """pymust.simus in its 2-D form: RF as (samples, elements), at most `rows` rows."""
    param.TXapodization = np.asarray(apodization, dtype=float)
    answer = pymust.simus(np.asarray(x, dtype=float), np.asarray(z, dtype=float),
                          np.asarray(reflection, dtype=float), np.asarray(delays, dtype=float).reshape(1, -1), param)
    return _rf(answer, int(param.Nelements), rows)


def simulate(delays_image, receive_aperture_indices, scatterers, scatterer_offsets, speed_of_sound,
             sampling_frequency, pulse_length, pulse_frequency, number_elements, pitch, radius):
    delays = delays_image[0].numpy().reshape(-1, int(number_elements))
    apertures = receive_aperture_indices[0].numpy().reshape(-1, 2)
    points = scatterers.points
    reflection = scatterers.weights
    if reflection is None:
        reflection = np.ones(len(points))
    offsets = scatterer_offsets.points
    events = delays.shape[0]
    if apertures.shape[0] != events or len(offsets) != events:
        raise ValueError("simulate: %d events of delays, %d receive apertures and %d offsets"
                         % (events, apertures.shape[0], len(offsets)))
    if not (sampling_frequency > 0 and pulse_frequency > 0):
        raise ValueError("simulate: the sampling and pulse frequencies must be positive")

    first, last = int(apertures[0, 0]), int(apertures[0, 1])
    width = last - first + 1
    if width < 1:
        raise ValueError("simulate: the first event has no receiving element")
    if len(points) == 0:
        # No scatterer, no echo.
        return _image_set(np.zeros((events, 1, width), dtype=np.float32))

    # pymust asserts fs >= 4 fc: simulate at an integer multiple of the rate and keep every k-th sample.
    step = max(1, math.ceil(4.0 * pulse_frequency / sampling_frequency - 1e-9))
    param, depth_shift = _probe(int(number_elements), float(pitch), float(radius), speed_of_sound / 1000.0,
                                sampling_frequency * step, pulse_frequency, pulse_length)

    def in_pymust_frame(p):
        return p[:, 0] / 1000.0, p[:, 1] / 1000.0 + depth_shift

    # Calibration: the first scatterer, the element nearest to it firing alone, received on that element.
    x0, z0 = in_pymust_frame(points[:1])
    element_x = (np.arange(number_elements) - (number_elements - 1) / 2.0) * param.pitch
    if math.isfinite(radius):
        angles = (np.arange(number_elements) - (number_elements - 1) / 2.0) * (pitch / 1000.0 / radius)
        element_x = radius * np.sin(angles)
    nearest = int(np.argmin(np.abs(element_x - x0[0])))
    alone = np.zeros(int(number_elements))
    alone[nearest] = 1.0
    needed = _frame_samples()
    # Rows at the simulated rate that the frame keeps (all of them when the stream did not say).
    frame_rows = None if needed is None else needed * step
    # The calibration echo may lie past the frame: its rows reach the echo of the first scatterer
    # from any element (farther than the origin by at most half the array and the arc's height),
    # with room for the pulse and the transducer's response.
    reach = math.hypot(x0[0], z0[0]) + (number_elements - 1) / 2.0 * pitch / 1000.0 + depth_shift
    calibration_rows = int(math.ceil(param.fs * (2.0 * reach / param.c + (pulse_length + 20.0) / pulse_frequency))) + 1
    if frame_rows is not None:
        calibration_rows = max(calibration_rows, frame_rows)
    calibration = _simus(x0, z0, [1.0], np.zeros(int(number_elements)), alone, param, calibration_rows)
    peak = float(np.max(np.abs(calibration[::step, nearest]))) if calibration.size else 0.0
    if not (peak > 0.0 and math.isfinite(peak)):
        raise RuntimeError("SIMUS gave no echo of the first scatterer to scale the echoes by")

    traces = []
    for e in range(events):
        fires = delays[e] != -1.0
        x, z = in_pymust_frame(points + offsets[e])
        rf = _simus(x, z, reflection, np.where(fires, delays[e], 0.0), fires.astype(float), param, frame_rows)
        rf = rf[::step][:needed] / peak
        lo, hi = int(apertures[e, 0]), int(apertures[e, 1])
        columns = rf[:, max(lo, 0):min(hi, int(number_elements) - 1) + 1]
        traces.append(columns[:, :width])

    samples = max(1, max(t.shape[0] for t in traces))
    echoes = np.zeros((events, samples, width), dtype=np.float32)
    for e, t in enumerate(traces):
        echoes[e, :t.shape[0], :t.shape[1]] = t

    return _image_set(echoes)


def _frame_samples():
    """The samples of the stream's frame (None, all of them, when the stream did not say)."""
    samples = globals().get("simus_frame_samples")
    if samples is None:
        return None
    return max(1, int(samples))


def _image_set(echoes):
    """One image set of the echoes (events, samples, channels) as one image."""
    result = velquari.SharedImageSet([velquari.SharedImage(echoes)])
    # One image with the events as slices: a volume for the host, also for a single event.
    result.kind = 2
    return result
