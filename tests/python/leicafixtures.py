"""Writes Leica files from their published layouts, for tests and fuzz seeds: LIF (version 1 and 2
memory blocks), LOF, and XLEF/XLLF collections with .xlif/.xlcf documents. The XML is built from
small element descriptions; voxels come from NumPy."""
import struct
from xml.sax.saxutils import quoteattr

TEST_VALUE = 112
MARKER = b"\x2a"


def utf16(text):
    return text.encode("utf-16-le")


def text_block(text):
    """test value, length, marker, n, UTF-16LE text."""
    data = utf16(text)
    n = len(data) // 2
    return struct.pack("<ii", TEST_VALUE, 2 * n + 5) + MARKER + struct.pack("<i", n) + data


def write_lif(path, xml, blocks, version=2):
    """blocks: list of (memory block id, bytes)."""
    out = bytearray(text_block(xml))
    for name, data in blocks:
        ident = utf16(name)
        m = len(ident) // 2
        if version == 1:
            out += struct.pack("<ii", TEST_VALUE, 2 * m + 10) + MARKER + struct.pack("<I", len(data))
        else:
            out += struct.pack("<ii", TEST_VALUE, 2 * m + 14) + MARKER + struct.pack("<q", len(data))
        out += MARKER + struct.pack("<i", m) + ident + bytes(data)
    with open(path, "wb") as f:
        f.write(out)
    return str(path)


def write_lof(path, xml, data, type_text="LMS_Object_File"):
    out = bytearray(text_block(type_text))
    out += MARKER + struct.pack("<i", 2) + MARKER + struct.pack("<i", 0) + MARKER + struct.pack("<q", len(data))
    out += bytes(data)
    out += text_block(xml)
    with open(path, "wb") as f:
        f.write(out)
    return str(path)


def channel(bytes_inc=0, resolution=8, data_type=0, tag=0, lut="Gray", bit_inc=0):
    return (f'<ChannelDescription DataType="{data_type}" ChannelTag="{tag}" Resolution="{resolution}" '
            f'NameOfMeasuredQuantity="" Min="0" Max="255" Unit="" LUTName={quoteattr(lut)} IsLUTInverted="0" '
            f'BytesInc="{bytes_inc}" BitInc="{bit_inc}"/>')


def dimension(dim_id, n, bytes_inc, length=None, unit="m", origin=0, bit_inc=0):
    if length is None:
        length = (n - 1) * 1e-6
    return (f'<DimensionDescription DimID="{dim_id}" NumberOfElements="{n}" Origin="{origin}" Length="{length!r}" '
            f'Unit="{unit}" BitInc="{bit_inc}" BytesInc="{bytes_inc}"/>')


def element(name, channels=(), dimensions=(), memory_size=0, memory_id="MemBlock_0", blocks=(), children=(),
            references=(), attributes="", timestamps=""):
    """blocks: (file, offset, size, tag name); references: file names; children: element texts."""
    image = ""
    if channels or dimensions:
        image = ("<Data><Image><ImageDescription><Channels>" + "".join(channels) + "</Channels><Dimensions>" +
                 "".join(dimensions) + "</Dimensions></ImageDescription>" + timestamps + "</Image></Data>")
    memory = f'<Memory Size="{memory_size}" MemoryBlockID="{memory_id}">'
    for file, offset, size, tag in blocks:
        memory += f'<{tag} File={quoteattr(file)} Offset="{offset}" Size="{size}"/>'
    memory += "</Memory>"
    kids = "".join(children) + "".join(f'<Reference File={quoteattr(r)}/>' for r in references)
    return (f'<Element Name={quoteattr(name)} {attributes}>' + image + memory +
            ("<Children>" + kids + "</Children>" if kids else "") + "</Element>")


def document(elements, version=2, with_version=True):
    attr = f' Version="{version}"' if with_version else ""
    return ('<?xml version="1.0" encoding="UTF-8"?><LMSDataContainerHeader' + attr + '>' + "".join(elements) +
            '</LMSDataContainerHeader>')


def write_text(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return str(path)


def write_seeds(folder):
    """A few small files of each kind, the seed corpus of the fuzz target."""
    import os
    os.makedirs(folder, exist_ok=True)
    pixels = bytes(range(48))
    image = element("img", [channel(0), channel(12)], [dimension(1, 4, 1), dimension(2, 3, 4), dimension(10, 2, 24)],
                    memory_size=48, timestamps='<TimeStampList NumberOfTimeStamps="2">A B</TimeStampList>')
    folder_element = element("folder", children=[image, element("hidden", attributes='Visibility="0"')])
    write_lif(os.path.join(folder, "v2.lif"), document([folder_element]), [("MemBlock_0", pixels)])
    write_lif(os.path.join(folder, "v1.lif"), document([image], version=1), [("MemBlock_0", pixels)], version=1)
    write_lof(os.path.join(folder, "a.lof"), document([image]), pixels)
    write_text(os.path.join(folder, "c.xlef"),
               document([element("root", references=["a.xlif"], children=[image]).replace(
                   "</Memory>", '<Frame File="f.tif" Offset="0" Size="48"/></Memory>')]))


if __name__ == "__main__":
    import sys
    write_seeds(sys.argv[1])
