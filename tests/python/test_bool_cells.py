"""Bool cells from NumPy into tiles: the bytes of the tile data file against
the packed layout (element i of a tile in bit i % 8 of byte i // 8, tiles of
ceil(elements / 8) bytes one after another), for cells that start at every
bit offset of a byte, whole-column and partial puts, and NumPy Bool buffers
holding bytes other than 0 and 1."""
import numpy as np
import pytest

from vornakel.tables import makearrcoldesc, maketabdesc, table

CELL = (3, 5)  # NumPy order; 15 bits a cell, so cells start at every bit offset
TILE_ROWS = 7
ROWS = 23


def expected_tiles(values):
    """The tile data file's bytes for `values` (rows x CELL) under the tile
    shape [5, 3, TILE_ROWS]: every tile packed on its own, its unused rows 0."""
    out = []
    for first in range(0, len(values), TILE_ROWS):
        tile = np.zeros((TILE_ROWS,) + CELL, bool)
        part = values[first:first + TILE_ROWS]
        tile[: len(part)] = part
        out.append(np.packbits(tile.reshape(-1), bitorder="little"))
    return np.concatenate(out).tobytes()


def tile_file(t):
    (dm,) = [d for d in t.getdminfo().values() if "F" in d["COLUMNS"]]
    return f"{t.name()}/table.f{dm['SEQNR']}_TSM0"


@pytest.fixture
def flags(tmp_path):
    desc = maketabdesc([makearrcoldesc("F", False, shape=list(CELL), datamanagertype="TiledColumnStMan",
                                       datamanagergroup="flags")])
    dminfo = {"*1": {"TYPE": "TiledColumnStMan", "NAME": "flags", "COLUMNS": ["F"],
                     "SPEC": {"DEFAULTTILESHAPE": [CELL[1], CELL[0], TILE_ROWS]}}}
    t = table(str(tmp_path / "flags.tab"), desc, nrow=ROWS, dminfo=dminfo)
    yield t
    t.close()


def on_disk(t):
    t.flush()
    with open(tile_file(t), "rb") as f:
        return f.read()


def test_putcol_lays_bool_cells_out_bit_for_bit(flags):
    rng = np.random.default_rng(7)
    values = rng.random((ROWS,) + CELL) < 0.4
    flags.putcol("F", values)
    want = expected_tiles(values)
    got = on_disk(flags)
    assert got[: len(want)] == want and not any(got[len(want):])

    # Rows that begin and end inside tiles and inside bytes, from a buffer
    # whose true bytes are not all 1.
    raw = rng.integers(0, 256, (9,) + CELL, dtype=np.uint8)
    raw[rng.random(raw.shape) < 0.5] = 0
    part = raw.view(bool)
    flags.putcol("F", part, startrow=5, nrow=9)
    values[5:14] = raw != 0
    got = on_disk(flags)
    assert got[: len(want)] == expected_tiles(values)
    assert np.array_equal(table(flags.name(), readonly=True).getcol("F"), values)


@pytest.mark.parametrize("row", [0, 6, 7, 22])
def test_putcell_changes_only_its_own_bits(flags, row):
    values = np.zeros((ROWS,) + CELL, bool)
    values[::2] = True
    flags.putcol("F", values)
    on_disk(flags)
    cell = np.arange(np.prod(CELL)).reshape(CELL) % 3 == 0
    flags.putcell("F", row, cell)
    values[row] = cell
    got = on_disk(flags)
    assert got[: len(expected_tiles(values))] == expected_tiles(values)


def test_row_ranges_and_cells_read_back_the_bits(flags):
    """Every run of rows (starting and ending inside tiles and bytes) and
    every single cell reads the values written."""
    values = np.random.default_rng(3).random((ROWS,) + CELL) < 0.5
    flags.putcol("F", values)
    flags.flush()
    t = table(flags.name(), readonly=True)
    for start in range(ROWS):
        for nrow in range(1, ROWS - start + 1):
            assert np.array_equal(t.getcol("F", start, nrow), values[start:start + nrow]), (start, nrow)
    for row in range(ROWS):
        assert np.array_equal(t.getcell("F", row), values[row]), row


@pytest.mark.parametrize("cell, tile_rows, manager", [
    ((2, 4), 4, "TiledColumnStMan"),   # tiles of whole bytes: a run of rows reads across them in one piece
    ((4, 4), 3, "TiledShapeStMan"),
    ((1, 3), 8, "TiledShapeStMan"),    # 24 bits a tile
    ((3, 5), 7, "TiledShapeStMan"),    # tiles padded to a byte: read one by one
])
def test_row_ranges_across_tiles_read_back_the_bits(tmp_path, cell, tile_rows, manager):
    desc = maketabdesc([makearrcoldesc("F", False, shape=list(cell))])
    dminfo = {"*1": {"TYPE": manager, "NAME": "flags", "COLUMNS": ["F"],
                     "SPEC": {"DEFAULTTILESHAPE": [cell[1], cell[0], tile_rows]}}}
    t = table(str(tmp_path / "t"), desc, nrow=ROWS, dminfo=dminfo)
    values = np.random.default_rng(4).random((ROWS,) + cell) < 0.5
    t.putcol("F", values)
    t.close()
    t = table(str(tmp_path / "t"), readonly=True)
    for start in range(ROWS):
        for nrow in range(1, ROWS - start + 1):
            assert np.array_equal(t.getcol("F", start, nrow), values[start:start + nrow]), (start, nrow)


@pytest.mark.parametrize("cell, tile", [
    ((4, 4), (4, 4, 3)),   # whole cells in a tile, 16 bits a cell
    ((3, 5), (5, 3, 7)),   # 15 bits a cell: cells start at every bit of a byte
    ((4, 6), (4, 2, 3)),   # cells spread over tiles along their slower axis
    ((5, 3), (2, 2, 4)),   # spread along both axes, edge tiles cut short
])
@pytest.mark.parametrize("dtype", [bool, np.complex64])
def test_chunks_and_slices_that_cut_tiles_read_the_stored_values(tmp_path, cell, tile, dtype):
    rows = 29
    rng = np.random.default_rng(sum(cell) + tile[2])
    if dtype is bool:
        values = rng.random((rows,) + cell) < 0.5
        desc = makearrcoldesc("F", False, shape=list(cell))
    else:
        values = (rng.standard_normal((rows,) + cell) + 1j * rng.standard_normal((rows,) + cell)).astype(dtype)
        desc = makearrcoldesc("F", 0j, shape=list(cell), valuetype="complex")
    dminfo = {"*1": {"TYPE": "TiledShapeStMan", "NAME": "tiles", "COLUMNS": ["F"],
                     "SPEC": {"DEFAULTTILESHAPE": list(tile)}}}
    t = table(str(tmp_path / "t"), maketabdesc([desc]), nrow=rows, dminfo=dminfo)
    t.putcol("F", values)
    t.close()
    t = table(str(tmp_path / "t"), readonly=True)
    last = [n - 1 for n in cell]
    boxes = [  # (blc, trc, inc, the NumPy slice of a cell)
        ([0, 0], last, None, np.s_[:, :]),
        ([1, 0], [last[0], last[1] - 1], None, np.s_[1:, :-1]),
        ([0, 1], [last[0] - 1, last[1]], [2, 1], np.s_[:-1:2, 1:]),
        ([2, 2], [2, 2], None, np.s_[2:3, 2:3]),
        ([0, 0], last, [3, 2], np.s_[::3, ::2]),
    ]
    for start, nrow in [(0, rows), (1, 5), (2, 11), (5, 17), (rows - 3, 3), (13, 1)]:
        want = values[start:start + nrow]
        assert np.array_equal(t.getcol("F", start, nrow), want), (start, nrow)
        for blc, trc, inc, box in boxes:
            got = t.getcolslice("F", blc, trc, inc, start, nrow)
            assert got.dtype == values.dtype
            assert np.array_equal(got, want[(slice(None),) + box]), (start, nrow, blc, trc, inc)
    # Rows of a selection, with gaps, through the same plan.
    picked = [0, 3, 4, 5, 8, 9, 20, 21]
    sel = t.query(f"ROWID() IN {picked}")
    for blc, trc, inc, box in boxes:
        got = sel.getcolslice("F", blc, trc, inc)
        assert np.array_equal(got, values[picked][(slice(None),) + box]), (blc, trc, inc)
    assert np.array_equal(sel.getcol("F"), values[picked])
    t.close()
