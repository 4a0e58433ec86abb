# Reads a minidump file as the published minidump format lays it out and
# prints a summary of its streams, one fact a line (uploadserver.h lists
# them).  Checks the header, that every stream lies inside the file and that
# the streams this system writes are there; exits 1 otherwise.
import struct
import sys

data = open(sys.argv[1], "rb").read()


def fail(why):
    print("bad " + why)
    sys.exit(1)


def at(fmt, offset):
    size = struct.calcsize(fmt)
    if offset < 0 or offset + size > len(data):
        fail("read beyond the file at %d" % offset)
    return struct.unpack_from(fmt, data, offset)


def location(offset):
    size, rva = at("<II", offset)
    if rva + size > len(data):
        fail("location beyond the file")
    return size, rva


def string(rva):
    (length,) = at("<I", rva)
    return data[rva + 4:rva + 4 + length].decode("utf-16-le")


signature, version, count, directory = at("<IIII", 0)
if signature != 0x504D444D or (version & 0xFFFF) != 0xA793:
    fail("header")
print("signature")
streams = {}
for i in range(count):
    kind, = at("<I", directory + 12 * i)
    streams[kind] = location(directory + 12 * i + 4)
for kind in (3, 4, 5, 6, 7):
    if kind not in streams:
        fail("no stream %d" % kind)

size, rva = streams[7]  # SystemInfo
arch, = at("<H", rva)
platform, = at("<I", rva + 20)
print("system %x %x" % (arch, platform))

size, rva = streams[6]  # Exception
tid, = at("<I", rva)
code, flags, _record, address = at("<IIQQ", rva + 8)
print("exception %x %x %x %x" % (tid, code, flags, address))
exception_context = location(rva + 160)

memory = []
size, rva = streams[5]  # MemoryList
ranges, = at("<I", rva)
for i in range(ranges):
    start, = at("<Q", rva + 4 + 16 * i)
    memory.append((start, location(rva + 4 + 16 * i + 8)))

size, rva = streams[3]  # ThreadList
threads, = at("<I", rva)
for i in range(threads):
    base = rva + 4 + 48 * i
    tid, = at("<I", base)
    stack_start, = at("<Q", base + 24)
    stack = location(base + 32)
    csize, crva = location(base + 40)
    if csize != 1232:
        fail("context size %d" % csize)
    flags, = at("<I", crva + 0x30)
    rsp, = at("<Q", crva + 0x98)
    rip, = at("<Q", crva + 0xF8)
    if not flags & 0x100000:
        fail("context without the AMD64 flag")
    print("thread %x %x %x %x %x" % (tid, rip, rsp, stack_start, stack[0]))
    if any(start == stack_start and loc == stack for start, loc in memory):
        print("stack-in-memory")

size, rva = streams[4]  # ModuleList
modules, = at("<I", rva)
for i in range(modules):
    base = rva + 4 + 108 * i
    image, image_size = at("<QI", base)
    name_rva, = at("<I", base + 20)
    print("module %x %x %s" % (image, image_size, string(name_rva)))
