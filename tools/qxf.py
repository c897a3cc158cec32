"""Read and write the host's image files (.qxf) with numpy; the layout is in sdk/Lib/ImageFileFormat.md.

    header, images = qxf.read("in.qxf")   # arrays of shape (slices, height, width, channels)
    qxf.write("out.qxf", [2 * a for a in images], header)   # keeps the set's fields and components
"""
import copy
import os
import stat
import struct
import tempfile
import xml.etree.ElementTree as ET

import numpy as np

DTYPES = {5120: "i1", 5121: "u1", 5122: "<i2", 5123: "<u2", 5124: "<i4", 5125: "<u4",
          5126: "<f4", 5130: "<f8", 5131: "<f2"}
CODES = {np.dtype(t): code for code, t in DTYPES.items()}
ALIGN = 64


def _align(n):
    return -(-n // ALIGN) * ALIGN


def _params(block):
    return {p.get("name"): p.text or "" for p in block.findall("param")}


def read(path):
    """Returns (header, images): the XML header as an ElementTree element and one array per image.
    The arrays are mapped from the file copy-on-write (numpy.memmap): a file larger than memory reads
    as its images are used, and changing an array leaves the file as it is."""
    with open(path, "rb") as f:
        prefix = f.read(8)
        if prefix[:4] == b"QXF~":
            raise ValueError(f"{path}: an unfinished recording (it ended before its header was written): "
                             "it cannot be read")
        if len(prefix) < 8 or prefix[:4] != b"QXF1":
            raise ValueError(f"{path}: not a QXF file")
        (length,) = struct.unpack_from("<I", prefix, 4)
        xml = f.read(length)
    if len(xml) < length:
        raise ValueError(f"{path}: the header's {length} bytes go past the end of the file")
    header = ET.fromstring(xml)
    start = _align(8 + length)
    images = []
    for block in header.findall("property[@name='image']"):
        p = _params(block)
        shape = tuple(int(p.get(k, "1")) for k in ("slices", "height", "width", "channels"))
        dtype = np.dtype(DTYPES[int(p["pixelType"])])
        count = int(np.prod(shape))
        array = np.memmap(path, dtype, "c", start + int(p["offset"]), (count,)) if count else np.zeros(0, dtype)
        images.append(array.reshape(shape))
    return header, images


def write(path, images, header=None, kind=0, modality=0):
    """Writes arrays of shape (slices, height, width, channels), (slices, height, width) or (height, width).
    A header from read() keeps its set fields, properties and components, and each image's spacing, shift,
    scale, modality, timestamp and components by position, and its masked value where the pixel type stays;
    without one the set gets `kind` and `modality`."""
    if header is None:
        header = ET.Element("properties", name="QXF")
        for key, value in (("version", 1), ("kind", kind), ("modality", modality)):
            ET.SubElement(header, "param", name=key).text = str(value)
    header = copy.deepcopy(header)
    old = header.findall("property[@name='image']")
    for block in old:
        header.remove(block)
    blobs, offset = [], 0
    for i, image in enumerate(images):
        a = np.asarray(image)
        if a.ndim not in (2, 3, 4):
            raise ValueError(f"image {i}: {a.ndim} dimensions, expected 2, 3 or 4")
        a = a[None, :, :, None] if a.ndim == 2 else a[..., None] if a.ndim == 3 else a
        a = np.ascontiguousarray(a, a.dtype.newbyteorder("<"))
        keep = old[i] if i < len(old) else ET.Element("property")
        block = ET.SubElement(header, "property", name="image")
        for key, value in (("pixelType", CODES[a.dtype]), ("channels", a.shape[3]), ("width", a.shape[2]),
                           ("height", a.shape[1]), ("slices", a.shape[0]),
                           ("spacing", _params(keep).get("spacing", "1 1 1")),
                           ("shift", _params(keep).get("shift", "0")), ("scale", _params(keep).get("scale", "1")),
                           ("modality", _params(keep).get("modality", "0")),
                           ("timestamp", _params(keep).get("timestamp", "0")), ("offset", offset),
                           ("length", a.nbytes)):
            ET.SubElement(block, "param", name=key).text = str(value)
        # The masked value of an intensity mask holds for the samples of the pixel type it was written for.
        kept = _params(keep)
        if "maskedValue" in kept and kept.get("pixelType") == str(CODES[a.dtype]):
            ET.SubElement(block, "param", name="maskedValue").text = kept["maskedValue"]
        block.extend(keep.findall("property[@name='components']"))
        blobs.append((offset, a))
        offset = _align(offset + a.nbytes)
    xml = ET.tostring(header, encoding="utf-8")
    start = _align(8 + len(xml))

    def write_into(f):
        f.write(b"QXF1" + struct.pack("<I", len(xml)) + xml)
        for at, a in blobs:
            f.seek(start + at)
            f.write(a.tobytes())

    _replace(path, write_into)


def _replace(path, write_into):
    """Writes a new file beside the one `path` leads to and renames it over that one once complete:
    arrays that read() mapped from the old file stay valid (writing it back in place is safe), and a
    failed write leaves the old file as it was. A device or FIFO is written straight through."""
    target = os.path.realpath(path)
    if os.path.exists(target) and not os.path.isfile(target):
        with open(target, "wb") as f:
            write_into(f)
        return
    folder, name = os.path.split(target)
    # A short name of its own: the target's full name plus a suffix may be too long for the folder.
    fd, temporary = tempfile.mkstemp(prefix=name[:32] + ".", suffix=".partial", dir=folder)
    try:
        with os.fdopen(fd, "wb") as f:
            write_into(f)
            f.flush()
            os.fsync(f.fileno())
        try:
            mode = stat.S_IMODE(os.stat(target).st_mode)
        except FileNotFoundError:
            mask = os.umask(0)
            os.umask(mask)
            mode = 0o666 & ~mask
        os.chmod(temporary, mode)
        os.replace(temporary, target)
    except BaseException:
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass
        raise
