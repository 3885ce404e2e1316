from quorvel.transform import schema

NAMES = ["INTER_NEAREST", "INTER_LINEAR", "INTER_CUBIC", "INTER_AREA", "INTER_LANCZOS4", "INTER_MITCHELL",
         "INTER_CATMULL_ROM", "INTER_B_SPLINE", "INTER_LANCZOS2", "INTER_LANCZOS3", "INTER_AUTO"]


def test_eleven_distinct_plain_ints_with_opencv_values_for_the_first_five():
    values = [getattr(schema, name) for name in NAMES]
    assert all(type(v) is int for v in values)
    assert len(set(values)) == 11
    assert values[:5] == [0, 1, 2, 3, 4]
    assert [n for n in vars(schema) if n.startswith("INTER_")] == NAMES
