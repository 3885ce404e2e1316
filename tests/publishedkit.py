"""spandrel's super-resolution and restoration networks at the configurations
their authors published, built from spandrel's own classes with seeded weights
(nothing is downloaded), and saved the ways trainers save them: `.pth` and
`.safetensors`, float32, float16 and bfloat16, bare or inside the wrappers
training code writes (`params_ema`, `params`, `state_dict`, a `module.` prefix).

NETWORKS names each configuration; `state_dict(name)` builds it once per
process; `checkpoint(name, dtype, wrapper, extension)` gives its file's bytes."""
from __future__ import annotations

import functools
import importlib
import io
import re

# name: (module under spandrel's architectures, class, keyword arguments).
# "keys" in the keyword arguments is not the class's: it names the key layout
# the published files use where it differs from the class's own.
_SWINIR = {"img_size": 64, "window_size": 8, "img_range": 1.0, "mlp_ratio": 2.0, "resi_connection": "1conv"}
_SWINIR_M = {**_SWINIR, "embed_dim": 180, "depths": [6] * 6, "num_heads": [6] * 6}
_DRCT = {"img_size": 64, "window_size": 16, "mlp_ratio": 2.0, "upsampler": "pixelshuffle", "resi_connection": "1conv",
         "upscale": 4}
_HAT = {**_DRCT, "conv_scale": 0.01, "overlap_ratio": 0.5}
_DAT = {"img_size": 64, "upscale": 4, "embed_dim": 180, "depth": [6] * 6, "num_heads": [6] * 6,
        "resi_connection": "1conv"}
_GRL = {"img_size": 64, "upscale": 4, "depths": [4, 4, 4, 4], "num_heads_window": [2] * 4,
        "num_heads_stripe": [2] * 4, "window_size": 32, "stripe_size": [64, 64], "stripe_shift": True,
        "mlp_ratio": 2, "anchor_window_down_factor": 2, "local_connection": True, "conv_type": "1conv"}
_ATD = {"img_size": 64, "upscale": 4, "window_size": 16, "mlp_ratio": 2.0, "resi_connection": "1conv"}
_RGT = {"img_size": 64, "upscale": 4, "embed_dim": 180, "split_size": [8, 32], "mlp_ratio": 2.0, "c_ratio": 0.5}
_SRFORMER = {"img_size": 64, "mlp_ratio": 2.0, "resi_connection": "1conv", "upscale": 4}

NETWORKS: dict[str, tuple[str, str, dict]] = {
    "ESRGAN x4 (old keys)": ("ESRGAN", "ESRGAN", {"scale": 4}),
    "Real-ESRGAN x4plus": ("ESRGAN", "ESRGAN", {"scale": 4, "keys": "new"}),
    "Real-ESRGAN x2plus": ("ESRGAN", "ESRGAN", {"in_nc": 12, "scale": 4, "shuffle_factor": 2, "keys": "new"}),
    "Compact x4 (general v3)": ("Compact", "Compact", {"num_feat": 64, "num_conv": 32, "upscale": 4}),
    "Compact x2": ("Compact", "Compact", {"num_feat": 64, "num_conv": 16, "upscale": 2}),
    "SPAN x4": ("SPAN", "SPAN", {"num_in_ch": 3, "num_out_ch": 3, "feature_channels": 48, "upscale": 4}),
    "SPAN x2": ("SPAN", "SPAN", {"num_in_ch": 3, "num_out_ch": 3, "feature_channels": 48, "upscale": 2}),
    "OmniSR x4": ("OmniSR", "OmniSR", {"num_feat": 64, "res_num": 5, "window_size": 8, "up_scale": 4}),
    "RealPLKSR x4": ("PLKSR", "RealPLKSR", {"dim": 64, "n_blocks": 28, "upscaling_factor": 4}),
    "SwinIR-M classical x2": ("SwinIR", "SwinIR", {**_SWINIR_M, "upscale": 2, "upsampler": "pixelshuffle"}),
    "SwinIR-M classical x4": ("SwinIR", "SwinIR", {**_SWINIR_M, "upscale": 4, "upsampler": "pixelshuffle"}),
    "SwinIR light x4": ("SwinIR", "SwinIR", {**_SWINIR, "embed_dim": 60, "depths": [6] * 4, "num_heads": [6] * 4,
                                             "upscale": 4, "upsampler": "pixelshuffledirect"}),
    "SwinIR-M real-world x4": ("SwinIR", "SwinIR", {**_SWINIR_M, "upscale": 4, "upsampler": "nearest+conv"}),
    "SwinIR-L real-world x4": ("SwinIR", "SwinIR", {**_SWINIR, "embed_dim": 240, "depths": [6] * 9,
                                                    "num_heads": [8] * 9, "upscale": 4, "upsampler": "nearest+conv",
                                                    "resi_connection": "3conv"}),
    "SwinIR-M denoising": ("SwinIR", "SwinIR", {**_SWINIR_M, "img_size": 128, "upscale": 1, "upsampler": ""}),
    "SwinIR-M JPEG": ("SwinIR", "SwinIR", {**_SWINIR_M, "img_size": 126, "window_size": 7, "in_chans": 1,
                                           "img_range": 255.0, "upscale": 1, "upsampler": ""}),
    "Swin2SR classical x2": ("Swin2SR", "Swin2SR", {**_SWINIR_M, "upscale": 2, "upsampler": "pixelshuffle"}),
    "Swin2SR real-world x4": ("Swin2SR", "Swin2SR", {**_SWINIR_M, "upscale": 4, "upsampler": "nearest+conv"}),
    "Swin2SR light x2": ("Swin2SR", "Swin2SR", {**_SWINIR, "embed_dim": 60, "depths": [6] * 4, "num_heads": [6] * 4,
                                                "upscale": 2, "upsampler": "pixelshuffledirect"}),
    "HAT-S x4": ("HAT", "HAT", {**_HAT, "compress_ratio": 24, "squeeze_factor": 24, "embed_dim": 144,
                                "depths": [6] * 6, "num_heads": [6] * 6}),
    "HAT x4": ("HAT", "HAT", {**_HAT, "compress_ratio": 3, "squeeze_factor": 30, "embed_dim": 180,
                              "depths": [6] * 6, "num_heads": [6] * 6}),
    "HAT-L x4": ("HAT", "HAT", {**_HAT, "compress_ratio": 3, "squeeze_factor": 30, "embed_dim": 180,
                                "depths": [6] * 12, "num_heads": [6] * 12}),
    "DAT x4": ("DAT", "DAT", {**_DAT, "split_size": [8, 32], "expansion_factor": 4.0}),
    "DAT-S x4": ("DAT", "DAT", {**_DAT, "split_size": [8, 16], "expansion_factor": 2.0}),
    "DAT-2 x4": ("DAT", "DAT", {**_DAT, "split_size": [8, 32], "expansion_factor": 2.0}),
    "DAT-light x4": ("DAT", "DAT", {**_DAT, "embed_dim": 60, "depth": [18], "num_heads": [6], "split_size": [8, 32],
                                    "expansion_factor": 2.0, "upsampler": "pixelshuffledirect"}),
    "DRCT x4": ("DRCT", "DRCT", {**_DRCT, "embed_dim": 180, "depths": [6] * 6, "num_heads": [6] * 6, "gc": 32}),
    "DRCT-L x4": ("DRCT", "DRCT", {**_DRCT, "embed_dim": 180, "depths": [6] * 12, "num_heads": [6] * 12, "gc": 32}),
    "ATD x4": ("ATD", "ATD", {**_ATD, "embed_dim": 210, "depths": [6] * 6, "num_heads": [6] * 6, "category_size": 256,
                              "num_tokens": 128, "reducted_dim": 20, "convffn_kernel_size": 5,
                              "upsampler": "pixelshuffle"}),
    "ATD-light x4": ("ATD", "ATD", {**_ATD, "embed_dim": 48, "depths": [6] * 4, "num_heads": [4] * 4,
                                    "category_size": 128, "num_tokens": 64, "reducted_dim": 8,
                                    "convffn_kernel_size": 7, "mlp_ratio": 1.0, "upsampler": "pixelshuffledirect"}),
    "RGT x4": ("RGT", "RGT", {**_RGT, "depth": [6] * 8, "num_heads": [6] * 8}),
    "RGT-S x4": ("RGT", "RGT", {**_RGT, "depth": [6] * 6, "num_heads": [6] * 6}),
    "CRAFT x4": ("CRAFT", "CRAFT", {"upscale": 4, "window_size": 16, "embed_dim": 48, "depths": [2] * 4,
                                    "num_heads": [6] * 4, "split_size_0": 4, "split_size_1": 16}),
    "SCUNet": ("SCUNet", "SCUNet", {"config": [4] * 7, "dim": 64}),
    "SRFormer x4": ("SRFormer", "SRFormer", {**_SRFORMER, "window_size": 22, "embed_dim": 180, "depths": [6] * 6,
                                             "num_heads": [6] * 6, "upsampler": "pixelshuffle"}),
    "SRFormer-light x4": ("SRFormer", "SRFormer", {**_SRFORMER, "window_size": 16, "embed_dim": 60,
                                                   "depths": [6] * 4, "num_heads": [6] * 4,
                                                   "upsampler": "pixelshuffledirect"}),
    "GRL-T x4": ("GRL", "GRL", {**_GRL, "embed_dim": 64, "upsampler": "pixelshuffledirect"}),
    "GRL-S x4": ("GRL", "GRL", {**_GRL, "embed_dim": 128, "upsampler": "pixelshuffle"}),
    "GRL-B x4": ("GRL", "GRL", {**_GRL, "embed_dim": 180, "depths": [4, 4, 8, 8, 8, 4, 4], "num_heads_window": [3] * 7,
                                "num_heads_stripe": [3] * 7, "upsampler": "pixelshuffle"}),
}

# Architectures that spandrel_extra_arches adds to spandrel.
_EXTRA = {"SRFormer"}

WRAPPERS = ("bare", "params_ema", "params", "state_dict", "module.")


def _architecture_class(module: str, name: str):
    package = "spandrel_extra_arches" if module in _EXTRA else "spandrel"
    return getattr(importlib.import_module(f"{package}.architectures.{module}"), name)


def _new_esrgan_keys(state: dict, blocks: int) -> dict:
    """The key layout Real-ESRGAN's files use (conv_first, body.N.rdbM.convK,
    conv_body, conv_up1, ...) for the state of spandrel's ESRGAN class."""
    renamed, tail = {}, []
    for key, value in state.items():
        block = re.match(r"model\.1\.sub\.(\d+)\.RDB(\d)\.conv(\d)\.0\.(weight|bias)$", key)
        if block:
            renamed["body.{}.rdb{}.conv{}.{}".format(*block.groups())] = value
        elif key.startswith(f"model.1.sub.{blocks}."):
            renamed["conv_body." + key.rsplit(".", 1)[1]] = value
        elif key.startswith("model.0."):
            renamed["conv_first." + key.rsplit(".", 1)[1]] = value
        else:
            tail.append((int(key.split(".")[1]), key.rsplit(".", 1)[1], value))
    names = ["conv_up1", "conv_up2", "conv_hr", "conv_last"]
    positions = sorted({position for position, _, _ in tail})
    for position, kind, value in tail:
        renamed[f"{names[positions.index(position)]}.{kind}"] = value
    return renamed


@functools.lru_cache(maxsize=None)
def state_dict(name: str) -> dict:
    """The float32 state of network `name`, seeded weights (built once)."""
    import torch

    module, cls, config = NETWORKS[name]
    config = dict(config)
    keys = config.pop("keys", None)
    torch.manual_seed(0)
    state = {key: value.detach().clone() for key, value in _architecture_class(module, cls)(**config).state_dict().items()}
    if keys == "new":
        state = _new_esrgan_keys(state, 23)
    return state


def checkpoint(name: str, dtype, wrapper: str = "bare", extension: str = ".pth") -> bytes:
    """The bytes of network `name` saved with its floating-point tensors in
    `dtype`, inside `wrapper`, as `.pth` (torch.save) or `.safetensors`
    (whose files hold no wrapper but the `module.` prefix)."""
    import torch

    state = {key: value.to(dtype) if value.is_floating_point() else value for key, value in state_dict(name).items()}
    if wrapper == "module.":
        state = {"module." + key: value for key, value in state.items()}
    if extension == ".safetensors":
        from safetensors.torch import save

        assert wrapper in ("bare", "module."), wrapper
        return save({key: value.contiguous() for key, value in state.items()})
    if wrapper in ("params_ema", "params", "state_dict"):
        state = {wrapper: state, "iter": 400000} if wrapper != "state_dict" else {"state_dict": state, "epoch": 12}
    stream = io.BytesIO()
    torch.save(state, stream)
    return stream.getvalue()
