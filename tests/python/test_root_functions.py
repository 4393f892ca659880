"""numpy_dtype and casa_type: the value-type name tables."""
import pytest

from vornakel import casa_type, numpy_dtype

# value type names accepted by numpy_dtype -> NumPy name -> name casa_type gives back
TYPES = [
    (["BOOL", "BOOLEAN"], "bool", "BOOL"),
    (["BYTE", "UCHAR"], "uint8", "BYTE"),
    (["SHORT", "SMALLINT"], "int16", "SHORT"),
    (["USHORT", "USMALLINT"], "uint16", "USHORT"),
    (["INT", "INTEGER"], "int32", "INT"),
    (["UINT", "UINTEGER"], "uint32", "UINT"),
    (["INT64"], "int64", "INT64"),
    (["FLOAT"], "float32", "FLOAT"),
    (["DOUBLE"], "float64", "DOUBLE"),
    (["COMPLEX", "FCOMPLEX"], "complex64", "COMPLEX"),
    (["DCOMPLEX"], "complex128", "DCOMPLEX"),
    (["STRING"], "object", "STRING"),
    (["RECORD"], "record", "RECORD"),
]


@pytest.mark.parametrize("names,np_name,casa_name", TYPES)
def test_name_tables(names, np_name, casa_name):
    for name in names:
        for variant in (name, name.lower(), name.capitalize(), name[:-1].lower() + name[-1]):
            assert numpy_dtype(variant) == np_name
        assert casa_type(numpy_dtype(name)) == casa_name
    assert casa_type(np_name) == casa_name


@pytest.mark.parametrize(
    "function,argument,message",
    [
        (numpy_dtype, "foo", 'unknown CASA value type name: "foo"'),
        (numpy_dtype, "", 'unknown CASA value type name: ""'),
        (numpy_dtype, "INT8", 'unknown CASA value type name: "INT8"'),
        (numpy_dtype, "in\tt\"\x01", 'unknown CASA value type name: "in\\tt\\"\\u{1}"'),
        (casa_type, "FLOAT64", 'unknown numpy dtype: "FLOAT64"'),
        (casa_type, "f8", 'unknown numpy dtype: "f8"'),
        (casa_type, "int8", 'unknown numpy dtype: "int8"'),
    ],
)
def test_unknown_names(function, argument, message):
    with pytest.raises(ValueError) as e:
        function(argument)
    assert str(e.value) == message


def test_argument_errors():
    with pytest.raises(TypeError, match="casa_type"):
        numpy_dtype(5)
    with pytest.raises(TypeError, match="numpy_dtype"):
        casa_type(b"float64")
    assert numpy_dtype(casa_type="Double") == "float64"
    assert casa_type(numpy_dtype="bool") == "BOOL"
    with pytest.raises(TypeError):
        numpy_dtype()
    with pytest.raises(TypeError):
        numpy_dtype("INT", "INT")
    with pytest.raises(TypeError):
        numpy_dtype(name="INT")
