import pathlib

import numpy as np
import pytest

from quorvel.color.read_lut import read_lut


def rows_of(table):
    """Table rows in .cube order: red varies fastest, then green, then blue."""
    return table.transpose(2, 1, 0, 3).reshape(-1, 3)


def write(tmp_path, text, name="table.cube"):
    path = tmp_path / name
    path.write_bytes(text.encode() if isinstance(text, str) else text)
    return str(path)


def size2(rows=8, extra=""):
    """A 2 x 2 x 2 table text with `rows` data rows and `extra` lines after them."""
    return "LUT_3D_SIZE 2\n" + "0.5 0.25 0.125\n" * rows + extra


def test_reads_a_table_red_fastest(tmp_path, rng):
    table = rng.random((3, 3, 3, 3)).astype(np.float32)
    body = "\n".join(f"{r!r}\t{g:.9e}  +{b!r}   # row" for r, g, b in rows_of(table).tolist())
    text = ("# A table written by hand\n\nTITLE \"test # not a comment\"\nDOMAIN_MIN 0 0 0\n"
            "DOMAIN_MAX 1.0 1.0 1.0\nLUT_3D_SIZE 3\n\n" + body + "\n\n# end\n").replace("\n", "\r\n")
    result = read_lut(write(tmp_path, text))
    assert type(result) is np.ndarray and result.dtype == np.float32
    assert result.shape == (3, 3, 3, 3) and result.flags.c_contiguous
    np.testing.assert_array_equal(result, table)
    # Entry [r, g, b] is row r + 3 g + 9 b of the file.
    np.testing.assert_array_equal(result[1, 0, 0], rows_of(table)[1])
    np.testing.assert_array_equal(result[0, 0, 1], rows_of(table)[9])


def test_last_line_without_newline_and_input_range(tmp_path):
    text = "LUT_3D_INPUT_RANGE 0 1\nLUT_3D_SIZE 2\n" + "\n".join(["1 2 3"] * 8)
    np.testing.assert_array_equal(read_lut(write(tmp_path, text)), np.full((2, 2, 2, 3), [1, 2, 3], np.float32))


MALFORMED = {
    "empty file": ("", 1, "no LUT_3D_SIZE"),
    "no size": ('TITLE "x"\n', 1, "no LUT_3D_SIZE"),
    "huge size": ("LUT_3D_SIZE 99999999999999999999999\n0 0 0\n", 1, "LUT_3D_SIZE must be an integer from 2 to 256"),
    "size above the format's limit": ("LUT_3D_SIZE 257\n", 1, "from 2 to 256, got 257"),
    "negative size": ("LUT_3D_SIZE -8\n", 1, "got -8"),
    "size one": ("LUT_3D_SIZE 1\n0 0 0\n", 1, "got 1"),
    "fractional size": ("LUT_3D_SIZE 2.5\n", 1, "got '2.5'"),
    "size without value": ("# x\nLUT_3D_SIZE\n", 2, "LUT_3D_SIZE takes one integer"),
    "size twice": ("LUT_3D_SIZE 2\nLUT_3D_SIZE 2\n", 2, "LUT_3D_SIZE given twice"),
    "data before size": ("0 0 0\nLUT_3D_SIZE 2\n", 1, "table data before LUT_3D_SIZE"),
    "too few rows": (size2(7), 8, "the table ends after 7 of 8 rows"),
    "large size, one row": ("LUT_3D_SIZE 256\n0 0 0\n", 2, "ends after 1 of 16777216 rows"),
    "too many rows": (size2(9), 10, "more than 8 rows"),
    "two numbers": (size2(2, "0 0\n"), 4, "three numbers, got 2"),
    "four numbers": (size2(2, "0 0 0 0\n"), 4, "three numbers, got 4"),
    "not a number": (size2(3, "0 x 0\n"), 5, "'x' is not a number"),
    "number with junk": (size2(3, "0 1.5e 0\n"), 5, "'1.5e' is not a number"),
    "NaN": (size2(1, "nan 0 0\n"), 3, "'nan' is not a finite number"),
    "infinity": (size2(1, "0 -inf 0\n"), 3, "'-inf' is not a finite number"),
    "beyond float32": (size2(1, "0 0 1e39\n"), 3, "'1e39' is out of the float range"),
    "beyond float64": (size2(1, "0 0 1e999\n"), 3, "'1e999' is out of the float range"),
    "domain other than 0..1": ("DOMAIN_MAX 2 2 2\n" + size2(), 1, "only the domain 0..1 is supported"),
    "bad domain": ("DOMAIN_MIN 0 0\n", 1, "DOMAIN_MIN takes three numbers"),
    "keyword after data": (size2(8, 'TITLE "late"\n'), 10, "keyword 'TITLE' after the table data"),
    "1D table": ("LUT_1D_SIZE 4\n", 1, "1D lookup tables are not supported"),
    "unknown keyword": ("LUT_3D_SIZE 2\nLUT_3D_FROBNICATE 1\n", 2, "unknown keyword 'LUT_3D_FROBNICATE'"),
    "long line": ("LUT_3D_SIZE 2\n" + "0 " * 5000 + "\n", 2, "longer than 4096 characters"),
    "binary garbage": (b"LUT_3D_SIZE 2\n\x00\xff\x10 0 0\n", 2, "is not a number"),
}


@pytest.mark.parametrize("text, line, problem", MALFORMED.values(), ids=MALFORMED.keys())
def test_malformed_files_name_file_and_line(tmp_path, text, line, problem):
    path = write(tmp_path, text)
    with pytest.raises(ValueError) as info:
        read_lut(path)
    message = str(info.value)
    assert message.startswith(f"invalid .cube file {path!r}, line {line}: "), message
    assert problem in message


def test_unreadable_paths(tmp_path):
    with pytest.raises(FileNotFoundError) as info:
        read_lut(str(tmp_path / "missing.cube"))
    assert info.value.filename == str(tmp_path / "missing.cube")
    with pytest.raises(IsADirectoryError):
        read_lut(str(tmp_path))
    with pytest.raises(ValueError, match="embedded null character"):
        read_lut(write(tmp_path, size2()) + "\0.txt")
    with pytest.raises(TypeError, match=r"^Argument 'path' has incorrect type \(expected str, got PosixPath\)$"):
        read_lut(pathlib.Path(write(tmp_path, size2())))
