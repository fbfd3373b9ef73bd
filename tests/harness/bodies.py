"""Response bodies that are large on purpose, for the download client's and
the end-to-end tests: cheap to make, whatever they amount to."""
import struct
import zlib

MIB = 1 << 20


def repeated(text):
    """About a MiB of text over and over, whole repetitions only."""
    unit = text.encode("utf-8")
    return unit * (MIB // len(unit))


def gzip_bomb(plain, count):
    """(head, block, tail) of a gzip stream that is head, count times block,
    then tail, and inflates to count times plain: after a full flush deflate
    starts afresh, so the one block that plain compresses to stands for every
    further repetition, and the stream costs next to nothing to make; only
    the checksum goes over the whole."""
    c = zlib.compressobj(9, zlib.DEFLATED, 31)
    first = c.compress(plain) + c.flush(zlib.Z_FULL_FLUSH)
    block = c.compress(plain) + c.flush(zlib.Z_FULL_FLUSH)
    assert first.endswith(block)
    crc = 0
    for _ in range(count):
        crc = zlib.crc32(plain, crc)
    # A final empty block with fixed codes, then gzip's trailer.
    tail = b"\x03\x00" + struct.pack("<II", crc, (len(plain) * count) & 0xFFFFFFFF)
    return first[:-len(block)], block, tail
