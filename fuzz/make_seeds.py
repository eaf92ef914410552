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


# ---- HTTP/2 frames (the target adds the client preface and an empty SETTINGS frame) ----

def h2_frame(ftype, flags, stream, payload=b""):
    n = len(payload)
    return bytes([n >> 16 & 0xFF, n >> 8 & 0xFF, n & 0xFF, ftype, flags]) + stream.to_bytes(4, "big") + payload


END_STREAM, END_HEADERS = 0x1, 0x4
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0, 1, 3, 4, 6, 7, 8, 9


def hpack_literal(name_index, value):
    # Literal header field without indexing, indexed name (4-bit prefix).
    if name_index < 15:
        head = bytes([name_index])
    else:
        head = bytes([0x0F, name_index - 15])
    return head + bytes([len(value)]) + value


def request_block(method_index, path):
    # :method (2 GET, 3 POST), :scheme http, :path, :authority localhost
    block = bytes([0x80 | method_index, 0x86])
    block += b"\x84" if path == b"/" else hpack_literal(4, path)
    return block + hpack_literal(1, b"localhost")


GET = lambda path: request_block(2, path)
POST = lambda path: request_block(3, path)

h2 = {
    "get": h2_frame(HEADERS, END_STREAM | END_HEADERS, 1, GET(b"/hello")),
    "post_body": h2_frame(HEADERS, END_HEADERS, 1, POST(b"/echo") + hpack_literal(28, b"5"))
    + h2_frame(DATA, 0, 1, b"ab")
    + h2_frame(DATA, END_STREAM, 1, b"cde"),
    "events_then_reset": h2_frame(HEADERS, END_STREAM | END_HEADERS, 1, GET(b"/events"))
    + h2_frame(WINDOW_UPDATE, 0, 0, (1 << 20).to_bytes(4, "big"))
    + h2_frame(RST_STREAM, 0, 1, (8).to_bytes(4, "big")),
    "split_header_block": h2_frame(HEADERS, END_STREAM, 1, GET(b"/a")[:3])
    + h2_frame(CONTINUATION, 0, 1, GET(b"/a")[3:5])
    + h2_frame(CONTINUATION, END_HEADERS, 1, GET(b"/a")[5:]),
    "continuation_run": h2_frame(HEADERS, END_STREAM, 1, GET(b"/"))
    + b"".join(h2_frame(CONTINUATION, 0, 1) for _ in range(200)),
    "settings_burst": b"".join(h2_frame(SETTINGS, 0, 0) for _ in range(1800)),
    "ping_burst": b"".join(h2_frame(PING, 0, 0, b"12345678") for _ in range(1500)),
    "rapid_reset": b"".join(
        h2_frame(HEADERS, END_STREAM | END_HEADERS, s, GET(b"/hello")) + h2_frame(RST_STREAM, 0, s, (8).to_bytes(4, "big"))
        for s in range(1, 2400, 2)
    ),
    "header_too_large": h2_frame(HEADERS, END_STREAM | END_HEADERS, 1, GET(b"/") + hpack_literal(14, b"x" * 120) * 40),
    "many_streams": b"".join(h2_frame(HEADERS, END_STREAM | END_HEADERS, s, GET(b"/hello")) for s in range(1, 260, 2)),
    "goaway_mid_stream": h2_frame(HEADERS, END_HEADERS, 1, POST(b"/echo"))
    + h2_frame(GOAWAY, 0, 0, (0).to_bytes(4, "big") + (0).to_bytes(4, "big")),
    "data_on_stream_zero": h2_frame(DATA, 0, 0, b"x"),
    "bad_settings_length": h2_frame(SETTINGS, 0, 0, b"\x00\x04\x00"),
}
write("h2_frames", h2)

# ---- the strict JSON reader ----

json_seeds = {
    "record": b'{"s":"x","n":-5,"b":true,"v":"two","extra":[1,2.5,null,{"k":"v"}]}',
    "duplicate_key": b'{"s":"a","s":"b"}',
    "numbers": b"[0,-0,-0.0,1e10,1E-7,18446744073709551615,18446744073709551616,-9223372036854775808,3.14]",
    "escapes": b'["\\u00e9\\ud83d\\ude00\\n\\t\\"\\\\\\/", "caf\xc3\xa9"]',
    "lone_surrogate": b'"\\ud800"',
    "bad_utf8": b'"\xff\xfe"',
    "trailing_comma": b"[1,2,]",
    "trailing_text": b"{} x",
    "out_of_range": b"1e400",
    "deep": b"[" * 40 + b"]" * 40,
    "multi_line_error": b'{\n  "a": 1,\n  "b": tru\n}',
    "empty": b"",
}
write("json_reader", json_seeds)

# ---- the configuration reader (first byte: 0 the file itself, 1 llm-config.json, 2 agent_config.json) ----

DEFAULT_CONFIG = (
    b'{"llm":{"type":"local-engine","engineId":"mlx","modelId":null,"port":5412,"providerKind":"local-engine",'
    b'"source":"default"},"vlm":{"type":"local-engine","engineId":"mlx","modelId":null,"port":5414,'
    b'"providerKind":"local-engine","source":"default"}}'
)
config_seeds = {
    "default": b"\x00" + DEFAULT_CONFIG,
    "full": b"\x00"
    + b'{"zeta":{"b":[],"a":{}},"alpha":1.0,"llm":{"type":"local-engine","engineId":"llama-cpp","modelId":"m.gguf",'
    b'"port":5412,"provider":"p","cloudModelId":"c","providerKind":"cloud-api","providerId":"i","parameters":'
    b'{"host":"127.0.0.1","threads":4,"contextSize":4096,"batchSize":512,"gpuLayers":[1,2.5],"targetGpuIndex":0,'
    b'"verboseLogs":true,"baseUrl":"http://x","engineVariantId":"cpu","customBinaryPath":"/bin/e",'
    b'"mmprojPath":"/m","textOnly":true},"contextWindow":8192,"source":"user"},"vlm":{"type":"cloud","mystery":1}}',
    "duplicate": b"\x00" + b'{"llm":{"type":"cloud","type":"cloud"},"vlm":{"type":"cloud"}}',
    "wrong_type": b"\x00" + b'{"llm":{"type":"cloud","port":5412.0},"vlm":{"type":"cloud"}}',
    "not_utf8": b"\x00" + b'{"llm":{"type":"cloud","modelId":"\xff"},"vlm":{"type":"cloud"}}',
    "legacy_ollama": b"\x01" + b'{"activeProvider":"ollama","providers":{"ollama":{"defaultModel":"qwen"}}}',
    "legacy_other": b"\x01" + b'{"activeProvider":"acme","providers":{"acme":{"defaultModel":5}}}',
    "legacy_broken": b"\x01" + b'{"activeProvider":',
    "agent_vlm_local": b"\x02" + b'{"vlm":{"mode":"local","localModelId":"v.gguf"}}',
    "agent_llm_builtin": b"\x02" + b'{"llm":{"mode":"builtin","localModelId":"a.gguf"}}',
}
write("config_reader", config_seeds)
