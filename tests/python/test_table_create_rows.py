"""A table made with rows and no cells put, and rows added to stored tables:
the files hold exactly the bytes the writer has always laid out for them
(size and SHA-256 prefix of every file, recorded from the writer that wrote
each default cell out), whichever parts of them are now left as zeros the
file system supplies. Defaults given through the Python description are
zeros; the stored tables bring their own (big-endian ones among them)."""
import hashlib
import shutil
from pathlib import Path

import numpy as np
import pytest

from conftest import REFERENCE_TABLES
from vornakel.tables import makearrcoldesc, makescacoldesc, maketabdesc, table

NCHAN, NPOL = 64, 4


def ssm(**kw):
    return dict(datamanagertype="StandardStMan", datamanagergroup="ssm", **kw)


def ism(**kw):
    return dict(datamanagertype="IncrementalStMan", datamanagergroup="ism", **kw)


def tiled(kind, group):
    return dict(datamanagertype=kind, datamanagergroup=group)


def ms_like():
    return maketabdesc([
        makescacoldesc("TIME", 0.0, **ism()),
        makescacoldesc("SCAN_NUMBER", 0, **ism()),
        makescacoldesc("ANTENNA1", 0, **ssm()),
        makescacoldesc("ANTENNA2", 0, **ssm()),
        makescacoldesc("FLAG_ROW", False, **ssm()),
        makearrcoldesc("UVW", 0.0, shape=[3], **ssm()),
        makearrcoldesc("WEIGHT", 0.0, shape=[NPOL], valuetype="float", **ssm()),
        makearrcoldesc("DATA", 0j, shape=[NCHAN, NPOL], valuetype="complex", **tiled("TiledColumnStMan", "data")),
        makearrcoldesc("FLAG", False, shape=[NCHAN, NPOL], **tiled("TiledColumnStMan", "flag")),
    ])


# name: (description, rows, {file: (size, sha256 prefix)})
NEW_TABLES = {
    "ssm scalars, direct and indirect arrays": (lambda: maketabdesc([
        makescacoldesc("I", 0, **ssm()), makescacoldesc("D", 0.0, **ssm()), makescacoldesc("B", False, **ssm()),
        makearrcoldesc("A", 0.0, shape=[3], **ssm()), makearrcoldesc("F", False, shape=[5], **ssm()),
        makearrcoldesc("V", 0, **ssm())]), 5000,
        {"table.dat": (1460, "812bdb65eae74b47"), "table.f0": (184316, "fb0d1fc07e6d6a57"),
         "table.f0i": (205016, "f45e2242b18cf903")}),
    "ssm other value types": (lambda: maketabdesc([
        makescacoldesc("I", 7, **ssm()), makescacoldesc("D", -1.5, **ssm()), makescacoldesc("B", True, **ssm()),
        makescacoldesc("C", 1 + 2j, **ssm()),
        makearrcoldesc("A", 2.5, shape=[2, 2], valuetype="float", **ssm())]), 3001,
        {"table.dat": (1231, "b71e087882bda21c"), "table.f0": (110332, "c2aecef7655a40c8"),
         "table.f0i": (84044, "b1c4a6fe5f00cd1d")}),
    # Strings put into grown rows keep the index copy the header switched
    # through as unused buckets before them.
    "ssm strings": (lambda: maketabdesc([
        makescacoldesc("S", "", **ssm()), makescacoldesc("T", "abc", **ssm()),
        makescacoldesc("M", "x", maxlen=6, **ssm()),
        makescacoldesc("L", "a default longer than a cell", **ssm()),
        makearrcoldesc("SA", "q", shape=[2], **ssm()), makescacoldesc("I", 1, **ssm())]), 2500,
        {"table.dat": (1384, "75d9d3a8cfa16e7c"), "table.f0": (171264, "87b88719915e7fe4")}),
    "ism": (lambda: maketabdesc([
        makescacoldesc("T", 0.0, **ism()), makescacoldesc("N", 3, **ism()), makescacoldesc("B", True, **ism())]),
        40000, {"table.dat": (758, "e01f4b31a196c5c0"), "table.f0": (1508282, "b43f1c5416734971")}),
    "tiled column": (lambda: maketabdesc([
        makearrcoldesc("DATA", 0j, shape=[8, 4], valuetype="complex", **tiled("TiledColumnStMan", "data")),
        makearrcoldesc("FLAG", False, shape=[8, 4], **tiled("TiledColumnStMan", "flag")),
        makearrcoldesc("W", 1.0, shape=[4], valuetype="float", **tiled("TiledColumnStMan", "w"))]), 3333,
        {"table.dat": (980, "a76fb85f32c908ec"), "table.f0": (272, "4de6754c224dae7a"),
         "table.f0_TSM0": (1048576, "30e14955ebf13522"), "table.f1": (272, "b3cbdc7b16c072c7"),
         "table.f1_TSM0": (524288, "07854d2fef297a06"), "table.f2": (261, "3b3ab10935754e93"),
         "table.f2_TSM0": (524288, "07854d2fef297a06")}),
    "tiled shape": (lambda: maketabdesc([
        makearrcoldesc("FIXED", 0.0, shape=[6], **tiled("TiledShapeStMan", "fx")),
        makearrcoldesc("FREE", 0, ndim=2, **tiled("TiledShapeStMan", "fr"))]), 777,
        {"table.dat": (677, "517c3bfbcf76d4ef"), "table.f0": (464, "c28e615e8ef1ba59"),
         "table.f0_TSM1": (524256, "21622cfad5e61570"), "table.f1": (300, "d25ee6824bf0c42b")}),
    "measurement-set-like": (ms_like, 4096,
        {"table.dat": (2266, "5c6d997ae1da7030"), "table.f0": (131690, "a2cf15f54b261524"),
         "table.f1": (100872, "af8676553a563a7c"), "table.f1i": (229392, "2efe6642b21ec7ee"),
         "table.f2": (272, "a1eb5343dc842e46"), "table.f2_TSM0": (8388608, "2daeb1f36095b44b"),
         "table.f3": (272, "42ec5c7cf242fadd"), "table.f3_TSM0": (524288, "07854d2fef297a06")}),
}

# fixture: (rows added, {file: (size, sha256 prefix)})
GROWN_FIXTURES = {
    "ssm_scalars_be.tab": (1000, {"table.dat": (3029, "dbb4804ffe9df6af"), "table.f0": (73544, "9addbd3fa5d6bb1e"),
                                  "table.info": (20, "2e6837789cd3ba36")}),
    "tiledcolumnstman_be.tab": (100, {"table.dat": (727, "c1bc2a4c21410a0c"), "table.f0": (282, "b81e75e7e26a1cf4"),
                                      "table.f0_TSM0": (77824, "8c6b8add93b0800e"),
                                      "table.f1": (271, "32058cf3b7587de9"),
                                      "table.f1_TSM0": (2432, "1b40e170f9997ef0"),
                                      "table.info": (20, "2e6837789cd3ba36")}),
    # As "ssm strings" above.
    "ssm_arrays.tab": (700, {"table.dat": (1953, "40e8cf9a941cb68c"), "table.f0": (118556, "f2d4dd76b17e20b4"),
                             "table.f0i": (668, "1f6f59776427509c"), "table.info": (20, "2e6837789cd3ba36")}),
}


def digests(path):
    return {p.name: (p.stat().st_size, hashlib.sha256(p.read_bytes()).hexdigest()[:16])
            for p in sorted(Path(path).iterdir()) if p.is_file() and p.name != "table.lock"}


@pytest.mark.parametrize("name", NEW_TABLES)
def test_new_table_with_rows_holds_the_bytes_it_always_had(tmp_path, name):
    make, rows, expected = NEW_TABLES[name]
    path = tmp_path / "t.tab"
    t = table(str(path), make(), nrow=rows)
    assert t.nrows() == rows
    t.close()
    assert digests(path) == expected
    # Another handle reads every row's default (zeros, empty texts) back.
    t = table(str(path))
    for column in t.colnames():
        try:
            values = t.getcol(column)
        except ValueError:
            continue  # rows without an array
        if isinstance(values, dict):  # String arrays: the flat list and the shape
            assert values["shape"][0] == rows and not any(values["array"]), column
        else:
            assert len(values) == rows and not any(np.asarray(values).ravel().tolist()), column
    t.close()


@pytest.mark.skipif(not REFERENCE_TABLES.is_dir(), reason="shared fixtures absent")
@pytest.mark.parametrize("fixture", GROWN_FIXTURES)
def test_rows_added_to_stored_tables_hold_the_bytes_they_always_had(tmp_path, fixture):
    added, expected = GROWN_FIXTURES[fixture]
    path = tmp_path / fixture
    shutil.copytree(REFERENCE_TABLES / fixture, path)
    t = table(str(path), readonly=False)
    t.addrows(added)
    t.close()
    assert digests(path) == expected

