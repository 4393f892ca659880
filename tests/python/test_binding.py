"""The binding toolkit, through the test module: signature-driven argument
binding, typed getters and classes without a constructor."""
import inspect

import numpy as np
import pytest

import _vornakel_testing as t

def test_signature_drives_docstring_and_inspect():
    assert t.probe.__text_signature__ == '(a, b=1, /, c="x\\"y", *rest, d=None, e=-2.5, **extra)'
    sig = inspect.signature(t.probe)
    assert [p.kind.name for p in sig.parameters.values()] == [
        "POSITIONAL_ONLY", "POSITIONAL_ONLY", "POSITIONAL_OR_KEYWORD", "VAR_POSITIONAL", "KEYWORD_ONLY",
        "KEYWORD_ONLY", "VAR_KEYWORD"]
    assert sig.parameters["c"].default == 'x"y'
    assert t.Claim.release.__text_signature__ == "($self)"


@pytest.mark.parametrize(
    "args,kwargs,want",
    [
        ((1,), {}, {"a": (1, True), "b": (1, False), "c": ('x"y', False), "d": (None, False), "e": (-2.5, False),
                    "rest": (), "extra": {}}),
        ((1, 2, 3, 4, 5), {"d": 6, "z": 7}, {"a": (1, True), "b": (2, True), "c": (3, True), "d": (6, True),
                                             "e": (-2.5, False), "rest": (4, 5), "extra": {"z": 7}}),
        ((1,), {"c": None, "e": 0}, {"a": (1, True), "b": (1, False), "c": (None, True), "d": (None, False),
                                     "e": (0, True), "rest": (), "extra": {}}),
        # Positional-only names given as keywords land in **extra.
        ((1,), {"b": 9}, {"a": (1, True), "b": (1, False), "c": ('x"y', False), "d": (None, False),
                          "e": (-2.5, False), "rest": (), "extra": {"b": 9}}),
    ],
)
def test_binding(args, kwargs, want):
    assert t.probe(*args, **kwargs) == want


def test_binding_errors():
    with pytest.raises(TypeError, match=r"probe\(\) missing required argument 'a' \(pos 1\)"):
        t.probe()
    with pytest.raises(TypeError, match=r"multiple values for argument 'c'"):
        t.probe(1, 2, 3, c=4)
    with pytest.raises(TypeError, match=r"takes at most 1 positional argument \(2 given\)"):
        t.to_table_record({}, {})
    with pytest.raises(TypeError, match=r"unexpected keyword argument 'x'"):
        t.to_table_record(d={}, x=1)
    with pytest.raises(TypeError, match=r"takes no arguments"):
        t.numpy_loaded(1)


def test_typed_getters():
    m = {"k": 1}
    assert t.probe_types() == ("", 0, False, None, None)
    assert t.probe_types("é", True, np.bool_(True), m, (1, np.int64(2))) == ("é", 1, True, m, [1, 2])
    assert t.probe_types(number=np.uint8(7), switch=np.True_, sizes=[]) == ("", 7, True, None, [])
    assert t.probe_types("s", -(2**63))[1] == -(2**63)


@pytest.mark.parametrize(
    "kwargs,error,text",
    [
        ({"text": 1}, TypeError, "argument 'text' must be str, not int"),
        ({"number": 1.0}, TypeError, "argument 'number' must be int, not float"),
        ({"number": 2**63}, OverflowError, ""),
        ({"switch": 1}, TypeError, "argument 'switch' must be bool, not int"),
        ({"switch": None}, TypeError, "argument 'switch'"),
        ({"mapping": []}, TypeError, "argument 'mapping' must be dict or None, not list"),
        ({"sizes": "12"}, TypeError, "argument 'sizes'"),
        ({"sizes": {1: 2}}, TypeError, "argument 'sizes'"),
        ({"sizes": [1, "2"]}, TypeError, "argument 'sizes'"),
        ({"sizes": [-(2**64)]}, OverflowError, ""),
        ({"text": "\ud800"}, UnicodeEncodeError, ""),
    ],
)
def test_typed_getter_errors(kwargs, error, text):
    with pytest.raises(error) as e:
        t.probe_types(**kwargs)
    assert type(e.value) is error
    assert text in str(e.value)


def test_class_without_constructor_is_immutable():
    a = np.zeros(3)
    claim = t.hold_claim(a, False)
    assert type(claim) is t.Claim and t.Claim.__doc__ == "A claim on a NumPy array's memory."
    with pytest.raises(TypeError):
        t.Claim()
    with pytest.raises(TypeError):
        type(claim)()
    with pytest.raises(TypeError):
        t.Claim.release = None
    with pytest.raises(TypeError):
        t.Claim.extra = 1
    with pytest.raises(AttributeError):
        claim.extra = 1
    claim.release()
    claim.release()  # a second release is harmless


def test_cpp_faults_become_python_exceptions():
    # A core error (unknown data type code) surfaces as RuntimeError with its message.
    with pytest.raises(RuntimeError):
        t.cast(("Int", 1), 99)
