#!/usr/bin/env python3
"""Checks the files of the media writers with readers that share no code with them.

Pillow decodes the PNG and JPEG files (pixels, "parameters" text, JPEG comment), exiftool reads the
text again, ffprobe and ffmpeg read the MJPG AVI (frame count, rate, audio stream, comment, frame
pixels, PCM samples), and Python's wave module reads and writes WAV files for the round trip. Each
reader is used when it is installed; the script exits with 77 (skipped) when none of the optional
ones is.

    outside_readers.py <media_samples binary> <work dir>
"""
import io
import json
import math
import os
import shutil
import struct
import subprocess
import sys
import wave

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL:", message)


def psnr(a, b):
    se = sum((x - y) * (x - y) for x, y in zip(a, b))
    return 99.0 if se == 0 else 10 * math.log10(255.0 * 255.0 * len(a) / se)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def check_pillow(work, manifest):
    from PIL import Image

    modes = {1: "L", 2: "LA", 3: "RGB", 4: "RGBA"}
    for item in manifest["images"]:
        name = item["file"]
        raw = read_bytes(os.path.join(work, item["raw"]))
        im = Image.open(os.path.join(work, name))
        im.load()
        check(im.size == (item["width"], item["height"]), f"{name}: size {im.size}")
        if name.endswith(".png"):
            check(im.mode == modes[item["channels"]], f"{name}: mode {im.mode}")
            check(im.tobytes() == raw, f"{name}: pixels differ")
            check(im.info.get("parameters") == item["text"], f"{name}: parameters text {im.info.get('parameters')!r:.80}")
            continue
        # JPEG: the comment segment, and pixels as close to the original as Pillow's own encoding.
        comment = im.info.get("comment", b"")
        expected = b"parameters\0" + item["text"].encode("utf-8") + b"\0"
        check(comment == expected, f"{name}: comment {comment[:60]!r}")
        c = item["channels"]
        src_mode = modes[c]
        source = Image.frombytes(src_mode, (item["width"], item["height"]), raw)
        rgb_source = source.convert("RGB") if c != 1 else source
        ours = im.convert(rgb_source.mode).tobytes()
        subsampling = 2 if item["quality"] <= 90 else 0
        buf = io.BytesIO()
        rgb_source.save(buf, "JPEG", quality=item["quality"], subsampling=subsampling)
        reference = Image.open(io.BytesIO(buf.getvalue())).convert(rgb_source.mode).tobytes()
        ours_db = psnr(ours, rgb_source.tobytes())
        reference_db = psnr(reference, rgb_source.tobytes())
        print(f"{name}: PSNR {ours_db:.2f} dB, Pillow's own encoding {reference_db:.2f} dB")
        check(ours_db > reference_db - 0.5, f"{name}: PSNR {ours_db:.2f} dB below Pillow's {reference_db:.2f} dB")


def check_exiftool(work, manifest):
    for item in manifest["images"]:
        name = item["file"]
        out = subprocess.run(["exiftool", "-j", "-charset", "UTF8", "-b", os.path.join(work, name)],
                             capture_output=True, check=True).stdout
        tags = json.loads(out.decode("utf-8"))[0]
        if name.endswith(".png"):
            check(tags.get("Parameters") == item["text"], f"exiftool {name}: Parameters {tags.get('Parameters')!r:.80}")
        else:
            # exiftool shows the comment segment without its zero bytes.
            comment = tags.get("Comment", "")
            check(comment.replace("\0", "") == "parameters" + item["text"], f"exiftool {name}: Comment {comment!r:.80}")


def check_ffmpeg(work, manifest):
    video = manifest["video"]
    path = os.path.join(work, video["file"])
    probe = json.loads(subprocess.run(
        ["ffprobe", "-v", "error", "-count_frames", "-show_streams", "-show_format", "-of", "json", path],
        capture_output=True, check=True).stdout)
    streams = {s["codec_type"]: s for s in probe["streams"]}
    v = streams.get("video", {})
    a = streams.get("audio", {})
    check(v.get("codec_name") == "mjpeg", f"ffprobe: video codec {v.get('codec_name')}")
    check(int(v.get("nb_read_frames", -1)) == video["frames"], f"ffprobe: {v.get('nb_read_frames')} frames")
    check(v.get("r_frame_rate") == f"{video['fps']}/1", f"ffprobe: frame rate {v.get('r_frame_rate')}")
    check((v.get("width"), v.get("height")) == (video["width"], video["height"]), "ffprobe: frame size")
    check(a.get("codec_name") == "pcm_s16le", f"ffprobe: audio codec {a.get('codec_name')}")
    check(int(a.get("sample_rate", 0)) == video["sample_rate"], f"ffprobe: sample rate {a.get('sample_rate')}")
    check(a.get("channels") == video["channels"], f"ffprobe: channels {a.get('channels')}")
    comment = probe.get("format", {}).get("tags", {}).get("comment")
    check(comment == video["comment"], f"ffprobe: comment {comment!r:.80}")

    decoded = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:v", "-f", "rawvideo", "-pix_fmt",
                              "rgb24", "-"], capture_output=True, check=True).stdout
    raw = read_bytes(os.path.join(work, video["raw"]))
    check(len(decoded) == len(raw), f"ffmpeg: {len(decoded)} bytes of frames, expected {len(raw)}")
    if len(decoded) == len(raw):
        db = psnr(decoded, raw)
        print(f"clip.avi: frames PSNR {db:.2f} dB")
        check(db > 35.0, f"ffmpeg: frames PSNR {db:.2f} dB")
    pcm = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:a", "-f", "s16le", "-"],
                         capture_output=True, check=True).stdout
    values = struct.unpack(f"<{len(pcm) // 2}h", pcm)
    expected = [round(x * 32767) for x in video["audio"]]
    check(len(values) == len(expected), f"ffmpeg: {len(values)} audio samples, expected {len(expected)}")
    worst = max((abs(x - y) for x, y in zip(values, expected)), default=0)
    check(worst <= 1, f"ffmpeg: audio samples differ by up to {worst}")


def clamp(x):
    return 1.0 if x is None else max(-1.0, min(1.0, x))


def check_wav(work, manifest, tool):
    item = manifest["wav"]
    with wave.open(os.path.join(work, item["file"]), "rb") as w:
        check(w.getnchannels() == item["channels"], "wave: channels")
        check(w.getframerate() == item["sample_rate"], "wave: rate")
        check(w.getsampwidth() == 2, "wave: sample width")
        frames = w.readframes(w.getnframes())
    values = struct.unpack(f"<{len(frames) // 2}h", frames)
    check(len(values) == len(item["samples"]), "wave: sample count")
    worst = max(abs(v / 32767.0 - clamp(x)) for v, x in zip(values, item["samples"]))
    check(worst <= 1.0 / 32767, f"wave: written samples off by {worst}")

    # Files written here, read by the program.
    reference = [0.0, 0.5, -0.5, 0.999, -1.0, 0.25, 0.123, -0.77]
    cases = []
    path16 = os.path.join(work, "py16.wav")
    with wave.open(path16, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(44100)
        w.writeframes(struct.pack(f"<{len(reference)}h", *[int(round(x * 32767)) for x in reference]))
    cases.append((path16, 44100, 2, [round(x * 32767) / 32768.0 for x in reference], 1.0 / 32767))
    path8 = os.path.join(work, "py8.wav")
    with wave.open(path8, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(1)
        w.setframerate(8000)
        w.writeframes(bytes(int(round(x * 127)) + 128 for x in reference))
    cases.append((path8, 8000, 1, [round(x * 127) / 128.0 for x in reference], 1e-6))
    pathf = os.path.join(work, "pyfloat.wav")
    data = struct.pack(f"<{len(reference)}f", *reference)
    fmt = struct.pack("<HHIIHH", 3, 1, 48000, 48000 * 4, 4, 32)
    with open(pathf, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data)
    cases.append((pathf, 48000, 1, reference, 1e-7))
    for path, rate, channels, expected, tolerance in cases:
        out = json.loads(subprocess.run([tool, "read-wav", path], capture_output=True, check=True).stdout)
        name = os.path.basename(path)
        check(out["ok"], f"read-wav {name}: refused")
        check(out["sample_rate"] == rate and out["channels"] == channels, f"read-wav {name}: format")
        worst = max((abs(a - b) for a, b in zip(out["samples"], expected)), default=1)
        check(len(out["samples"]) == len(expected) and worst <= tolerance, f"read-wav {name}: off by {worst}")


def main():
    tool, work = sys.argv[1], sys.argv[2]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    subprocess.run([tool, "write", work], check=True)
    with open(os.path.join(work, "manifest.json"), encoding="utf-8") as f:
        manifest = json.load(f)

    used = []
    try:
        import PIL  # noqa: F401
        check_pillow(work, manifest)
        used.append("Pillow")
    except ImportError:
        print("skipped: Pillow is not installed for", sys.executable)
    if shutil.which("exiftool"):
        check_exiftool(work, manifest)
        used.append("exiftool")
    else:
        print("skipped: exiftool is not installed")
    if shutil.which("ffprobe") and shutil.which("ffmpeg"):
        check_ffmpeg(work, manifest)
        used.append("ffprobe/ffmpeg")
    else:
        print("skipped: ffprobe/ffmpeg are not installed")
    check_wav(work, manifest, tool)
    used.append("wave")

    print("readers:", ", ".join(used))
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    return 0 if len(used) > 1 else 77


if __name__ == "__main__":
    sys.exit(main())
