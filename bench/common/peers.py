"""The CPU peers the reference scripts time beside PyTorch: the same diffusers module converted for
OpenVINO (openvino.convert_model from the PyTorch module, example inputs of the benchmark's shapes,
compiled for the CPU with the benchmark's thread count) and for ONNX Runtime (torch.onnx.export,
float32, the same thread count). Never part of the product. PyTorch builds without TorchScript
tracing (torch.jit.trace, gone in 2.16) go through torch.export for both (ONNX then needs
onnxscript).

ONEDNN_MAX_CPU_ISA=AVX2 in the environment limits OpenVINO's CPU plugin to AVX2 kernels (its
runtime model then names brgconv_avx2_f32 where it named brgconv_avx512_f32), as
ATEN_CPU_CAPABILITY=avx2 does PyTorch's own kernels.

The scripts import it by path, as timing.py:
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))

Runtimes (the --runtime option of the scripts, one per process so that peak memory is each one's own):
  torch            PyTorch eager, float32
  torch-bf16       PyTorch eager, bfloat16 weights and activations
  openvino-f32     OpenVINO, INFERENCE_PRECISION_HINT f32
  openvino         OpenVINO with its default precision hint (bf16 on CPUs with AMX or AVX-512 BF16)
  onnxruntime      ONNX Runtime, float32 (the exported graph and weights in a temporary folder)
"""

import os
import resource
import sys
import tempfile

RUNTIMES = ("torch", "torch-bf16", "openvino-f32", "openvino", "onnxruntime")


def peak_rss_mib():
    """Peak resident size of this process so far (getrusage), in MiB."""
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def runtime_arg(argv, default="torch"):
    """The value of --runtime=NAME in argv (removed from it), else default."""
    for i, a in enumerate(argv):
        if a.startswith("--runtime="):
            name = a.split("=", 1)[1]
            del argv[i]
            if name not in RUNTIMES:
                sys.exit(f"unknown runtime {name}; one of {', '.join(RUNTIMES)}")
            return name
    return default


def describe(runtime):
    """The runtime's name and version, for the printed figures."""
    if runtime.startswith("openvino"):
        import openvino

        hint = "f32" if runtime == "openvino-f32" else "default precision hint"
        return f"OpenVINO {openvino.__version__} ({hint})"
    if runtime == "onnxruntime":
        import onnxruntime

        return f"ONNX Runtime {onnxruntime.__version__} float32"
    import torch

    return f"torch {torch.__version__} {'bfloat16' if runtime == 'torch-bf16' else 'float32'}"


def cache_dir(cache_key):
    return os.path.join(os.environ.get("TAVRIN_PEER_CACHE", "/tmp/tavrin-peers"), cache_key)


def converted(runtime, cache_key):
    """Whether the cache holds the runtime's conversion of cache_key."""
    name = "model.onnx" if runtime == "onnxruntime" else "openvino.xml"
    return os.path.exists(os.path.join(cache_dir(cache_key), name))


def can_trace():
    import torch

    return hasattr(torch.jit, "trace")


def exported(module, example_inputs):
    """module as OpenVINO's PyTorch frontend takes it: the module itself where TorchScript tracing
    exists, else its torch.export program."""
    import torch

    if can_trace():
        return module
    return torch.export.export(module, tuple(example_inputs))


class Compiled:
    """A module compiled for a peer runtime; call with the example inputs' tensors (same order),
    get the first output back as a torch tensor. `precision` tells the precision the CPU plugin
    chose for OpenVINO."""

    def __init__(self, module, example_inputs, runtime, threads, cache_key=None, input_names=None):
        """cache_key: a name for the converted model under $TAVRIN_PEER_CACHE (default
        /tmp/tavrin-peers), so later rounds skip the conversion; only for modules that are the same
        every time (fixed seed or weights from a file). module may be None when the cache holds the
        conversion (see converted())."""
        import torch

        self.runtime = runtime
        cache = None
        if cache_key:
            cache = cache_dir(cache_key)
            os.makedirs(cache, exist_ok=True)
        self.precision = "f32"
        example_inputs = tuple(example_inputs)
        names = input_names or [f"in{i}" for i in range(len(example_inputs))]
        if runtime.startswith("openvino"):
            import openvino as ov

            core = ov.Core()
            xml = os.path.join(cache, "openvino.xml") if cache else None
            if xml and os.path.exists(xml):
                model = core.read_model(xml)
            else:
                with torch.no_grad():
                    if can_trace():
                        model = ov.convert_model(module, example_input=example_inputs)
                    else:
                        model = ov.convert_model(exported(module, example_inputs))
                if xml:
                    ov.save_model(model, xml, compress_to_fp16=False)
            config = {"INFERENCE_NUM_THREADS": threads, "PERFORMANCE_HINT": "LATENCY"}
            if runtime == "openvino-f32":
                config["INFERENCE_PRECISION_HINT"] = "f32"
            self.compiled = core.compile_model(model, "CPU", config)
            del model
            self.precision = str(self.compiled.get_property("INFERENCE_PRECISION_HINT"))
            self.request = self.compiled.create_infer_request()
            self.call = self._call_openvino
        elif runtime == "onnxruntime":
            import onnxruntime as ort

            if cache:
                path = os.path.join(cache, "model.onnx")
            else:
                self.folder = tempfile.TemporaryDirectory(prefix="tavrin-ort-")
                path = os.path.join(self.folder.name, "model.onnx")
            if not os.path.exists(path):
                with torch.no_grad():
                    torch.onnx.export(module, example_inputs, path, input_names=names, output_names=["out"],
                                      opset_version=17 if can_trace() else 18, dynamo=not can_trace(),
                                      external_data=True)
            options = ort.SessionOptions()
            options.intra_op_num_threads = threads
            options.inter_op_num_threads = 1
            options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
            self.session = ort.InferenceSession(path, options, providers=["CPUExecutionProvider"])
            self.names = [i.name for i in self.session.get_inputs()]
            self.call = self._call_ort
        else:
            raise ValueError(runtime)

    def _call_openvino(self, *inputs):
        import torch

        result = self.request.infer([t.numpy() for t in inputs], share_inputs=True)
        return torch.from_numpy(result[self.compiled.output(0)].copy())

    def _call_ort(self, *inputs):
        import torch

        out = self.session.run(None, {n: t.numpy() for n, t in zip(self.names, inputs)})
        return torch.from_numpy(out[0])

    def __call__(self, *inputs):
        return self.call(*inputs)
