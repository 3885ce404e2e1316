import facenets
import modelkit
import numpy as np
import pytest

from quorvel.face import facetrade
from quorvel.face.facetrade import TrtFaceSwap
from quorvel.face.latentgrid import load_latentgrid
from quorvel.face.schema import QvFace


@pytest.fixture(scope="module")
def engines():
    return modelkit.engine_cache(lambda **model: modelkit.build_engine(facenets.swap_model(**model)))


@pytest.fixture
def swapper(engines, capsys):
    return modelkit.quiet_runner(TrtFaceSwap, engines, capsys)


def records(rng, height=512, width=512):
    target = QvFace(bbox=np.zeros(4, np.float32), score=np.float32(1), kps=np.zeros((5, 2), np.float32),
                    image=rng.random((height, width, 3), dtype=np.float32), matrix=np.eye(2, 3))
    source = QvFace(bbox=None, score=None, kps=None, image=None, matrix=None,
                    embedding=None, normed_embedding=facenets.unit_vector(rng))
    return target, source


def test_construction_prints_banner_and_five_lines(engines, capsys):
    runner = TrtFaceSwap(model_bytes=engines())
    out = capsys.readouterr().out.splitlines()
    assert out[0].startswith("face swap engine loaded \u2714  tensors: ")
    assert out[1:] == ["Input names: ['target', 'source']", "Output names: ['output']",
                       "Input shape: [1, 3, 128, 128]", "Input size: (128, 128)", "Output shape: [1, 3, 128, 128]"]
    assert (runner.input_mean, runner.input_std) == (0.0, 1.0)
    assert runner.input_buffer is None and runner.latent_buffer is None
    grid = runner.latentgrid
    assert grid.dtype == np.float32 and grid.shape == (512, 512)
    np.testing.assert_array_equal(grid, load_latentgrid())


@pytest.mark.parametrize("height, width", [(512, 512), (256, 200), (128, 128)])
def test_get_matches_the_direct_network_run(swapper, rng, height, width):
    runner = swapper()
    target, source = records(rng, height, width)
    result = runner.get(target, source)
    assert result.shape == (height, width, 3) and result.dtype == np.float32
    expected = facenets.swap_reference(facenets.swap_model(), target.image, source.normed_embedding)
    np.testing.assert_allclose(result, expected, atol=1e-5)


def test_the_source_identity_matters_and_records_stay(swapper, rng):
    runner = swapper()
    target, source = records(rng)
    other = facenets.unit_vector(rng)
    fields = {k: getattr(target, k) for k in ("bbox", "score", "kps", "image", "matrix", "embedding")}
    image_copy, emb_copy = target.image.copy(), source.normed_embedding.copy()
    first = runner.get(target, source)
    first_copy = first.copy()
    source2 = QvFace(None, None, None, None, None, None, other)
    second = runner.get(target, source2)
    assert first is not second
    np.testing.assert_array_equal(first, first_copy)
    assert np.abs(first - second).max() > 0.05
    assert all(getattr(target, k) is v for k, v in fields.items())
    np.testing.assert_array_equal(target.image, image_copy)
    np.testing.assert_array_equal(source.normed_embedding, emb_copy)
    assert set(vars(target)) == set(vars(source)) == {"bbox", "score", "kps", "image", "matrix", "embedding",
                                                      "normed_embedding"}


def test_results_are_clipped_twice(swapper, rng, monkeypatch):
    runner = swapper()
    target, source = records(rng, 300, 300)
    wild = rng.standard_normal((1, 3, 128, 128)).astype(np.float32) * 3
    monkeypatch.setattr(runner, "forward", lambda img, latent: wild, raising=False)
    result = runner.get(target, source)
    assert result.min() >= 0.0 and result.max() <= 1.0
    assert (result == 0.0).any() and (result == 1.0).any()


def test_forward_normalises_and_copies(swapper, rng):
    runner = swapper()
    runner.input_mean, runner.input_std = 0.25, 0.5
    img = rng.random((1, 3, 128, 128), dtype=np.float32)
    latent = facenets.unit_vector(rng).reshape(1, 512)
    out = runner.forward(img, latent)
    again = runner.forward(img * 0, latent)
    expected = modelkit.run_onnx(facenets.swap_model(), {"target": (img - 0.25) / 0.5, "source": latent})[0]
    np.testing.assert_allclose(out, expected, atol=1e-5)
    assert out is not again and out is not runner.d_outputs["output"]


def test_larger_output_and_float16_embedding(swapper, rng):
    runner = swapper(out_side=256)
    assert runner.output_shape == [1, 3, 256, 256]
    target, source = records(rng)
    source.normed_embedding = source.normed_embedding.astype(np.float16)
    result = runner.get(target, source)
    expected = facenets.swap_reference(facenets.swap_model(out_side=256), target.image, source.normed_embedding)
    np.testing.assert_allclose(result, expected, atol=1e-5)


@pytest.mark.parametrize("field", ["image", "normed_embedding"])
def test_missing_fields_fail_the_assertion(swapper, rng, field):
    runner = swapper()
    target, source = records(rng)
    setattr(target if field == "image" else source, field, None)
    with pytest.raises(AssertionError):
        runner.get(target, source)


def test_zero_projected_latent_is_refused(swapper, rng, monkeypatch):
    runner = swapper()
    target, source = records(rng)
    source.normed_embedding = np.zeros(512, np.float32)
    with pytest.raises(ValueError, match="zero length"):
        runner.get(target, source)


def test_package_functions_are_read_at_call_time(swapper, rng, monkeypatch):
    runner = swapper()
    target, source = records(rng)
    seen = []
    original = facetrade.to_blob
    monkeypatch.setattr(facetrade, "to_blob", lambda *a: seen.append(a[1:]) or original(*a))
    runner.get(target, source)
    assert seen == [(1.0, (128, 128), (0.0, 0.0, 0.0))]


class InputsOnly:
    """An engine seen without its output tensors."""

    def __init__(self, engine):
        self.engine = engine

    def __iter__(self):
        return iter([n for n in self.engine if n in ("target", "source")])

    def __getattr__(self, name):
        return getattr(self.engine, name)


def test_engines_outside_the_contract_are_refused(engines, swapper, capsys):
    with pytest.raises(ValueError, match=r"needs two inputs .* it has 1: \['target'\]"):
        TrtFaceSwap(model_bytes=engines(inputs=1))
    assert "Input names" not in capsys.readouterr().out
    runner = swapper()
    runner.engine = InputsOnly(runner.engine)
    with pytest.raises(ValueError, match="has no output"):
        runner.initialize()


def test_model_path_wins_over_bytes(engines, tmp_path, capsys):
    path = tmp_path / "swap.engine"
    path.write_bytes(engines())
    runner = TrtFaceSwap(str(path), b"not an engine")
    assert runner.input_names == ["target", "source"]
