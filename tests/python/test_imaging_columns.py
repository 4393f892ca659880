"""MeasurementSet imaging columns: adding and removing them, and the channel selection."""
import shutil

import numpy as np
import pytest

import _vornakel_testing as T
import vornakel.tables as vt
from table_support import needs_fixtures, needs_writes, writable_copy

IMAGING = ["MODEL_DATA", "CORRECTED_DATA", "IMAGING_WEIGHT"]


def new_ms(path, data_desc=None, spw_channels=()):
    """A default MeasurementSet, with DATA when described, and spectral windows of the given widths."""
    tabdesc = vt.maketabdesc([data_desc]) if data_desc else None
    t = vt.default_ms(str(path), tabdesc)
    if spw_channels:
        spw = vt.table(str(path / "SPECTRAL_WINDOW"))
        spw.addrows(len(spw_channels))
        spw.putcol("NUM_CHAN", np.array(spw_channels, dtype=np.int32))
        spw.flush()
    t.flush()
    return t


@needs_fixtures
def test_small_ms_remove_add_remove(tmp_path, capsys):
    ms = writable_copy("small.ms", tmp_path / "small.ms")
    live = vt.table(str(ms))  # a handle open throughout sees every change
    data = live.getcol("DATA")

    assert vt.removeImagingColumns(ms) == IMAGING
    assert capsys.readouterr().out == ""
    assert [c for c in live.colnames() if c in IMAGING] == []
    assert vt.removeImagingColumns(str(ms)) == []  # nothing left to remove

    assert vt.addImagingColumns(str(ms)) == IMAGING
    assert capsys.readouterr().out == "".join(f"added column {c}\n" for c in IMAGING)
    assert live.colnames()[-4:] == ["DATA"] + IMAGING

    # On disk, as the core reads it.
    types = T.core_read(str(ms), cells=False)["types"]
    assert [types[c] for c in IMAGING] == [("Complex", True, "TiledShapeStMan")] * 2 + [
        ("float", True, "TiledShapeStMan")]
    t = vt.table(str(ms), readonly=True)
    assert t.colnames()[-3:] == IMAGING
    for name in ("MODEL_DATA", "CORRECTED_DATA"):
        # Cells shaped like DATA's, all zero; DATA itself untouched.
        got = t.getcol(name)
        assert got.shape == data.shape and got.dtype == np.complex64 and not got.any()
    assert np.array_equal(t.getcol("DATA"), data)
    # DATA has no fixed shape: the channel count comes from its cells (8 x 2).
    weights = t.getcol("IMAGING_WEIGHT")
    assert weights.shape == (30, 8) and weights.dtype == np.float32 and not weights.any()

    # A second call adds and prints nothing.
    assert vt.addImagingColumns(ms) == []
    assert capsys.readouterr().out == ""

    assert vt.removeImagingColumns(ms) == IMAGING
    assert vt.table(str(ms), readonly=True).colnames()[-1] == "DATA"


@needs_fixtures
@needs_writes
def test_small_ms_descriptions_and_channel_selection(tmp_path):
    ms = writable_copy("small.ms", tmp_path / "small.ms")
    vt.removeImagingColumns(ms)
    vt.addImagingColumns(ms, ack=False)
    t = vt.table(str(ms), readonly=True)
    for name, comment in (("MODEL_DATA", "The model data column"), ("CORRECTED_DATA", "The corrected data column")):
        d = t.getcoldesc(name)
        assert (d["valueType"], d["ndim"], d["comment"]) == ("complex", 2, comment)
        assert (d["dataManagerType"], d["dataManagerGroup"]) == ("TiledShapeStMan", name)
    w = t.getcoldesc("IMAGING_WEIGHT")
    assert (w["valueType"], w["dataManagerType"], w["dataManagerGroup"], w["option"], list(w["shape"])) == (
        "float", "TiledShapeStMan", "imagingweight", 4, [8])
    # The spectral-window table of small.ms is empty: one [0, 0] pair.
    sel = t.getcolkeywords("MODEL_DATA")["CHANNEL_SELECTION"]
    assert sel.dtype == np.int32 and sel.tolist() == [[0, 0]]
    assert t.getcolkeywords("CORRECTED_DATA") == {}


@needs_writes
def test_fixed_shape_data_and_channel_selection(tmp_path, capsys):
    tiled = vt.makearrcoldesc("DATA", 0j, shape=[64, 4], valuetype="complex",
                              datamanagertype="TiledColumnStMan", datamanagergroup="TiledData")
    ms = tmp_path / "tiled.ms"
    t = new_ms(ms, tiled, spw_channels=(64, 64, 128))
    t.addrows(3)
    t.flush()
    assert t.channel_selection_rows().tolist() == [[0, 64], [0, 64], [0, 128]]
    assert vt.addImagingColumns(ms, ack=False) == IMAGING
    assert capsys.readouterr().out == ""

    r = vt.table(str(ms), readonly=True)
    for name in ("MODEL_DATA", "CORRECTED_DATA"):
        d = r.getcoldesc(name)
        assert d["dataManagerType"] == "TiledColumnStMan" and list(d["shape"]) == [64, 4]
        assert r.getcol(name).shape == (3, 64, 4)
    w = r.getcoldesc("IMAGING_WEIGHT")
    assert list(w["shape"]) == [64] and w["dataManagerType"] == "TiledShapeStMan"
    sel = r.getcolkeywords("MODEL_DATA")["CHANNEL_SELECTION"]
    assert sel.dtype == np.int32 and sel.tolist() == [[0, 64], [0, 64], [0, 128]]

    # DATA in StandardStMan: the new data columns go to TiledShapeStMan.
    plain = vt.makearrcoldesc("DATA", 0j, shape=[16, 2], valuetype="complex", datamanagertype="StandardStMan")
    ms2 = tmp_path / "plain.ms"
    new_ms(ms2, plain)
    assert vt.addImagingColumns(ms2, ack=False) == IMAGING
    assert vt.table(str(ms2), readonly=True).getcoldesc("MODEL_DATA")["dataManagerType"] == "TiledShapeStMan"


@needs_writes
def test_only_missing_columns_are_added(tmp_path):
    ms = tmp_path / "part.ms"
    t = new_ms(ms, vt.makearrcoldesc("DATA", 0j, shape=[4, 2], valuetype="complex"))
    t.addcols(vt.makearrcoldesc("MODEL_DATA", 0j, shape=[4, 2], valuetype="complex"))
    t.putcolkeyword("MODEL_DATA", "MINE", 1)
    t.flush()
    assert vt.addImagingColumns(ms, ack=False) == ["CORRECTED_DATA", "IMAGING_WEIGHT"]
    assert vt.table(str(ms), readonly=True).getcolkeywords("MODEL_DATA") == {"MINE": 1}


def test_errors(tmp_path):
    ms = tmp_path / "nodata.ms"
    t = new_ms(ms)
    with pytest.raises(ValueError, match="^Column DATA does not exist$"):
        t.add_imaging_columns_impl()
    assert t.remove_imaging_columns_impl() == []
    # No spectral window rows, then no subtable at all: one [0, 0] pair.
    assert t.channel_selection_rows().tolist() == [[0, 0]]
    shutil.rmtree(ms / "SPECTRAL_WINDOW")
    sel = t.channel_selection_rows()
    assert sel.dtype == np.int32 and sel.tolist() == [[0, 0]]

    ms2 = tmp_path / "data.ms"
    new_ms(ms2, vt.makearrcoldesc("DATA", 0j, shape=[4, 2], valuetype="complex"))
    with pytest.raises(ValueError, match=f"^table {ms2} is not writable: it was opened read-only$"):
        vt.table(str(ms2), readonly=True).add_imaging_columns_impl()
    with pytest.raises(TypeError):
        vt.addImagingColumns(ms2, ack=1)
    with pytest.raises(TypeError, match="expected a str or os.PathLike"):
        vt.removeImagingColumns(b"data.ms")
    # A path that has no UTF-8 form is refused, not replaced.
    with pytest.raises(ValueError, match="UTF-8"):
        vt.addImagingColumns(str(ms2) + "\udcff")


@needs_writes
def test_data_cells_of_several_shapes_are_refused_before_any_change(tmp_path):
    ms = tmp_path / "var.ms"
    t = new_ms(ms, vt.makearrcoldesc("DATA", 0j, ndim=2, valuetype="complex"))
    t.addrows(2)
    t.putvarcol("DATA", {"r1": np.zeros((4, 2), np.complex64), "r2": np.zeros((8, 2), np.complex64)})
    t.flush()
    before = t.colnames()
    with pytest.raises(ValueError, match="DATA has no fixed shape"):
        t.add_imaging_columns_impl()
    assert t.colnames() == before
    t.putvarcol("DATA", {"r1": np.ones((4, 2), np.complex64), "r2": np.ones((4, 2), np.complex64)})
    t.flush()  # the write state still flushes
    assert t.add_imaging_columns_impl() == IMAGING
    r = vt.table(str(ms), readonly=True)
    # One weight per channel: the slowest axis of DATA's cells.
    assert r.getcol("IMAGING_WEIGHT").shape == (2, r.getcol("DATA").shape[1])
