"""The keyword records of a table.dat read straight from its AipsIO bytes.

A reader of its own, independent of the module, so that tests see the record
types and field types as another program reading the file would.
"""
import struct

# Widths of the scalar types by their type code.
_SCALAR_WIDTH = {0: 1, 1: 1, 2: 1, 3: 2, 4: 2, 5: 4, 6: 4, 7: 4, 8: 8, 9: 8, 10: 16, 29: 8}
# Element type code of each array type code.
_ARRAY_ELEMENT = {13: 0, 14: 1, 15: 2, 16: 3, 17: 4, 18: 5, 19: 6, 20: 7, 21: 8, 22: 9, 23: 10, 24: 11, 30: 29}
RECORD, TABLE, STRING = 25, 12, 11
TYPE_CODES = {"Bool": 0, "UChar": 2, "Short": 3, "UShort": 4, "Int": 5, "UInt": 6, "Float": 7, "Double": 8,
              "Complex": 9, "DComplex": 10, "String": 11, "Int64": 29, "ArrayInt": 18, "ArrayDouble": 21,
              "ArrayString": 24, "Record": 25}


class _Cursor:
    def __init__(self, data, pos):
        self.data, self.pos = data, pos

    def u32(self):
        (v,) = struct.unpack_from(">I", self.data, self.pos)
        self.pos += 4
        return v

    def i32(self):
        (v,) = struct.unpack_from(">i", self.data, self.pos)
        self.pos += 4
        return v

    def text(self):
        n = self.u32()
        v = self.data[self.pos:self.pos + n]
        self.pos += n
        return v.decode("utf-8", "replace")

    def header(self, want=None):
        if self.data[self.pos:self.pos + 4] == b"\xbe\xbe\xbe\xbe":
            self.pos += 4
        self.u32()  # length
        name, version = self.text(), self.u32()
        assert want is None or name == want, (want, name)
        return name, version


def _desc(c):
    _, version = c.header("RecordDesc")
    fields = []
    for _ in range(max(c.i32(), 0)):
        name, code, sub = c.text(), c.i32(), None
        if code == TABLE:
            c.text()
        elif code == RECORD:
            sub = _desc(c)
        elif code in _ARRAY_ELEMENT or code == 28:
            _, v = c.header()  # the IPosition of the field's shape
            ndim = c.u32()
            c.pos += ndim * (4 if v == 1 else 8)
        if version > 1:
            c.text()
        fields.append((name, code, sub))
    return fields


def _array(c, element):
    _, version = c.header()
    ndim = c.u32()
    shape = [c.u32() for _ in range(ndim)]
    if version <= 2:
        c.pos += 4 * ndim
    n = c.u32()
    if element == 0:
        c.pos += (n + 7) // 8
    elif element == STRING:
        for _ in range(n):
            c.text()
    else:
        c.pos += n * _SCALAR_WIDTH[element]
    return shape


def _values(c, fields, out):
    for name, code, sub in fields:
        if code == RECORD:
            if sub:  # stored inline: a record of fixed structure
                inline = {"type": 0, "fields": {}}
                _values(c, sub, inline["fields"])
                out[name] = (code, inline)
            else:
                out[name] = (code, _record(c))
        elif code in _ARRAY_ELEMENT:
            out[name] = (code, _array(c, _ARRAY_ELEMENT[code]))
        elif code in (STRING, TABLE):
            out[name] = (code, c.text())
        else:
            c.pos += _SCALAR_WIDTH[code]
            out[name] = (code, None)


def _record(c):
    c.header("TableRecord")
    fields = _desc(c)
    record = {"type": c.i32(), "fields": {}}
    _values(c, fields, record["fields"])
    return record


def keyword_records(path):
    """Every outermost keyword record in a table.dat, in file order: dicts
    {"type": record type, "fields": {name: (type code, value)}}, where a
    sub-record's value is such a dict, an array's value its shape and a
    text's value the text."""
    data = path.read_bytes()
    records, at = [], 0
    while (at := data.find(b"TableRecord", at)) >= 0:
        start = at - 8  # the length word and the name's length before the name
        if data[start - 4:start] == b"\xbe\xbe\xbe\xbe":
            start -= 4
        c = _Cursor(data, start)
        records.append(_record(c))
        at = c.pos
    return records


def record_types(record):
    """The record types of a record and of all its sub-records."""
    types = [record["type"]]
    for code, value in record["fields"].values():
        if code == RECORD:
            types += record_types(value)
    return types
