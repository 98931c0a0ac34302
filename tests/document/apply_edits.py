#!/usr/bin/env python3
"""Applies a sequence of byte edits to a copy of a file, as a reference for
the binary document's own editing.  The file is never read whole: the edited
content is a list of pieces (ranges of the source and literal bytes), written
out in chunks; runs of zeros are left as holes, so a sparse source gives a
sparse copy.

    apply_edits.py SOURCE TARGET 'ins 0 4142; del 10 3; ...'

Edits (positions and lengths decimal, bytes as hex digits):
    ins POS HEX          insert the bytes at POS
    ovr POS HEX          overwrite the bytes from POS on
    del POS LEN          delete LEN bytes at POS (cut does the same)
    cut POS LEN
    pst POS LEN HEX      paste: LEN 0 inserts at POS; LEN 1 overwrites as many
                         bytes as are pasted; a longer LEN replaces that many
    fil POS LEN HEX      fill LEN bytes at POS with the repeated pattern
"""
import os
import sys

CHUNK = 1 << 20


class Content:
    def __init__(self, path):
        self.source = path
        self.pieces = [("src", 0, os.path.getsize(path))]

    def size(self):
        return sum(self._length(p) for p in self.pieces)

    @staticmethod
    def _length(piece):
        return piece[2] if piece[0] == "src" else len(piece[1])

    def _split(self, pos):
        """Index of the first piece starting at pos, splitting one if needed."""
        at = 0
        for i, piece in enumerate(self.pieces):
            length = self._length(piece)
            if pos == at:
                return i
            if pos < at + length:
                cut = pos - at
                if piece[0] == "src":
                    left = ("src", piece[1], cut)
                    right = ("src", piece[1] + cut, length - cut)
                else:
                    left = ("lit", piece[1][:cut])
                    right = ("lit", piece[1][cut:])
                self.pieces[i:i + 1] = [left, right]
                return i + 1
            at += length
        if pos == at:
            return len(self.pieces)
        raise ValueError("position %d beyond the end %d" % (pos, at))

    def splice(self, pos, remove, insert):
        size = self.size()
        if pos > size or remove > size - pos:
            raise ValueError("range %d+%d outside %d bytes" % (pos, remove, size))
        first = self._split(pos)
        last = self._split(pos + remove)
        self.pieces[first:last] = [("lit", bytes(insert))] if insert else []

    def write(self, target):
        with open(self.source, "rb") as src, open(target, "wb") as out:
            for piece in self.pieces:
                if piece[0] == "lit":
                    out.write(piece[1])
                    continue
                src.seek(piece[1])
                left = piece[2]
                while left:
                    block = src.read(min(CHUNK, left))
                    if not block:
                        raise IOError("source ended early")
                    if block.count(0) == len(block):
                        out.seek(len(block), os.SEEK_CUR)
                    else:
                        out.write(block)
                    left -= len(block)
            out.truncate()


def apply(content, edit):
    words = edit.split()
    kind, pos = words[0], int(words[1])
    if kind == "ins":
        content.splice(pos, 0, bytes.fromhex(words[2]))
    elif kind == "ovr":
        data = bytes.fromhex(words[2])
        content.splice(pos, len(data), data)
    elif kind in ("del", "cut"):
        content.splice(pos, int(words[2]), b"")
    elif kind == "pst":
        length, data = int(words[2]), bytes.fromhex(words[3])
        replaced = len(data) if length == 1 else length
        replaced = min(replaced, content.size() - pos)
        content.splice(pos, replaced, data)
    elif kind == "fil":
        length, pattern = int(words[2]), bytes.fromhex(words[3])
        data = (pattern * (length // len(pattern) + 1))[:length]
        content.splice(pos, length, data)
    else:
        raise ValueError("unknown edit " + kind)


def main():
    source, target, edits = sys.argv[1], sys.argv[2], sys.argv[3]
    content = Content(source)
    for edit in edits.split(";"):
        if edit.strip():
            apply(content, edit.strip())
    content.write(target)


if __name__ == "__main__":
    main()
