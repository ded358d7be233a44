#!/usr/bin/env python3
"""Real client libraries against the server program: the official `openai` package (images.generate,
images.edit) and the `webuiapi` package (txt2img, img2img, progress and the list routes), unchanged.
Every image they receive must be a PNG carrying the A1111-style "parameters" text.

Usage: real_clients.py <server program>. Exits 77 (skipped) when openai, webuiapi or Pillow is not
installed for this interpreter.
"""
import io
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

try:
    import openai
    import webuiapi
    from PIL import Image
except ImportError as missing:
    print(f"skipped: {missing}")
    sys.exit(77)


def start_server(binary, scratch):
    model = os.path.join(scratch, "model.json")
    with open(model, "w") as f:
        json.dump({"fake_engine": True, "image": True, "video": False, "step_ms": 2,
                   "record": os.path.join(scratch, "requests.jsonl")}, f)
    for sub in ("loras", "upscalers"):
        os.makedirs(os.path.join(scratch, sub))
    with open(os.path.join(scratch, "loras", "ink.safetensors"), "w") as f:
        f.write("x")
    with open(os.path.join(scratch, "upscalers", "up2.pth"), "w") as f:
        f.write("fake-upscaler scale=2")
    log = open(os.path.join(scratch, "server.log"), "w")
    process = subprocess.Popen(
        [binary, "--listen-port", "0", "-m", model, "--lora-model-dir", os.path.join(scratch, "loras"),
         "--hires-upscalers-dir", os.path.join(scratch, "upscalers"), "--steps", "4"],
        stdout=log, stderr=subprocess.STDOUT)
    deadline = time.time() + 30
    while time.time() < deadline:
        with open(os.path.join(scratch, "server.log")) as f:
            found = re.search(r"listening on: http://127\.0\.0\.1:(\d+)", f.read())
        if found:
            return process, int(found.group(1))
        if process.poll() is not None:
            break
        time.sleep(0.02)
    raise RuntimeError("the server did not start")


def png_parameters(image):
    assert image.format == "PNG", image.format
    text = image.info.get("parameters")
    assert text and "Seed: " in text and "Steps: " in text, image.info
    return text


def sample_png(size, colour):
    buffer = io.BytesIO()
    Image.new("RGB", size, colour).save(buffer, format="PNG")
    buffer.seek(0)
    return buffer


def last_request(scratch):
    with open(os.path.join(scratch, "requests.jsonl")) as f:
        return json.loads(f.read().splitlines()[-1])


def engine_calls(scratch):
    with open(os.path.join(scratch, "requests.jsonl")) as f:
        return len(f.read().splitlines())


def check_openai(port, scratch):
    client = openai.OpenAI(base_url=f"http://127.0.0.1:{port}/v1", api_key="not-needed")
    models = client.models.list()
    assert [m.id for m in models.data] == ["tavrin-local"]

    result = client.images.generate(model="tavrin-local", prompt="a lighthouse", n=2, size="64x64",
                                    response_format="b64_json")
    assert len(result.data) == 2
    seeds = []
    for item in result.data:
        image = Image.open(io.BytesIO(__import__("base64").b64decode(item.b64_json)))
        assert image.size == (64, 64)
        seeds.append(re.search(r"Seed: (\d+)", png_parameters(image)).group(1))
    assert int(seeds[1]) == int(seeds[0]) + 1, seeds

    for images in ([("a.png", sample_png((96, 64), "red"), "image/png")],
                   [("a.png", sample_png((96, 64), "red"), "image/png"), ("b.png", sample_png((64, 64), "blue"), "image/png")]):
        edited = client.images.edit(image=images if len(images) > 1 else images[0], prompt="make it green",
                                    mask=("m.png", sample_png((96, 64), "white"), "image/png"), n=1)
        assert len(edited.data) == 1
        image = Image.open(io.BytesIO(__import__("base64").b64decode(edited.data[0].b64_json)))
        assert image.size == (96, 64), image.size
        png_parameters(image)
        engine = last_request(scratch)
        assert len(engine["ref_images"]) == len(images), engine["ref_images"]
        assert engine["init_image"]["width"] == 96 and engine["mask_image"]["channel"] == 1, engine

    try:
        client.images.generate(model="tavrin-local", prompt="", size="64x64")
        raise AssertionError("an empty prompt was accepted")
    except openai.BadRequestError as error:
        assert error.status_code == 400

    # The client retries what the server answers 5xx (twice by default) and nothing it answers 4xx: an
    # engine refusal reaches the engine once, a failure inside it three times.
    for prompt, error_type, calls in (("fake:refuse=unsupported_size", openai.BadRequestError, 1),
                                      ("fake:fail", openai.InternalServerError, 3)):
        before = engine_calls(scratch)
        try:
            client.images.generate(model="tavrin-local", prompt=prompt, size="64x64")
            raise AssertionError(f"{prompt} was answered with images")
        except error_type as error:
            assert "fake engine" in error.response.json()["message"], error.response.text
        assert engine_calls(scratch) - before == calls, (prompt, engine_calls(scratch) - before)


def check_webuiapi(port):
    api = webuiapi.WebUIApi(host="127.0.0.1", port=port, sampler="Euler a", steps=4)
    result = api.txt2img(prompt="a red fox <tavrin_extra_args>{\"seed\":7}</tavrin_extra_args>", width=64, height=64,
                         batch_size=2)
    assert len(result.images) == 2
    assert result.info["all_seeds"] == [7, 8], result.info
    for image, seed in zip(result.images, (7, 8)):
        assert f"Seed: {seed}," in png_parameters(image)

    init = Image.new("RGB", (96, 64), "grey")
    result = api.img2img(images=[init], prompt="a painting", width=96, height=64, denoising_strength=0.5,
                         mask_image=Image.new("L", (96, 64), 255))
    assert result.image.size == (96, 64)
    png_parameters(result.image)

    # Progress while a slow generation runs in another thread.
    slow = threading.Thread(target=lambda: api.txt2img(prompt="fake:sleep=20", width=64, height=64, steps=30))
    slow.start()
    seen = None
    for _ in range(500):
        progress = api.get_progress()
        if progress["state"]["sampling_step"] >= 2:
            seen = progress
            break
        time.sleep(0.01)
    slow.join()
    assert seen is not None and seen["state"]["job"] == "txt2img" and 0 < seen["progress"] <= 1, seen
    assert api.get_progress()["state"]["job"] == ""

    assert [l["path"] for l in api.get_loras()] == ["ink.safetensors"]
    upscalers = api.get_upscalers()
    assert [u["name"] for u in upscalers] == ["None", "Lanczos", "Nearest", "up2"], upscalers
    assert "Latent" in [m["name"] for m in api.get_latent_upscale_modes()]
    assert "euler_a" in api.util_get_sampler_names()
    assert "karras" in api.util_get_scheduler_names()
    assert api.util_get_model_names() == ["model"]
    assert api.get_options()["sd_model_checkpoint"] == "model"
    result = api.txt2img(prompt="with a lora", width=64, height=64,
                         alwayson_scripts={}, override_settings={})
    png_parameters(result.image)


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    scratch = tempfile.mkdtemp(prefix="tavrin_real_clients_")
    process = None
    try:
        process, port = start_server(sys.argv[1], scratch)
        check_openai(port, scratch)
        check_webuiapi(port)
        process.send_signal(signal.SIGTERM)
        assert process.wait(timeout=30) == 0
        process = None
        print("real clients: openai and webuiapi passed")
        return 0
    finally:
        if process is not None:
            process.kill()
            process.wait()
            with open(os.path.join(scratch, "server.log")) as f:
                sys.stderr.write(f.read()[-4000:])
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
