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
