"""Pictures of an X display, read straight from the server (XGetImage on the
root window through libX11), so windows drawn with GL are caught as the
screen shows them; and the few measures the matrix takes of them. No
imaging library: a frame is its raw 32-bit pixels (B, G, R, pad per pixel,
the ZPixmap layout of a 24-bit TrueColor Xvfb screen)."""

import ctypes
import struct
import zlib

_x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
_x11.XOpenDisplay.restype = ctypes.c_void_p
_x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x11.XDefaultRootWindow.restype = ctypes.c_ulong
_x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_x11.XGetImage.restype = ctypes.c_void_p
_x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                           ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
_x11.XFree.argtypes = [ctypes.c_void_p]
_x11.XCloseDisplay.argtypes = [ctypes.c_void_p]


class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int),
                ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


_ALL_PLANES = (1 << 64) - 1
_Z_PIXMAP = 2


_tables = {}


def _above(threshold):
    """A translation table: 1 for a byte above threshold, else 0."""
    if threshold not in _tables:
        _tables[threshold] = bytes(1 if v > threshold else 0 for v in range(256))
    return _tables[threshold]


class Frame:
    """One picture: width x height pixels of 4 bytes (B, G, R, pad)."""

    def __init__(self, width, height, data, time=0.0):
        self.width = width
        self.height = height
        self.data = data
        self.time = time

    def row(self, y):
        return self.data[y * self.width * 4:(y + 1) * self.width * 4]

    def crop(self, x, y, width, height):
        out = bytearray()
        for row in range(y, y + height):
            start = (row * self.width + x) * 4
            out += self.data[start:start + width * 4]
        return Frame(width, height, bytes(out), self.time)

    def band(self, top, bottom):
        """Rows top..bottom-1, whole width."""
        return Frame(self.width, bottom - top,
                     self.data[top * self.width * 4:bottom * self.width * 4], self.time)

    def peak(self):
        """The brightest channel value anywhere: how bright the brightest
        thing shown (text or background) is."""
        if not self.data:
            return 0
        return max(max(self.data[0::4]), max(self.data[1::4]), max(self.data[2::4]))

    def bright_pixels(self, threshold):
        """About how many pixels have a channel above threshold (the most
        of any one channel)."""
        table = _above(threshold)
        return max(self.data[c::4].translate(table).count(1) for c in range(3))

    def dark_pixels(self, threshold):
        """About how many pixels have every channel below threshold (the
        fewest of any one channel)."""
        key = ("below", threshold)
        if key not in _tables:
            _tables[key] = bytes(1 if v < threshold else 0 for v in range(256))
        table = _tables[key]
        return min(self.data[c::4].translate(table).count(1) for c in range(3))

    def pixel(self, x, y):
        b, g, r = self.data[(y * self.width + x) * 4:(y * self.width + x) * 4 + 3]
        return (r, g, b)

    def colour_counts(self, colours):
        """How many pixels have each of the given (r, g, b) colours exactly."""
        counts = {}
        for colour in colours:
            pattern = bytes((colour[2], colour[1], colour[0]))
            # A pixel is 4-byte aligned; count aligned hits only.
            n = 0
            start = self.data.find(pattern)
            while start >= 0:
                if start % 4 == 0:
                    n += 1
                    start = self.data.find(pattern, start + 4)
                else:
                    start = self.data.find(pattern, start + 1)
            counts[colour] = n
        return counts

    def row_hashes(self):
        # A frame is compared with several others: its rows are hashed once.
        if getattr(self, "_hashes", None) is None:
            self._hashes = [zlib.crc32(self.row(y)) for y in range(self.height)]
        return self._hashes

    def most_common(self, samples=4000):
        """The most common colour among evenly spread pixels."""
        step = max(1, (self.width * self.height) // samples)
        counts = {}
        for i in range(0, self.width * self.height, step):
            key = self.data[i * 4:i * 4 + 3]
            counts[key] = counts.get(key, 0) + 1
        b, g, r = max(counts, key=counts.get)
        return (r, g, b)

    def png(self, path, scale=1):
        """Write the frame as an RGB PNG, optionally shrunk by an integer
        factor (nearest pixel)."""
        width = self.width // scale
        height = self.height // scale
        raw = bytearray()
        for y in range(0, height * scale, scale):
            row = self.row(y)
            raw.append(0)
            pixels = bytearray(width * 3)
            pixels[0::3] = row[2::4 * scale][:width]
            pixels[1::3] = row[1::4 * scale][:width]
            pixels[2::3] = row[0::4 * scale][:width]
            raw += pixels

        def chunk(kind, body):
            return (struct.pack(">I", len(body)) + kind + body
                    + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n")
            f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
            f.write(chunk(b"IDAT", zlib.compress(bytes(raw), 9)))
            f.write(chunk(b"IEND", b""))


def changed_rows(a, b):
    """Indices of pixel rows that differ between two frames of one size."""
    return [y for y, (p, q) in enumerate(zip(a.row_hashes(), b.row_hashes())) if p != q]


def changed_span(a, b, y):
    """The leftmost and rightmost differing pixel columns of row y."""
    ra, rb = a.row(y), b.row(y)
    if ra == rb:
        return None
    n = len(ra)
    lo, hi = 0, n
    while hi - lo > 4:  # the longest common prefix, by halves
        mid = (lo + hi) // 2
        if ra[:mid] == rb[:mid]:
            lo = mid
        else:
            hi = mid
    left = lo // 4
    lo, hi = 0, n
    while hi - lo > 4:
        mid = (lo + hi) // 2
        if ra[n - mid:] == rb[n - mid:]:
            lo = mid
        else:
            hi = mid
    right = (n - lo) // 4
    return left, right


class Display:
    def __init__(self, name):
        self._display = _x11.XOpenDisplay(name.encode())
        if not self._display:
            raise RuntimeError("cannot open display " + name)
        self._root = _x11.XDefaultRootWindow(self._display)

    def grab(self, x, y, width, height, time=0.0):
        image = _x11.XGetImage(self._display, self._root, x, y, width, height, _ALL_PLANES,
                               _Z_PIXMAP)
        if not image:
            raise RuntimeError("XGetImage failed")
        try:
            info = _XImage.from_address(image)
            if info.bits_per_pixel != 32:
                raise RuntimeError("expected a 32-bit screen")
            stride = info.bytes_per_line
            raw = ctypes.string_at(info.data, stride * height)
            if stride != width * 4:
                raw = b"".join(raw[r * stride:r * stride + width * 4] for r in range(height))
            return Frame(width, height, raw, time)
        finally:
            _x11.XFree(ctypes.c_void_p(info.data))
            _x11.XFree(ctypes.c_void_p(image))

    def close(self):
        _x11.XCloseDisplay(self._display)
