"""Reads the data a template describes through a window over a file-like
object, so that no file is ever read whole."""


class OutOfData(Exception):
    """A read beyond the end of the data; the interpreter names the field."""

    def __init__(self, offset, count, size):
        super().__init__(offset, count, size)
        self.offset = offset
        self.count = count
        self.size = size


class Reader:
    WINDOW = 1 << 16

    def __init__(self, data):
        self.data = data
        self.start = data.tell()
        data.seek(0, 2)
        self.size = data.tell()  # the end, in bytes from the data's start
        data.seek(self.start)
        self.buf = b""
        self.bstart = 0
        self.blen = 0

    def fill(self, offset, count):
        """Makes [offset, offset + count) part of the window."""
        if offset < 0 or offset + count > self.size:
            raise OutOfData(offset, count, self.size)
        length = max(count, self.WINDOW)
        self.data.seek(offset)
        buf = self.data.read(min(length, self.size - offset))
        if len(buf) < count:
            raise OutOfData(offset, count, offset + len(buf))
        self.buf = buf
        self.bstart = offset
        self.blen = len(buf)

    def bytes(self, offset, count):
        i = offset - self.bstart
        if i < 0 or i + count > self.blen:
            if count > self.WINDOW:
                if offset < 0 or offset + count > self.size:
                    raise OutOfData(offset, count, self.size)
                self.data.seek(offset)
                buf = self.data.read(count)
                if len(buf) < count:
                    raise OutOfData(offset, count, offset + len(buf))
                return buf
            self.fill(offset, count)
            i = 0
        return self.buf[i:i + count]

    def unpack(self, unpacker, offset, width):
        i = offset - self.bstart
        if i < 0 or i + width > self.blen:
            self.fill(offset, width)
            i = 0
        return unpacker.unpack_from(self.buf, i)[0]

    def unpack_run(self, unpacker, offset, width, count):
        """count values of one type, one after the other."""
        done = 0
        per_window = max(1, self.WINDOW // width)
        while done < count:
            n = min(per_window, count - done)
            at = offset + done * width
            i = at - self.bstart
            if i < 0 or i + n * width > self.blen:
                self.fill(at, n * width)
                i = 0
            buf = self.buf
            for (v,) in unpacker.iter_unpack(buf[i:i + n * width]):
                yield v
            done += n

    def bits(self, position, count):
        """count bits from a bit position, the first bit the most significant
        bit of its byte, as an unsigned integer."""
        first = position >> 3
        last = (position + count + 7) >> 3
        raw = int.from_bytes(self.bytes(first, last - first), "big")
        spare = (last << 3) - position - count
        return (raw >> spare) & ((1 << count) - 1)

    def find_zero(self, offset):
        """The offset of the next zero byte from offset, or the size when
        there is none."""
        while offset < self.size:
            i = offset - self.bstart
            if i < 0 or i >= self.blen:
                self.fill(offset, 1)
                i = 0
            at = self.buf.find(b"\0", i)
            if at >= 0:
                return self.bstart + at
            offset = self.bstart + self.blen
        return self.size
