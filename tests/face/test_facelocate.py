import types

import facekit
import modelkit
import numpy as np
import pytest

from quorvel.face import facelocate
from quorvel.face.facelocate import TrtFaceDetection
from quorvel.face.schema import QvFace

TEMPLATE = facekit.TEMPLATE_112.astype(np.float64)


@pytest.fixture(scope="module")
def engines():
    return modelkit.engine_cache(facekit.detector_engine)


@pytest.fixture
def detector(engines, capsys):
    return modelkit.quiet_runner(TrtFaceDetection, engines, capsys)


def assert_same_faces(ours, reference):
    assert len(ours) == len(reference)
    for face, expected in zip(ours, reference):
        assert isinstance(face, QvFace)
        for name in ("bbox", "score", "kps", "image", "matrix"):
            got, want = getattr(face, name), expected[name]
            assert got.dtype == want.dtype and got.shape == np.shape(want), name
            np.testing.assert_array_equal(got, want, err_msg=name)


# ---- set-up ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "outputs, fmc, strides, anchors, use_kps",
    [(6, 3, [8, 16, 32], 2, False), (9, 3, [8, 16, 32], 2, True),
     (10, 5, [8, 16, 32, 64, 128], 1, False), (15, 5, [8, 16, 32, 64, 128], 1, True)],
)
def test_head_layout_follows_the_number_of_outputs(engines, capsys, outputs, fmc, strides, anchors, use_kps):
    det = TrtFaceDetection(model_bytes=engines(outputs=outputs))
    banner = capsys.readouterr().out
    assert banner.startswith("face detection engine loaded \u2714  tensors: ") and banner.count("\n") == 1
    assert (det.fmc, det._feat_stride_fpn, det._num_anchors, det.use_kps) == (fmc, strides, anchors, use_kps)
    assert det.output_names == [name for name in det.engine if name != "input"]
    assert det.input_tensor == "input" and det.input_size == (640, 640)
    assert (det.nms_thresh, det.det_thresh, det.input_mean, det.input_std) == (0.4, 0.5, 0.5, 128 / 255)
    assert det.center_cache == {} and det.input_buffer is None and det.output_buffer is None
    assert list(vars(det)) == [
        "device_id", "logger", "runtime", "engine", "ctx", "input_size", "center_cache", "nms_thresh",
        "det_thresh", "input_mean", "input_std", "stream", "d_inputs", "d_outputs", "input_tensor",
        "output_names", "use_kps", "_num_anchors", "fmc", "_feat_stride_fpn", "input_buffer", "output_buffer",
    ]


def test_unsupported_output_count_constructs_but_cannot_decode(detector):
    det = detector(outputs=12)
    assert len(det.output_names) == 12 and not hasattr(det, "fmc") and not hasattr(det, "_feat_stride_fpn")
    assert det.use_kps is False and det._num_anchors == 1
    frame = facekit.draw_faces(64, 64, [])
    with pytest.raises(AttributeError, match="fmc"):
        det.get(frame)


def test_input_size_comes_from_the_engine_input(detector):
    det = detector(outputs=9, height=480, width=640)
    assert det.input_size == (640, 480)
    assert [det.d_outputs[n].shape[0] for n in det.output_names[:3]] == [9600, 2400, 600]


def test_pre_process_hands_the_defaults_to_to_blob(detector, monkeypatch):
    det = detector(outputs=9)
    calls = []
    monkeypatch.setattr(facelocate, "to_blob", lambda image, **kw: calls.append((image, kw)) or "blob")
    image = np.zeros((640, 640, 3), np.float32)
    assert det.pre_process(image) == "blob"
    assert calls[0][0] is image
    assert calls[0][1] == {"scalefactor": 255 / 128, "size": (640, 640), "mean": (0.5, 0.5, 0.5)}
    det.input_std = 0
    with pytest.raises(ZeroDivisionError, match="float division by zero"):
        det.pre_process(image)


# ---- mended: output maps that do not fit the layout -------------------------------------


@pytest.mark.parametrize(
    "model, message",
    [
        (dict(outputs=9, rows_scale=2),
         r"output 's8_score' has shape \(25600, 1\); the detector's head needs \(12800, 1\) scores "
         r"for stride 8 on a 640 x 640 input"),
        (dict(outputs=15, kps_columns=7), r"output 's8_kps' has shape \(6400, 7\); .* \(6400, 2L\) landmark"),
    ],
)
def test_maps_that_do_not_fit_the_layout_are_refused(engines, model, message):
    with pytest.raises(ValueError, match=message):
        TrtFaceDetection(model_bytes=engines(**model))


def test_maps_with_a_leading_batch_axis_decode_as_their_single_item(detector):
    frame = facekit.draw_faces(640, 640, [(64, 96, 32, 0.8, 0.2), (320, 320, 32, 0.6, 0.0)])
    flat, batched = detector(outputs=9), detector(outputs=9, batch_axis=True)
    assert batched.d_outputs["s8_score"].shape == (1, 12800, 1)
    faces, expected = batched.get(frame, crop_size=56), flat.get(frame, crop_size=56)
    assert len(faces) == 2
    for a, b in zip(faces, expected):
        np.testing.assert_array_equal(a.bbox, b.bbox)
        np.testing.assert_array_equal(a.kps, b.kps)


# ---- forward and the decoders ----------------------------------------------------------


def test_forward_keeps_rows_at_or_above_the_threshold_per_stride(detector):
    det = detector(outputs=9)
    canvas = facekit.draw_faces(640, 640, [(64, 32, 32, 0.75, 0.0), (0, 0, 32, 0.25, 0.0)])[:, :, ::-1].copy()
    scores, boxes, kpss = det.forward(canvas, 0.5)
    assert [s.shape for s in scores] == [(0, 1), (0, 1), (2, 1)]
    assert [b.shape for b in boxes] == [(0, 4), (0, 4), (2, 4)] and [k.shape for k in kpss] == [(0, 5, 2)] * 2 + [(2, 5, 2)]
    # cell (col 2, row 1) of the 20-wide stride-32 grid: rows 2 * 22 and 2 * 22 + 1
    np.testing.assert_array_equal(boxes[2][:, :2], [[64, 32], [64, 32]])
    exact = float(scores[2][0, 0])
    on_threshold = det.forward(canvas, exact)[0][2]
    assert on_threshold.shape == (2, 1)
    assert det.forward(canvas, np.nextafter(np.float32(exact), np.float32(1)).item())[0][2].shape == (0, 1)
    with pytest.raises(TypeError):
        det.forward(canvas, "0.5")


def test_forward_matches_the_array_steps_and_caches_centres(detector, rng):
    det = detector(outputs=9)
    ref = facekit.Reference(facekit.detector_model(outputs=9))
    canvas = rng.random((640, 640, 3), dtype=np.float32)
    ours = det.forward(canvas, 0.45)
    theirs = ref.forward(canvas, 0.45)
    for got, want in zip(ours, theirs):
        assert len(got) == len(want) == 3
        for a, b in zip(got, want):
            assert a.dtype == np.float32 and a.shape == b.shape
            np.testing.assert_array_equal(a, b)
    assert sorted(det.center_cache) == [(20, 20, 32), (40, 40, 16), (80, 80, 8)]
    centres = det.center_cache[(80, 80, 8)]
    np.testing.assert_array_equal(centres[[0, 1, 2, 3, 160]], [[0, 0], [0, 0], [8, 0], [8, 0], [0, 8]])
    det.forward(canvas, 0.45)
    assert len(det.center_cache) == 3 and det.center_cache[(80, 80, 8)] is centres


def test_boxes_are_not_clipped_but_landmarks_stop_at_zero(detector):
    model = dict(outputs=15, box_pattern=(1, 1, 1, 1), kps_pattern=(-0.5, 0.5) * 4 + (0.5, -0.5))
    det = detector(**model)
    ref = facekit.Reference(facekit.detector_model(**model))
    canvas = facekit.draw_faces(640, 640, [(0, 64, 32, 0.9, 0.0), (64, 0, 32, 0.8, 0.0)])[:, :, ::-1].copy()
    ours, theirs = det.forward(canvas, 0.5), ref.forward(canvas, 0.5)
    boxes, kpss = ours[1][2], ours[2][2]
    assert boxes.shape == (2, 4) and (boxes[:, :2] < 0).any()
    assert (kpss == 0).any() and (kpss >= 0).all()
    for got, want in zip(ours, theirs):
        for a, b in zip(got, want):
            np.testing.assert_array_equal(a, b)


def test_replaced_decoders_are_called_through_the_instance(detector, rng):
    det = detector(outputs=15)
    canvas = rng.random((640, 640, 3), dtype=np.float32)
    fused = det.forward(canvas, 0.3)
    calls = []

    def spy(name):
        own = getattr(TrtFaceDetection, name)

        def call(self, points, distance, max_shape=None):
            calls.append(name)
            return own(self, points, distance, max_shape)

        return types.MethodType(call, det)

    det.distance2bbox, det.distance2kps = spy("distance2bbox"), spy("distance2kps")
    stepped = det.forward(canvas, 0.3)
    assert calls == ["distance2bbox", "distance2kps"] * 5
    for got, want in zip(stepped, fused):
        for a, b in zip(got, want):
            np.testing.assert_array_equal(a, b)


def test_layouts_without_landmarks_find_boxes_but_give_no_faces(detector):
    det = detector(outputs=6)
    frame = facekit.draw_faces(640, 640, [(64, 64, 32, 0.9, 0.0)])
    scores, boxes, kpss = det.forward(frame[:, :, ::-1].copy(), 0.5)
    assert sum(len(s) for s in scores) == 2 and kpss == []
    assert det.get(frame) == []


def test_decoders_and_their_clipping_rules():
    det = object.__new__(TrtFaceDetection)
    points = np.array([[0, 0], [150, 90]], np.float32)
    distance = np.array([[5, 5, 300, 30], [10, 10, 100, 100]], np.float64)
    np.testing.assert_array_equal(det.distance2bbox(points, distance), [[-5, -5, 300, 30], [140, 80, 250, 190]])
    np.testing.assert_array_equal(det.distance2bbox(points, distance, (100, 200)), [[0, 0, 200, 30], [140, 80, 200, 100]])
    offsets = np.array([[-3, -4, 250, 150], [60, 20, -200, -100]], np.float32)
    np.testing.assert_array_equal(det.distance2kps(points, offsets), [[0, 0, 250, 150], [210, 110, 0, 0]])
    np.testing.assert_array_equal(det.distance2kps(points, offsets, (100, 200)), [[0, 0, 200, 100], [200, 100, 0, 0]])
    np.testing.assert_array_equal(det.distance2kps(points, offsets, ()), det.distance2kps(points, offsets))
    assert det.distance2bbox(points, distance).dtype == np.float32


# ---- suppression -------------------------------------------------------------------------


def random_dets(rng, count, dtype=np.float32):
    xy = rng.random((count, 2)) * 600
    wh = 20 + rng.random((count, 2)) * 80
    scores = np.round(rng.random((count, 1)), 2)  # ties happen
    return np.hstack([xy, xy + wh, scores]).astype(dtype)


@pytest.mark.parametrize("count, dtype", [(1, np.float32), (300, np.float32), (2000, np.float32), (200, np.float64)])
def test_nms_matches_the_array_steps(detector, rng, count, dtype):
    det = detector(outputs=9)
    dets = random_dets(rng, count, dtype)
    keep = det.nms(dets)
    assert isinstance(keep, list) and keep == facekit.nms(dets, 0.4)
    assert all(isinstance(i, np.integer) for i in keep)
    np.testing.assert_array_equal(dets[keep], dets[facekit.nms(dets, 0.4)])


def test_nms_reads_five_columns_only_where_the_memory_has_them(detector, rng):
    # Four columns whose shape property claims five.
    class FiveColumns(np.ndarray):
        shape = property(lambda self: (len(self.view(np.ndarray)), 5))

    dets = random_dets(rng, 50)[:, :4].copy()
    with pytest.raises(ValueError, match=r"dets must have five columns .* got shape \(50, 4\)"):
        detector(outputs=9).nms(dets.view(FiveColumns))


def test_nms_with_nan_coordinates_and_scores_matches_the_array_steps(detector, rng):
    det = detector(outputs=9)
    dets = random_dets(rng, 400)
    dets[rng.integers(0, 400, 20), rng.integers(0, 5, 20)] = np.nan
    dets[:5, 2] = np.inf
    with np.errstate(invalid="ignore"):
        assert det.nms(dets) == facekit.nms(dets, 0.4)


def test_nms_overlap_equal_to_the_threshold_survives(detector):
    det = detector(outputs=9)
    # 10 x 10 pixel boxes (inclusive) sharing 5 columns: overlap 50 / 150 = 1/3
    dets = np.array([[0, 0, 9, 9, 0.9], [5, 0, 14, 9, 0.8], [15, 0, 24, 9, 0.7]], np.float32)
    det.nms_thresh = float(np.float32(50) / np.float32(150))
    assert det.nms(dets) == [0, 1, 2]
    det.nms_thresh = 0.33
    assert det.nms(dets) == [0, 2]
    det.nms_thresh = 0.0  # touching boxes (x2 of one == x1 of the next) overlap by one column
    assert det.nms(np.array([[0, 0, 9, 9, 0.9], [9, 0, 18, 9, 0.8]], np.float32)) == [0]


# ---- the pipeline --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "height, width, faces, det_scale",
    [
        (1080, 1920, [(288, 192, 96, 0.9, 0.0), (960, 480, 96, 0.7, 0.5), (1536, 864, 96, 0.8, 0.1)], 1 / 3),
        (1920, 1080, [(96, 96, 96, 0.95, 0.3), (288, 1440, 96, 0.6, 0.0)], 1 / 3),  # portrait: left columns
        (640, 640, [(32, 32, 32, 0.9, 0.0)], 1.0),  # same aspect: full width
    ],
)
def test_faces_land_where_they_were_drawn(detector, height, width, faces, det_scale):
    det = detector(outputs=9)
    frame = facekit.draw_faces(height, width, faces)
    before = frame.copy()
    found = det.get(frame)
    np.testing.assert_array_equal(frame, before)
    ds = np.float32(det_scale)
    expected = []
    for x, y, side, red, green in faces:
        cell = (np.round(np.array([x, y]) * ds / 32) * 32).tolist()
        expected.append(facekit.expected_face(*cell, red, green, ds))
    expected.sort(key=lambda e: -e[1])
    found_scores = [float(f.score) for f in found]
    assert found_scores == sorted(found_scores, reverse=True)
    assert len(found) == len(faces)
    for face, (box, score, kps) in zip(found, expected):
        assert face.score.shape == () and face.score.dtype == np.float32
        np.testing.assert_allclose(face.bbox, box, rtol=1e-5, atol=1e-3)
        np.testing.assert_allclose(face.score, score, rtol=1e-5)
        np.testing.assert_allclose(face.kps, kps, rtol=1e-5, atol=1e-3)
        assert face.image.shape == (512, 512, 3) and face.matrix.shape == (2, 3) and face.matrix.dtype == np.float64
        assert face.embedding is None and face.normed_embedding is None


def test_one_scale_serves_both_axes(detector):
    # 3000 x 1000 fills 640 x 213 of the canvas: det_scale is 213 / 1000 although x shrank by 640 / 3000
    found = detector(outputs=9).get(facekit.draw_faces(1000, 3000, [(600, 300, 300, 0.9, 0.0)]))
    assert len(found) >= 2
    corners = np.array([f.bbox[:2] for f in found]) * np.float32(213 / 1000)
    np.testing.assert_allclose(corners, np.round(corners / 32) * 32, atol=1e-3)
    assert {tuple(c) for c in np.round(corners / 32).astype(int)} <= {(4, 2), (5, 2), (4, 3), (5, 3)}


@pytest.mark.parametrize("outputs", [9, 15])
@pytest.mark.parametrize("dtype", [np.float32, np.uint8])
def test_get_is_the_array_steps_exactly(detector, outputs, dtype):
    det = detector(outputs=outputs)
    ref = facekit.Reference(facekit.detector_model(outputs=outputs))
    frame = facekit.draw_faces(1080, 1920, [(96 * c, 96 * r, 96, 0.5 + 0.02 * (c + r), 0.1 * (c % 4))
                                            for c in range(1, 19, 3) for r in range(1, 10, 3)], dtype)
    assert_same_faces(det.get(frame, crop_size=112), ref.get(frame, crop_size=112))


def test_equal_scores_keep_stacking_order(detector):
    det = detector(outputs=9)
    cells = [(3, 1), (1, 2), (5, 2), (0, 4)]
    frame = facekit.draw_faces(640, 640, [(32 * c, 32 * r, 32, 0.75, 0.0) for c, r in cells])
    found = det.get(frame, crop_size=56)
    tops = [tuple(int(v) for v in f.bbox[:2] / 32) for f in found]
    assert tops == sorted(cells, key=lambda cr: (cr[1], cr[0]))


@pytest.mark.parametrize(
    "max_num, metric, expected",
    [
        (0, "default", ["big corner", "small centre", "mid"]),
        (-1, "max", ["big corner", "small centre", "mid"]),
        (3, "max", ["big corner", "small centre", "mid"]),
        (1, "max", ["big corner"]),
        (2, "max", ["big corner", "mid"]),
        (1, "default", ["small centre"]),
        (2, "anything", ["small centre", "mid"]),
    ],
)
def test_top_n_by_area_or_by_centred_area(detector, max_num, metric, expected):
    det = detector(outputs=9)
    faces = {"big corner": (0, 0, 96, 0.9, 1.0), "small centre": (960, 480, 96, 0.8, 0.0),
             "mid": (1440, 672, 96, 0.7, 0.3)}
    frame = facekit.draw_faces(1080, 1920, faces.values())
    found = det.get(frame, crop_size=56, max_num=max_num, metric=metric)
    lefts = {name: face[0] for name, face in faces.items()}
    assert [next(n for n, x in lefts.items() if abs(f.bbox[0] - x) < 1) for f in found] == expected
    ref = facekit.Reference(facekit.detector_model(outputs=9))
    assert_same_faces(found, ref.get(frame, crop_size=56, max_num=max_num, metric=metric))


@pytest.mark.parametrize("crop_size, shift", [(512, 8 * 1024 // 128), (224, 0), (100, int(8 * 200 / 128))])
def test_crops_put_the_landmarks_on_the_alignment_template(detector, crop_size, shift):
    det = detector(outputs=15)
    frame = facekit.draw_faces(1080, 1920, [(480, 288, 96, 0.9, 0.0)])
    (face,) = det.get(frame, crop_size=crop_size)
    doubled = 2 * crop_size
    base = 112 if doubled % 112 == 0 else 128
    template = (TEMPLATE * doubled / base + [shift if base == 128 else 0, 0]) / 2
    mapped = np.hstack([face.kps, np.ones((5, 1))]) @ face.matrix.T
    np.testing.assert_allclose(mapped, template, atol=2e-3)
    assert face.image.shape == (crop_size, crop_size, 3) and face.image.dtype == np.float32
    # the middle of the crop lies inside the drawn square
    centre = face.image[crop_size // 2, crop_size // 2]
    np.testing.assert_allclose(centre, [0, 0, 0.9], atol=1e-3)


def test_no_face_gives_an_empty_list(detector):
    assert detector(outputs=9).get(facekit.draw_faces(720, 1280, [(64, 64, 96, 0.4, 0.0)])) == []


def test_get_calls_its_steps_through_the_instance(engines, capsys):
    calls = []

    class Traced(TrtFaceDetection):
        pass

    for name in ("forward", "nms", "crop"):
        own = getattr(TrtFaceDetection, name)

        def traced(self, *args, _own=own, _name=name, **kwargs):
            calls.append(_name)
            return _own(self, *args, **kwargs)

        setattr(Traced, name, traced)
    det = Traced(model_bytes=engines(outputs=9))
    det.get(facekit.draw_faces(640, 640, [(32, 32, 32, 0.9, 0.0), (320, 320, 32, 0.8, 0.0)]), crop_size=56)
    assert calls == ["forward", "nms", "crop", "crop"]


@pytest.mark.parametrize(
    "frame, kwargs, error, message",
    [
        (np.zeros((64, 64, 3), np.float32), dict(crop_size=512.0), TypeError,
         "Argument 'crop_size' has incorrect type (expected int, got float)"),
        (np.zeros((64, 64, 3), np.float32), dict(metric=None), TypeError,
         "Argument 'metric' has incorrect type (expected str, got NoneType)"),
        (np.zeros((64, 64, 3), np.float32), dict(max_num=True), TypeError,
         "Argument 'max_num' has incorrect type (expected int, got bool)"),
        (np.zeros((64, 64, 4), np.float32), {}, ValueError, "expected a frame of shape (H, W, 3), got shape (64, 64, 4)"),
        (np.zeros((64, 64), np.float32), {}, ValueError, "expected a frame of shape (H, W, 3), got shape (64, 64)"),
        (np.zeros((1, 10000, 3), np.float32), {}, ValueError,
         "a 10000 x 1 frame is too elongated for the detector's 640 x 640 input: it would fill 640 x 0 pixels"),
        (np.zeros((3000, 2, 3), np.uint8), {}, ValueError,
         "a 2 x 3000 frame is too elongated for the detector's 640 x 640 input: it would fill 0 x 640 pixels"),
        (np.zeros((0, 5, 3), np.float32), {}, ValueError, "the frame is empty (5 x 0)"),
        (np.zeros((64, 64, 3), np.float32), dict(crop_size=-5), ValueError, "crop_size must be positive, got -5"),
        (np.zeros((64, 64, 3), np.float32), dict(crop_size=0), ValueError, "crop_size must be positive, got 0"),
    ],
)
def test_bad_calls_fail_before_any_work(detector, monkeypatch, frame, kwargs, error, message):
    det = detector(outputs=9)
    monkeypatch.setattr(facelocate, "bgr_to_rgb", lambda image: pytest.fail("work started"))
    with pytest.raises(error) as info:
        det.get(frame, **kwargs)
    assert str(info.value) == message
    with pytest.raises(TypeError, match="Argument 'size' has incorrect type"):
        det.crop(frame, np.zeros((5, 2), np.float32), size=2.0)
    with pytest.raises(ValueError, match="^size must be positive, got -5$"):
        det.crop(frame, np.zeros((5, 2), np.float32), size=-5)


def test_module_and_class_surface():
    names = [n for n in vars(facelocate) if not n.startswith("__") or n == "__test__"]
    assert names == ["Optional", "cp", "np", "trt", "bgr_to_rgb", "rgb_to_bgr", "crop_from_kps", "INTER_AUTO",
                     "resize", "to_blob", "to_cupy", "to_numpy", "to_float32", "QvFace", "TrtFaceDetection",
                     "__test__"]
    methods = [n for n in vars(TrtFaceDetection) if not n.startswith("__") or n == "__init__"]
    assert methods == ["__init__", "initialize", "pre_process", "forward", "get", "nms", "distance2bbox",
                       "distance2kps", "crop"]
    assert TrtFaceDetection.get.__annotations__ == {"image": "cp.ndarray", "crop_size": "int", "max_num": "int",
                                                    "metric": "str", "return": "list[QvFace]"}
    assert TrtFaceDetection.forward.__annotations__ == {"image": "cp.ndarray", "threshold": "float"}
    assert TrtFaceDetection.crop.__annotations__["return"] == "tuple[cp.ndarray, cp.ndarray]"
    assert TrtFaceDetection.nms.__doc__ == "Non-Maximum Suppression"
    assert TrtFaceDetection.crop.__doc__ == "Crop face image using keypoints"
    assert TrtFaceDetection.get.__defaults__ == (512, 0, "default")
    assert TrtFaceDetection.distance2kps.__defaults__ == (None,)
