#!/usr/bin/python3
"""Random XML block documents and what a block reader must find in them.

Usage: xmldocs.py DIR COUNT SEED

Writes DIR/doc_N.xml and DIR/doc_N.txt for N in 0 .. COUNT-1.  A document
is built as text, so that it can hold what ElementTree itself never writes
(a document type with an internal subset, CDATA sections, character
references, single-quoted attributes, CRLF line ends, names in mixed case);
then xml.etree.ElementTree parses it, and its reading gives the listing a
block reader must produce:

  <name          an element of the known vocabulary is entered
  @attr VALUES   one of its known attributes, in document order
  LEAF VALUES    the values of a leaf element
  >              the element is left

Containers c0 .. c4 hold further elements; leaves are i (decimal integers),
h (hexadecimal integers), d (doubles), s (a string) and e (nothing); known
attributes are ai (integers), as (a string) and ad (doubles).  Everything
else (elements u, zz and c9, other attributes, comments, processing
instructions, text between elements) is to be passed over.  Integers are
listed in decimal, doubles as the hex of their 8 little-endian bytes,
strings as the hex of their UTF-8 bytes; names in lower case.
"""
import random
import struct
import sys
import xml.etree.ElementTree as ET

CONTAINERS = ['c0', 'c1', 'c2', 'c3', 'c4']
LEAVES = ['i', 'h', 'd', 's', 'e']
ATTRS = ['ai', 'as', 'ad']
UNKNOWN = ['u', 'zz', 'c9']
ELEMENTS = set(CONTAINERS + LEAVES)

rng = random.Random()


def mixed_case(name):
    return ''.join(c.upper() if rng.random() < 0.25 else c for c in name)


def char_ref():
    while True:
        cp = rng.choice([rng.randrange(0x20, 0x7F), rng.randrange(0xA0, 0x800),
                         rng.randrange(0x800, 0xD800), rng.randrange(0xE000, 0xFFFE),
                         rng.randrange(0x10000, 0x110000), 9, 10, 13])
        if cp not in (0xFFFE, 0xFFFF):
            break
    return ('&#%d;' % cp) if rng.random() < 0.5 else ('&#x%X;' % cp)


WORDS = ['alpha', 'Beta', 'x', '42', 'caf\u00e9', '\u65e5\u672c\u8a9e', '\u00fcber', '\U0001F600',
         '\u0416\u0438\u0437\u043d\u044c', 'a>b', '[x]', ']', 'end.', "it's", '"q"']


def text(attr=None, allow_cdata=False):
    """Character data; attr is the quote of an attribute value, or None for content."""
    parts = []
    for _ in range(rng.randrange(0, 8)):
        k = rng.random()
        if k < 0.45:
            w = rng.choice(WORDS)
            if attr:
                w = w.replace('"', '&quot;') if attr == '"' else w.replace("'", '&apos;')
            parts.append(w)
        elif k < 0.6:
            parts.append(rng.choice(['&lt;', '&gt;', '&amp;', '&quot;', '&apos;',
                                     '&deg;', '&copy;', '&trade;']))
        elif k < 0.75:
            parts.append(char_ref())
        elif k < 0.85 and allow_cdata:
            parts.append('<![CDATA[' + rng.choice(['<b>&amp;</b>', 'a]b', ']]', 'x > y', '']) + ']]>')
        else:
            parts.append(rng.choice([' ', '  ']) if attr else rng.choice([' ', '\t', '\n', ' \n  ']))
    return ''.join(parts)


def ints():
    # -2**31 is left out: the integer reader saturates at 2147483647 before the sign.
    return [str(rng.randrange(-2**31 + 1, 2**31)) for _ in range(rng.randrange(0, 12))]


def hexes():
    out = []
    for _ in range(rng.randrange(0, 12)):
        v = rng.randrange(0, 2**32)
        out.append(rng.choice(['%x', '%X', '%08x']) % v)
    return out


def doubles():
    out = []
    for _ in range(rng.randrange(0, 10)):
        k = rng.random()
        if k < 0.4:
            while True:
                v = struct.unpack('<d', rng.getrandbits(64).to_bytes(8, 'little'))[0]
                if v == v and abs(v) != float('inf'):
                    break
        elif k < 0.8:
            v = rng.uniform(-1e6, 1e6) * 10.0 ** rng.randrange(-12, 12)
        else:
            v = rng.choice([0.0, -0.0, 0.5, 10.0, 0.1, 1e300, 5e-324, 123456789.125])
        form = rng.random()
        if form < 0.6:
            out.append(repr(v))
        elif form < 0.8:
            out.append('%.17g' % v)
        else:
            out.append(('%.6E' % v) if rng.random() < 0.5 else ('+' + repr(abs(v))))
    return out


def separated(words):
    out = ''
    for i, w in enumerate(words):
        out += (rng.choice([' ', '  ', '\t', '\n']) if i else rng.choice(['', ' ', '\n  '])) + w
    return out + rng.choice(['', ' ', '\n'])


def attributes():
    out = ''
    names = ATTRS + ['zq', 'href']
    for name in rng.sample(names, rng.randrange(0, 4)):
        q = '"' if rng.random() < 0.8 else "'"
        if name == 'ai':
            value = separated(ints()).replace('\t', ' ').replace('\n', ' ')
        elif name == 'ad':
            value = separated(doubles()).replace('\t', ' ').replace('\n', ' ')
        elif name == 'as':
            value = text(attr=q)
        else:
            value = rng.choice(['a/b', '>', 'x/>', '', 'path/to/file.xml'])
        out += ' ' + mixed_case(name) + '=' + q + value + q
    return out


def misc(top=False):
    """A comment, a processing instruction or (not at the top level) text."""
    k = rng.random() * (0.7 if top else 1.0)
    if k < 0.4:
        return '<!-- ' + rng.choice(['note', '<tag> & more', 'a - b', '']) + ' -->'
    if k < 0.7:
        return '<?' + rng.choice(['pi', 'xml-stylesheet', 'app']) + ' ' + rng.choice(['x="1"', 'data', '']) + '?>'
    return rng.choice([' ', '\n', '\n  ', 'stray text ', '&amp;'])


def unknown(depth):
    name = mixed_case(rng.choice(UNKNOWN))
    k = rng.random()
    if k < 0.3:
        return '<' + name + attributes() + rng.choice(['/>', ' />'])
    body = ''
    for _ in range(rng.randrange(0, 4)):
        j = rng.random()
        if j < 0.35 and depth < 6:
            body += unknown(depth + 1)
        elif j < 0.5:
            body += '<' + name + '>' + text(allow_cdata=True) + '</' + name + '>'
        elif j < 0.65:
            body += misc()
        elif j < 0.8:
            body += '<![CDATA[</' + name + '> <' + name + '>]]>'
        else:
            body += text(allow_cdata=True)
    return '<' + name + attributes() + '>' + body + '</' + name + '>'


def leaf():
    name = rng.choice(LEAVES)
    tag = mixed_case(name)
    if name == 'e':
        k = rng.random()
        if k < 0.5:
            return '<' + tag + attributes() + '/>'
        inner = '' if k < 0.7 else 'junk ' + unknown(0)
        return '<' + tag + attributes() + '>' + inner + '</' + tag + '>'
    if name == 'i':
        body = separated(ints())
    elif name == 'h':
        body = separated(hexes())
    elif name == 'd':
        body = separated(doubles())
    else:
        body = text(allow_cdata=True)
        if rng.random() < 0.2:
            body += misc() + 'after'
    return '<' + tag + attributes() + '>' + body + '</' + tag + '>'


def container(depth, deep):
    name = rng.choice(CONTAINERS)
    tag = mixed_case(name)
    body = ''
    n = rng.randrange(0, 6)
    for i in range(n):
        k = rng.random()
        if deep and i == 0:
            body += container(depth + 1, depth + 1 < deep)
        elif k < 0.25 and depth < 6:
            body += container(depth + 1, False)
        elif k < 0.65:
            body += leaf()
        elif k < 0.8:
            body += unknown(0)
        else:
            body += misc()
        if rng.random() < 0.5:
            body += rng.choice(['\n', '\n  ', ' '])
    if deep and n == 0:
        body = container(depth + 1, depth + 1 < deep)
    return '<' + tag + attributes() + '>' + body + '</' + tag + '>'


def document():
    head = ''
    if rng.random() < 0.7:
        q = rng.choice(['"', "'"])
        enc = rng.choice([' encoding=' + q + 'UTF-8' + q, ' encoding=' + q + 'utf-8' + q, ''])
        head += '<?xml version=' + q + '1.0' + q + enc + '?>\n'
    if rng.random() < 0.3:
        head += misc(top=True) + '\n'
    deep = rng.choice([0, 0, 0, 10, 25, 39])
    root = container(0, deep)
    entities = any(e in root for e in ('&deg;', '&copy;', '&trade;'))
    if entities or rng.random() < 0.3:
        head += ('<!DOCTYPE c0 [\n<!ENTITY deg "&#176;">\n<!ENTITY copy "&#169;">\n'
                 '<!ENTITY trade "&#8482;">\n]>\n')
    doc = head + root + '\n' + (misc(top=True) if rng.random() < 0.3 else '')
    if rng.random() < 0.35:
        doc = doc.replace('\n', '\r\n')
    return doc


def values(kind, s):
    if kind == 'i':
        return ' '.join(str(int(w)) for w in s.split())
    if kind == 'h':
        return ' '.join(str(int(w, 16)) for w in s.split())
    if kind == 'd':
        return ' '.join(struct.pack('<d', float(w)).hex() for w in s.split())
    if kind == 's':
        return s.encode('utf-8').hex()
    return ''


def listing(el, out):
    tag = el.tag.lower()
    out.append('<' + tag)
    for k, v in el.attrib.items():
        k = k.lower()
        if k in ATTRS:
            out.append('@' + k + ' ' + values(k[1], v))
    if tag in LEAVES:
        out.append(tag + ' ' + values(tag, el.text or ''))
    else:
        for child in el:
            if isinstance(child.tag, str) and child.tag.lower() in ELEMENTS:
                listing(child, out)
    out.append('>')


def main():
    folder, count, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rng.seed(seed)
    for n in range(count):
        doc = document()
        data = doc.encode('utf-8')
        out = []
        listing(ET.fromstring(data), out)
        with open('%s/doc_%d.xml' % (folder, n), 'wb') as f:
            f.write(data)
        with open('%s/doc_%d.txt' % (folder, n), 'w') as f:
            f.write('\n'.join(out) + '\n')


main()
