"""A face-detection network made at test time, frames it can find faces in,
and a NumPy transcription of the detector's pipeline to hold results against.

The network reads its (1, 3, H, W) input blob (RGB planes normalised as
(v - 0.5) * 255/128) back as u = (blob + 1) / 2, about the frame's values in
0..1, and averages u over every cell of each stride. Per anchor row:
  score          = gain(stride) * mean red of the cell
  box distances  = (0, 0, n, n), n = 1 + 3 * mean green of the cell
  landmarks      = n * FRACTIONS (x, y offsets from the cell's top-left)
all in units of the stride. So a bright square covering exactly one cell of
the one stride whose gain is 1 (32 by default; the other strides score below
any threshold used) yields one face: score ~ its red value, box from the
cell's top-left corner n strides wide, landmarks at the five-point template's
places inside it. Two-anchor layouts repeat every row once.

Tests and benchmarks import this module as `facekit`."""
from __future__ import annotations

import numpy as np
from onnx import helper

import modelkit
from quorvel.color.bgr import bgr_to_rgb, rgb_to_bgr
from quorvel.transform.affine import crop_from_kps
from quorvel.transform.resize import INTER_AUTO, resize
from quorvel.utils.blob import to_blob
from quorvel.utils.elemkind import to_float32

# The five-point alignment template (112-pixel form), as fractions of its side.
TEMPLATE_112 = np.array(
    [[38.2946, 51.6963], [73.5318, 51.5014], [56.0252, 71.7366], [41.5493, 92.3655], [70.7299, 92.2041]],
    np.float32,
)
FRACTIONS = (TEMPLATE_112 / 112.0).reshape(-1)
LAYOUTS = {6: ([8, 16, 32], 2, False), 9: ([8, 16, 32], 2, True),
           10: ([8, 16, 32, 64, 128], 1, False), 15: ([8, 16, 32, 64, 128], 1, True)}
ACTIVE_STRIDE = 32
QUIET_GAIN = 0.4  # scores of the other strides stay below 0.5


def detector_model(outputs: int = 9, height: int = 640, width: int = 640, batch_axis: bool = False,
                   kps_columns: int = 10, rows_scale: int = 1) -> bytes:
    """ONNX bytes of the test detector with 6, 9, 10 or 15 outputs in the head
    layout's order (12 gives three extra score maps after a 9-output head).
    `batch_axis` gives every map a leading axis of 1; `rows_scale` > 1 makes
    the maps that many times too long (a wrong layout for the input)."""
    strides, anchors, kps = LAYOUTS[9 if outputs == 12 else outputs]
    nodes = [helper.make_node("Mul", ["input", "half"], ["scaled"]),
             helper.make_node("Add", ["scaled", "half"], ["u"])]
    consts = {"half": np.float32(0.5), "box_pattern": np.array([0, 0, 1, 1], np.float32),
              "kps_pattern": np.resize(FRACTIONS, kps_columns).astype(np.float32),
              "three": np.float32(3.0), "one": np.float32(1.0)}
    groups = {"score": [], "box": [], "kps": []}
    for s in strides:
        h, w = height // s, width // s
        rows = h * w * anchors * rows_scale
        p = f"s{s}_"
        consts[p + "gain"] = np.float32(1.0 if s == ACTIVE_STRIDE else QUIET_GAIN)
        consts[p + "cells"] = np.array([h * w, 1, 3], np.int64)
        consts[p + "rows"] = np.array(([1] if batch_axis else []) + [rows, 3], np.int64)
        nodes += [
            helper.make_node("AveragePool", ["u"], [p + "pool"], kernel_shape=[s, s], strides=[s, s]),
            helper.make_node("Transpose", [p + "pool"], [p + "hwc"], perm=[0, 2, 3, 1]),
            helper.make_node("Reshape", [p + "hwc", p + "cells"], [p + "cell"]),
            helper.make_node("Concat", [p + "cell"] * (anchors * rows_scale), [p + "anchor"], axis=1),
            helper.make_node("Reshape", [p + "anchor", p + "rows"], [p + "flat"]),
            helper.make_node("Split", [p + "flat"], [p + "red", p + "green", p + "blue"], axis=-1),
            helper.make_node("Mul", [p + "red", p + "gain"], [p + "score"]),
            helper.make_node("Mul", [p + "green", "three"], [p + "green3"]),
            helper.make_node("Add", [p + "green3", "one"], [p + "units"]),
            helper.make_node("Mul", [p + "units", "box_pattern"], [p + "box"]),
            helper.make_node("Mul", [p + "units", "kps_pattern"], [p + "kps"]),
        ]
        lead = [1] if batch_axis else []
        groups["score"].append((p + "score", np.float32, lead + [rows, 1]))
        groups["box"].append((p + "box", np.float32, lead + [rows, 4]))
        groups["kps"].append((p + "kps", np.float32, lead + [rows, kps_columns]))
    outs = groups["score"] + groups["box"] + (groups["kps"] if kps else [])
    if outputs == 12:
        for name, dtype, shape in groups["score"]:
            nodes.append(helper.make_node("Identity", [name], [name + "_again"]))
            outs.append((name + "_again", dtype, shape))
    return modelkit.make_model(nodes, [("input", np.float32, [1, 3, height, width])], outs, consts)


def detector_engine(**model) -> bytes:
    return modelkit.build_engine(detector_model(**model))


def draw_faces(height: int, width: int, faces, dtype=np.float32) -> np.ndarray:
    """A black BGR frame with one square per (x, y, side, red, green): red sets
    the score, green the box size (n = 1 + 3 * green strides)."""
    frame = np.zeros((height, width, 3), np.float32)
    for x, y, side, red, green in faces:
        frame[y : y + side, x : x + side, 2] = red
        frame[y : y + side, x : x + side, 1] = green
    if dtype == np.uint8:
        return np.round(frame * 255).astype(np.uint8)
    return frame.astype(dtype)


def expected_face(x, y, red, green, det_scale, stride=ACTIVE_STRIDE):
    """Box, score and landmarks (frame pixels) of a square whose canvas cell
    starts at (x, y) canvas pixels; u-values as the network reads them."""
    u_red, u_green = 0.99609375 * red + 0.001953125, 0.99609375 * green + 0.001953125
    n = 1 + 3 * u_green
    box = np.array([x, y, x + n * stride, y + n * stride]) / det_scale
    kps = (np.array([x, y]) + n * stride * TEMPLATE_112 / 112.0) / det_scale
    return box, u_red, kps


# ---- the pipeline, transcribed to NumPy array steps ---------------------------------


def distance2bbox(points, distance, max_shape=None):
    points, distance = points.astype(np.float32), distance.astype(np.float32)
    x1 = points[:, 0] - distance[:, 0]
    y1 = points[:, 1] - distance[:, 1]
    x2 = points[:, 0] + distance[:, 2]
    y2 = points[:, 1] + distance[:, 3]
    if max_shape is not None:
        x1, x2 = x1.clip(0, max_shape[1]), x2.clip(0, max_shape[1])
        y1, y2 = y1.clip(0, max_shape[0]), y2.clip(0, max_shape[0])
    return np.stack([x1, y1, x2, y2], axis=-1)


def distance2kps(points, distance, max_shape=None):
    points, distance = points.astype(np.float32), distance.astype(np.float32)
    preds = []
    for i in range(distance.shape[1]):
        bound = (max_shape[1] if i % 2 == 0 else max_shape[0]) if max_shape else np.inf
        preds.append((points[:, i % 2] + distance[:, i]).clip(0, bound))
    return np.stack(preds, axis=-1)


def anchor_centres(height, width, stride, anchors):
    centres = np.stack(np.mgrid[:height, :width][::-1], axis=-1).astype(np.float32)
    centres = (centres * stride).reshape(-1, 2)
    if anchors > 1:
        centres = np.stack([centres] * anchors, axis=1).reshape(-1, 2)
    return centres


def decode(net_outs, input_height, input_width, strides, anchors, use_kps, threshold):
    scores_list, bboxes_list, kpss_list = [], [], []
    fmc = len(strides)
    net_outs = [o[0] if o.ndim == 3 else o for o in net_outs]
    for idx, stride in enumerate(strides):
        scores = net_outs[idx].astype(np.float32)
        bbox_preds = net_outs[idx + fmc].astype(np.float32) * stride
        centres = anchor_centres(input_height // stride, input_width // stride, stride, anchors)
        pos_inds = np.where(scores >= threshold)[0]
        bboxes = distance2bbox(centres, bbox_preds)
        scores_list.append(scores[pos_inds])
        bboxes_list.append(bboxes[pos_inds])
        if use_kps:
            kps_preds = net_outs[idx + fmc * 2].astype(np.float32) * stride
            kpss = distance2kps(centres, kps_preds).reshape(kps_preds.shape[0], -1, 2)
            kpss_list.append(kpss[pos_inds])
    return scores_list, bboxes_list, kpss_list


def nms(dets, thresh):
    x1, y1, x2, y2, scores = dets[:, 0], dets[:, 1], dets[:, 2], dets[:, 3], dets[:, 4]
    areas = (x2 - x1 + 1) * (y2 - y1 + 1)
    order = scores.argsort(kind="stable")[::-1]
    keep = []
    while order.size > 0:
        i = order[0]
        keep.append(i)
        xx1 = np.maximum(x1[i], x1[order[1:]]).astype(np.float32)
        yy1 = np.maximum(y1[i], y1[order[1:]]).astype(np.float32)
        xx2 = np.minimum(x2[i], x2[order[1:]]).astype(np.float32)
        yy2 = np.minimum(y2[i], y2[order[1:]]).astype(np.float32)
        w = np.maximum(0.0, xx2 - xx1 + 1)
        h = np.maximum(0.0, yy2 - yy1 + 1)
        inter = w * h
        ovr = inter / (areas[i] + areas[order[1:]] - inter)
        order = order[np.where(ovr <= thresh)[0] + 1]
    return keep


def letterbox(image, input_size):
    im_ratio = float(image.shape[0]) / image.shape[1]
    model_ratio = float(input_size[1]) / input_size[0]
    if im_ratio > model_ratio:
        new_height = input_size[1]
        new_width = int(new_height / im_ratio)
    else:
        new_width = input_size[0]
        new_height = int(new_width * im_ratio)
    det_scale = np.float32(new_height) / image.shape[0]
    det_image = np.zeros((input_size[1], input_size[0], 3), dtype=np.float32)
    det_image[:new_height, :new_width, :] = resize(image, (new_width, new_height))
    return det_image, det_scale


class Reference:
    """The detector's steps as NumPy array operations around the package's
    image functions, running the network with ONNX Runtime."""

    def __init__(self, model: bytes, input_size=(640, 640), nms_thresh=0.4, det_thresh=0.5):
        import onnxruntime as ort

        self.session = ort.InferenceSession(model, providers=["CPUExecutionProvider"])
        self.strides, self.anchors, self.use_kps = LAYOUTS[len(self.session.get_outputs())]
        self.input_size, self.nms_thresh, self.det_thresh = input_size, nms_thresh, det_thresh
        self.input_buffer = np.empty((1, 3, input_size[1], input_size[0]), np.float32)

    def forward(self, det_image, threshold, net_outs=None):
        """Decoded candidates; `net_outs` stands in for the network's outputs when given."""
        blob = to_blob(det_image, scalefactor=1.0 / (128 / 255), size=self.input_size, mean=(0.5, 0.5, 0.5))
        self.input_buffer[:] = blob  # the engine's bound input
        outs = self.session.run(None, {"input": self.input_buffer}) if net_outs is None else net_outs
        return decode(outs, blob.shape[2], blob.shape[3], self.strides, self.anchors, self.use_kps, threshold)

    def get(self, image, crop_size=512, max_num=0, metric="default", net_outs=None):
        image = to_float32(bgr_to_rgb(image))
        det_image, det_scale = letterbox(image, self.input_size)
        scores_list, bboxes_list, kpss_list = self.forward(det_image, self.det_thresh, net_outs)
        return self.finish(image, det_scale, scores_list, bboxes_list, kpss_list, crop_size, max_num, metric)

    def finish(self, image, det_scale, scores_list, bboxes_list, kpss_list, crop_size, max_num, metric):
        if len(scores_list) == 0:
            return []
        scores = np.vstack(scores_list).astype(np.float32)
        order = scores.ravel().argsort(kind="stable")[::-1]
        bboxes = np.vstack(bboxes_list).astype(np.float32) / det_scale
        pre_det = np.hstack((bboxes, scores))[order]
        keep = nms(pre_det, self.nms_thresh)
        det = pre_det[keep]
        kpss = None
        if self.use_kps:
            kpss = (np.vstack(kpss_list).astype(np.float32) / det_scale)[order][keep]
        if 0 < max_num < det.shape[0]:
            area = (det[:, 2] - det[:, 0]) * (det[:, 3] - det[:, 1])
            center = np.array([image.shape[0] // 2, image.shape[1] // 2], np.float32)
            offsets = np.vstack([(det[:, 0] + det[:, 2]) / 2 - center[1], (det[:, 1] + det[:, 3]) / 2 - center[0]])
            values = area if metric == "max" else area - np.sum(np.power(offsets, 2.0), 0) * 2.0
            bindex = values.argsort(kind="stable")[::-1][:max_num]
            det = det[bindex]
            kpss = kpss[bindex] if kpss is not None else None
        image = rgb_to_bgr(image)
        faces = []
        for i in range(det.shape[0]):
            if kpss is None:
                continue
            crop, matrix = crop_from_kps(image, kpss[i], crop_size * 2)
            crop = resize(crop, (crop_size, crop_size), interpolation=INTER_AUTO)
            matrix /= 2
            faces.append(dict(bbox=det[i, 0:4].astype(np.float32), score=det[i, 4], kps=kpss[i],
                              image=crop, matrix=matrix))
        return faces
