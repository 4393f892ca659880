"""Every public function, class and method of the module says what it does in
the first line of its docstring, and keeps the signature it had."""
import inspect
import pydoc
import types

import vornakel
from table_support import _table_class

SUBMODULES = ("tables", "quanta", "measures", "images")
ROUTINES = (types.BuiltinFunctionType, types.MethodDescriptorType, types.ClassMethodDescriptorType)

# inspect.signature of each callable before the docstrings were written
# (image getdata and putdata have since taken python-casacore's corners); the
# table class, which the module does not export, is listed as
# "tables.table-class".
SIGNATURES = {
    'tables.table-class': '()',
    'tables.table-class.__enter__': '(self, /)',
    'tables.table-class.__exit__': '(self, /, _ty, _value, _tb)',
    'tables.table-class._getdesc': '(self, /, actual=True)',
    'tables.table-class.add_imaging_columns_impl': '(self, /)',
    'tables.table-class.addcols': '(self, /, coldesc, dminfo=None)',
    'tables.table-class.addrows': '(self, /, n)',
    'tables.table-class.channel_selection_rows': '(self, /)',
    'tables.table-class.close': '(self, /)',
    'tables.table-class.colnames': '(self, /)',
    'tables.table-class.colnames2': '(self, /)',
    'tables.table-class.copy': '(self, /, new_table_name, deep=False, valuecopy=False, dminfo=None, '
                               "_endian='aipsrc', _memorytable=False, _copynorows=False)",
    'tables.table-class.flush': '(self, /)',
    'tables.table-class.getcell': '(self, /, column, row)',
    'tables.table-class.getcellslice': '(self, /, column, row, blc, trc)',
    'tables.table-class.getcol': '(self, /, column, startrow=0, nrow=-1, rowincr=1)',
    'tables.table-class.getcoldesc': '(self, /, column)',
    'tables.table-class.getcolkeywords': '(self, /, column)',
    'tables.table-class.getcolnp': '(self, /, column, buf, startrow=0, nrow=-1)',
    'tables.table-class.getcolslice': '(self, /, column, blc, trc, inc=None, startrow=0, nrow=-1, rowincr=1)',
    'tables.table-class.getcolslicenp': '(self, /, column, buf, blc, trc, inc=None, startrow=0, nrow=-1, '
                                        'rowincr=1)',
    'tables.table-class.getdminfo': '(self, /)',
    'tables.table-class.getkeyword': '(self, /, name)',
    'tables.table-class.getkeywords': '(self, /)',
    'tables.table-class.getsubtables': '(self, /)',
    'tables.table-class.getvarcol': '(self, /, column, startrow=0, nrow=-1)',
    'tables.table-class.haslock': '(self, /, write=True)',
    'tables.table-class.ismultiused': '(self, /)',
    'tables.table-class.iswritable': '(self, /)',
    'tables.table-class.lock': '(self, /, write=True, nattempts=0)',
    'tables.table-class.lockoptions': '(self, /)',
    'tables.table-class.materialise_result': '(self, /)',
    'tables.table-class.name': '(self, /)',
    'tables.table-class.nrows': '(self, /)',
    'tables.table-class.putcell': '(self, /, column, row, value)',
    'tables.table-class.putcol': '(self, /, column, value, startrow=0, nrow=0)',
    'tables.table-class.putcolkeyword': '(self, /, column, name, value)',
    'tables.table-class.putcolkeywords': '(self, /, column, dict)',
    'tables.table-class.putcolnp': '(self, /, column, value, startrow=0, nrow=0)',
    'tables.table-class.putcolslice': '(self, /, column, value, blc, trc, startrow=0, nrow=0)',
    'tables.table-class.putkeyword': '(self, /, name, value)',
    'tables.table-class.putkeywords': '(self, /, dict)',
    'tables.table-class.putvarcol': '(self, /, column, rows, startrow=0, nrow=-1)',
    'tables.table-class.query': '(self, /, query, name=None)',
    'tables.table-class.remove_imaging_columns_impl': '(self, /)',
    'tables.table-class.removecol': '(self, /, column)',
    'tables.table-class.removecolkeyword': '(self, /, column, name)',
    'tables.table-class.removecols': '(self, /, columns)',
    'tables.table-class.removekeyword': '(self, /, name)',
    'tables.table-class.removerows': '(self, /, rownrs)',
    'tables.table-class.rownumbers': '(self, /)',
    'tables.table-class.select': '(self, /, query, _sort=False, _only_unnamed=False)',
    'tables.table-class.select_run': '(self, /, sql)',
    'tables.table-class.setmaxcachesize': '(self, /, _col, _size)',
    'tables.table-class.sort': '(self, /, column, _addtoprefix=False)',
    'tables.table-class.store_col_len': '(self, /, col_idx)',
    'tables.table-class.taql': '(self, /, query)',
    'tables.table-class.toascii': '(self, /, filename, columnnames=None)',
    'tables.table-class.unlock': '(self, /)',
    'casa_type': '(numpy_dtype)',
    'images.coordinates': '()',
    'images.coordinates.dict': '(self, /)',
    'images.coordinates.get_increment': '(self, /)',
    'images.coordinates.get_referencepixel': '(self, /)',
    'images.coordinates.get_referencevalue': '(self, /)',
    'images.coordinates.set_increment': '(self, /, value)',
    'images.coordinates.set_referencepixel': '(self, /, value)',
    'images.coordinates.set_referencevalue': '(self, /, value)',
    'images.image': '(imagename=None, shape=None, coordsys=None, overwrite=True)',
    'images.image.coordinates': '(self, /)',
    'images.image.getdata': '(self, /, blc=None, trc=None, inc=None)',
    'images.image.imageinfo': '(self, /)',
    'images.image.miscinfo': '(self, /)',
    'images.image.name': '(self, /)',
    'images.image.putdata': '(self, /, data, blc=None, inc=None)',
    'images.image.regrid': '(self, /, axes, coordsys, outshape=None)',
    'images.image.saveas': '(self, /, filename)',
    'images.image.shape': '(self, /)',
    'images.image.tofits': '(self, /, filename)',
    'images.image.topixel': '(self, /, world)',
    'images.image.toworld': '(self, /, pixel)',
    'images.image.unit': '(self, /)',
    'measures.is_measure': '(v)',
    'measures.measures': '()',
    'measures.measures.direction': '(self, /, refer, v0, v1)',
    'measures.measures.do_frame': '(self, /, m)',
    'measures.measures.doframe': '(self, /, m)',
    'measures.measures.epoch': '(self, /, refer, q)',
    'measures.measures.get_value': '(self, /, m)',
    'measures.measures.measure': '(self, /, m, refer)',
    'measures.measures.posangle': '(self, /, m0, m1)',
    'measures.measures.position': '(self, /, refer, v0, v1, v2)',
    'numpy_dtype': '(casa_type)',
    'quanta.Quantity': '()',
    'quanta.Quantity.canonical': '(self, /)',
    'quanta.Quantity.conforms': '(self, /, other)',
    'quanta.Quantity.convert': '(self, /, other)',
    'quanta.Quantity.formatted': '(self, /)',
    'quanta.Quantity.get': '(self, /)',
    'quanta.Quantity.get_unit': '(self, /)',
    'quanta.Quantity.get_value': '(self, /, target=None)',
    'quanta.Quantity.norm': '(self, /)',
    'quanta.Quantity.set_value': '(self, /, other)',
    'quanta.Quantity.to_angle': '(self, /)',
    'quanta.Quantity.to_dict': '(self, /)',
    'quanta.Quantity.to_string': '(self, /)',
    'quanta.Quantity.to_time': '(self, /)',
    'quanta.Quantity.to_unix_time': '(self, /)',
    'quanta.abs': '(q)',
    'quanta.acos': '(q)',
    'quanta.asin': '(q)',
    'quanta.atan': '(q)',
    'quanta.atan2': '(a, b)',
    'quanta.ceil': '(q)',
    'quanta.cos': '(q)',
    'quanta.exp': '(q)',
    'quanta.floor': '(q)',
    'quanta.from_dict': '(d)',
    'quanta.is_quantity': '(obj)',
    'quanta.log': '(q)',
    'quanta.log10': '(q)',
    'quanta.near': '(a, b, prec=None)',
    'quanta.nearabs': '(a, b, prec)',
    'quanta.pow': '(q, n)',
    'quanta.quantity': '(value, unit=None)',
    'quanta.root': '(q, n)',
    'quanta.sin': '(q)',
    'quanta.sqrt': '(q)',
    'quanta.tan': '(q)',
    'run_benchmark': '()',
    'run_tests': '()',
    'tables._cleanup_scratch': '()',
    'tables._flush_pending': '()',
    'tables.addImagingColumns': '(msname, ack=True)',
    'tables.complete_ms_desc': '(name=None)',
    'tables.default_ms': '(path, tabdesc=None, dminfo=None)',
    'tables.default_ms_subtable': '(name, path, tabdesc=None, dminfo=None)',
    'tables.makearrcoldesc': "(columnname, value, ndim=0, shape=None, datamanagertype='', datamanagergroup='', "
                             "options=0, maxlen=0, comment='', valuetype='', keywords=None)",
    'tables.makecoldesc': '(columnname, desc)',
    'tables.makedminfo': '(tabdesc, group_spec=None)',
    'tables.makescacoldesc': "(columnname, value, datamanagertype='', datamanagergroup='', options=0, maxlen=0, "
                             "comment='', valuetype='', keywords=None)",
    'tables.maketabdesc': '(descs=None)',
    'tables.removeImagingColumns': '(msname)',
    'tables.required_ms_desc': '(name=None)',
    'tables.table': '(name, tabledesc=None, nrow=0, dminfo=None, readonly=False, _ack=True, lockoptions=None, '
                    '*_args, **_kwargs)',
    'tables.tablecopy': "(tablename, newtablename, deep=False, valuecopy=False, dminfo=None, _endian='aipsrc', "
                        '_memorytable=False, _copynorows=False)',
    'tables.tabledelete': '(tablename, checksubtables=False, ack=True)',
    'tables.tableexists': '(name)',
    'tables.tablefromascii': '(path, ascii_file, ack=True)',
    'tables.taql': "(query, tables=None, style='Python', _readonly=None)",
}


def public_callables():
    """(name, object) of every public callable: module functions, classes and
    the methods in the classes' own method tables."""
    found = {}

    def add_class(prefix, cls):
        found[prefix] = cls
        for attr, value in vars(cls).items():
            if isinstance(value, ROUTINES) and attr != "__new__":
                found[f"{prefix}.{attr}"] = getattr(cls, attr)

    for module_name in ("", *SUBMODULES):
        module = getattr(vornakel, module_name) if module_name else vornakel
        prefix = f"{module_name}." if module_name else ""
        for name in dir(module):
            value = getattr(module, name)
            if name.startswith("__") or isinstance(value, types.ModuleType):
                continue
            if isinstance(value, type):
                add_class(prefix + name, value)
            elif callable(value):
                found[prefix + name] = value
    add_class("tables.table-class", _table_class())
    return found


CALLABLES = public_callables()


def test_docstrings_say_what_they_do():
    # A first line that says what the callable does; the text signature stays
    # out of the docstring itself.
    undocumented = [name for name, obj in CALLABLES.items()
                    if not (obj.__doc__ and obj.__doc__.splitlines()[0].strip())
                    or obj.__doc__.startswith(getattr(obj, "__name__", "?") + "(")]
    assert not undocumented


def test_signatures_are_kept():
    missing = sorted(set(SIGNATURES) - set(CALLABLES))
    assert not missing, missing
    changed = {name: str(inspect.signature(CALLABLES[name])) for name in SIGNATURES
                if str(inspect.signature(CALLABLES[name])) != SIGNATURES[name]}
    assert not changed


def test_no_ellipsis_in_signatures_or_help():
    shown = {name: str(inspect.signature(obj)) for name, obj in CALLABLES.items()
             if not (isinstance(obj, type) and issubclass(obj, BaseException))}
    assert not {name: s for name, s in shown.items() if "Ellipsis" in s or "..." in s}
    for name in ("", *SUBMODULES):
        module = getattr(vornakel, name) if name else vornakel
        assert "Ellipsis" not in pydoc.render_doc(module, renderer=pydoc.plaintext), name
    text = pydoc.render_doc(_table_class(), renderer=pydoc.plaintext)
    assert "getcol(self, /, column, startrow=0, nrow=-1, rowincr=1)" in text and "Ellipsis" not in text
