"""3D lookup-table grading against a vectorised NumPy trilinear implementation and
OpenColorIO's CPU processor applying the same table (Lut3DTransform in memory; it grades
in place, so its side copies the image first, as ours writes a new array). The floor
column is our time over the memory-traffic floor (image read, result written)."""
import numpy as np
from harness import SIZES, report, test_image, traffic

from quorvel.color.cubegrade import cubegrade

try:
    import PyOpenColorIO as ocio
except ImportError:  # optional peer
    ocio = None


def numpy_trilinear(image, lut):
    """Trilinear interpolation in float32 with whole-array NumPy operations."""
    n = lut.shape[0]
    coords = np.clip(image, 0, 1) * np.float32(n - 1)
    low = np.clip(coords.astype(np.int32), 0, n - 2)
    t = coords - low
    entries = lut.reshape(-1, 3)
    base = (low[..., 0] * n + low[..., 1]) * n + low[..., 2]
    out = np.zeros(image.shape, np.float32)
    for dr, dg, db in np.ndindex(2, 2, 2):
        w = (t[..., 0] if dr else 1 - t[..., 0]) * (t[..., 1] if dg else 1 - t[..., 1])
        w *= t[..., 2] if db else 1 - t[..., 2]
        out += w[..., None] * np.take(entries, base + (dr * n + dg) * n + db, axis=0)
    return out


def ocio_processor(lut, interpolation):
    transform = ocio.Lut3DTransform()
    transform.setGridSize(lut.shape[0])
    transform.setData(np.ascontiguousarray(lut).ravel())
    transform.setInterpolation(interpolation)
    processor = ocio.Config.CreateRaw().getProcessor(transform)
    cpu = processor.getOptimizedCPUProcessor(ocio.OPTIMIZATION_NONE)

    def apply(image):
        out = image.copy()
        cpu.applyRGB(out)
        return out

    return apply


def main():
    rng = np.random.default_rng(0)
    for size in SIZES:
        image = test_image(size)
        moved = traffic(image, image)
        for n in (33, 65):
            lut = rng.random((n, n, n, 3), dtype=np.float32)
            report(f"cubegrade trilinear {size} N={n}", lambda: cubegrade(image, lut, 0),
                   lambda: numpy_trilinear(image, lut), "numpy", atol=2e-6, moved=moved)
            if ocio is None:
                continue
            for code, method in ((0, ocio.INTERP_LINEAR), (1, ocio.INTERP_TETRAHEDRAL)):
                apply = ocio_processor(lut, method)
                name = "trilinear" if code == 0 else "tetrahedral"
                report(f"cubegrade {name} {size} N={n}", lambda: cubegrade(image, lut, code),
                       lambda: apply(image), "opencolorio", atol=2e-6, moved=moved)


if __name__ == "__main__":
    main()
