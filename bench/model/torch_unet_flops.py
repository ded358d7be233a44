# Floating-point work of one SD 1.x UNet step (512x512: latent 64x64, batch 2, 77-token context):
# 2*M*N*K summed over the matrix products, convolutions and attention products, as PyTorch's
# FlopCounterMode counts them on a meta-device copy of the diffusers model (no weights, no memory).
# Usage: torch_unet_flops.py <diffusers unet folder with config.json>
import torch, json, sys
from torch.utils.flop_counter import FlopCounterMode
from diffusers import UNet2DConditionModel
cfg = UNet2DConditionModel.load_config(sys.argv[1])
with torch.device("meta"):
    m = UNet2DConditionModel.from_config(cfg)
    x = torch.empty(2, 4, 64, 64); t = torch.empty(2); c = torch.empty(2, 77, 768)
    fc = FlopCounterMode(display=False)
    with fc:
        m(x, t, encoder_hidden_states=c)
tot = fc.get_total_flops()
print("total GFLOP", tot / 1e9)
by = {}
for k, v in fc.get_flop_counts()["Global"].items():
    print(k, v / 1e9)
