#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/. Run from the repository root; the output is
committed, so this only needs running again when the seeds should change."""
import io
import os
import tarfile
import zipfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def tar_bytes(fmt, members):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt) as t:
        for name, kind, data in members:
            info = tarfile.TarInfo(name)
            if kind == "file":
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
            elif kind == "dir":
                info.type = tarfile.DIRTYPE
                t.addfile(info)
            else:
                info.type = tarfile.SYMTYPE if kind == "sym" else tarfile.LNKTYPE
                info.linkname = data
                t.addfile(info)
    return buf.getvalue()


def zip_bytes(members, method=zipfile.ZIP_DEFLATED):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", method) as z:
        for name, kind, data in members:
            info = zipfile.ZipInfo(name)
            info.compress_type = method
            if kind == "sym":
                info.create_system = 3
                info.external_attr = 0o120777 << 16
                z.writestr(info, data)
            elif kind == "dir":
                info.create_system = 3
                info.external_attr = 0o40755 << 16
                z.writestr(info, b"")
            else:
                z.writestr(info, data)
    return buf.getvalue()


GOOD = [
    ("pkg/", "dir", b""),
    ("pkg/bin/llama-server", "file", b"#!/bin/sh\n"),
    ("pkg/bin/libggml.dylib", "file", b"G" * 700),
    ("pkg/bin/libx.so.1", "file", b"X"),
    ("pkg/bin/libggml.1.dylib", "sym", "libggml.dylib"),
    ("pkg/bin/README.md", "file", b"readme"),
]
HOSTILE = [
    ("llama-server", "file", b"E"),
    ("../evil", "file", b"x"),
]
LINKS = [
    ("llama-server", "file", b"E"),
    ("liba.dylib", "sym", "libb.dylib"),
    ("libb.dylib", "sym", "liba.dylib"),
    ("libc.dylib", "link", "../etc/passwd"),
]
LONG = [
    ("d" * 120 + "/llama-server", "file", b"E"),
    ("d" * 120 + "/lib" + "l" * 100 + ".dylib", "sym", "llama-server"),
]


def write(name, files):
    d = os.path.join(ROOT, name)
    os.makedirs(d, exist_ok=True)
    for fname, data in files.items():
        with open(os.path.join(d, fname), "wb") as f:
            f.write(data)


tars = {
    "gnu-good": tar_bytes(tarfile.GNU_FORMAT, GOOD),
    "pax-good": tar_bytes(tarfile.PAX_FORMAT, GOOD),
    "ustar-hostile": tar_bytes(tarfile.USTAR_FORMAT, HOSTILE),
    "gnu-links": tar_bytes(tarfile.GNU_FORMAT, LINKS),
    "gnu-long": tar_bytes(tarfile.GNU_FORMAT, LONG),
    "pax-long": tar_bytes(tarfile.PAX_FORMAT, LONG),
}
zips = {
    "deflate-good": zip_bytes(GOOD),
    "stored-good": zip_bytes(GOOD, zipfile.ZIP_STORED),
    "hostile": zip_bytes(HOSTILE),
    "links": zip_bytes(LINKS[:3]),
}
write("tar_index", tars)
write("zip_index", zips)
extract = {"tar-" + k: b"\x00" + v for k, v in tars.items()}
extract.update({"zip-" + k: b"\x01" + v for k, v in zips.items()})
write("extract", extract)
pax = {
    "octal": b"\x00" + b"00000001750\x00",
    "octal-spaces": b"\x00" + b"  17 \x00\x00\x00\x00\x00\x00\x00",
    "base256": b"\x00" + b"\x80" + b"\x00" * 10 + b"\x01",
    "records": b"\x01" + b"13 path=a/b/c\n" + b"11 size=42\n" + b"20 linkpath=target\n",
    "sparse": b"\x01" + b"22 GNU.sparse.map=0,1\n",
    "global": b"\x02" + b"16 comment=text\n",
    "bad-length": b"\x01" + b"99 a=b\n",
}
write("pax_octal", pax)
