"""The random weights the PyTorch reference scripts of the benchmarks give their modules.

The scripts import it by path, as timing.py:
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
"""

import torch


def fill_uniform_fan_in(module, seed=0):
    """Fills the parameters of module in their order from one generator seeded with seed: those of
    two or more dimensions uniform in +-sqrt(3 / fan-in) (fan-in: the elements of one output row),
    vectors named "*.weight" (norm scales) with 1, other vectors (biases) uniform in +-0.05."""
    gen = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for name, p in module.named_parameters():
            if p.ndim >= 2:
                a = (3.0 / p[0].numel()) ** 0.5
                p.copy_((torch.rand(p.shape, generator=gen) * 2 - 1) * a)
            elif name.endswith(".weight"):
                p.fill_(1.0)
            else:
                p.copy_((torch.rand(p.shape, generator=gen) * 2 - 1) * 0.05)
    return module
