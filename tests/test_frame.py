"""Call conventions seen from Python: binding errors, argument notes,
type mismatches, strict booleans and PanicException."""

from __future__ import annotations

import re
import sys
from collections.abc import Callable
from typing import Any

import _quorvel
import numpy
import pytest

from _quorvel import AtomicBoolean, AtomicInteger, ConcurrentMap, RwLock


def raised(fn: object, *args: object, **kwargs: object) -> BaseException:
    with pytest.raises(BaseException) as info:
        fn(*args, **kwargs)  # type: ignore[operator]
    return info.value


# Every binding message, through the classes that produce it. (The native
# frame tests add the forms no class reaches.)
BINDING_ERRORS = [
    (lambda: AtomicInteger().get(1, 2),  # type: ignore[call-arg]
     "AtomicInteger.get() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda: AtomicInteger(1, 2),  # type: ignore[call-arg]
     "AtomicInteger.__new__() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda: ConcurrentMap(1, 2),  # type: ignore[call-arg]
     "ConcurrentMap.__new__() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda: AtomicInteger().compare_and_set(1, 2, None, 4),  # type: ignore[call-arg]
     "AtomicInteger.compare_and_set() takes from 2 to 3 positional arguments but 4 were given"),
    (lambda: AtomicInteger().fetch_add_relaxed(1, 2),  # type: ignore[call-arg]
     "AtomicInteger.fetch_add_relaxed() takes 1 positional arguments but 2 were given"),
    (lambda: RwLock(1),  # type: ignore[call-arg]
     "RwLock.__new__() takes 0 positional arguments but 1 was given"),
    (lambda: AtomicInteger().set(),  # type: ignore[call-arg]
     "AtomicInteger.set() missing 1 required positional argument: 'value'"),
    (lambda: ConcurrentMap().set("k"),  # type: ignore[call-arg]
     "ConcurrentMap.set() missing 1 required positional argument: 'value'"),
    (lambda: AtomicBoolean().compare_and_set(),  # type: ignore[call-arg]
     "AtomicBoolean.compare_and_set() missing 2 required positional arguments: 'expected' and 'new_value'"),
    (lambda: RwLock().read().__exit__(),  # type: ignore[call-arg]
     "RwLockReadGuard.__exit__() missing 3 required positional arguments: "
     "'_exc_type', '_exc_value', and '_traceback'"),
    (lambda: AtomicInteger().set(1, value=2),  # type: ignore[misc]
     "AtomicInteger.set() got multiple values for argument 'value'"),
    (lambda: AtomicInteger().get(order="relaxed"),  # type: ignore[call-arg]
     "AtomicInteger.get() got an unexpected keyword argument 'order'"),
    (lambda: AtomicInteger(valu=1),  # type: ignore[call-arg]
     "AtomicInteger.__new__() got an unexpected keyword argument 'valu'"),
    (lambda: ConcurrentMap().get(k=1),  # type: ignore[call-arg]
     "ConcurrentMap.get() got an unexpected keyword argument 'k'"),
]


class TestBinding:
    @pytest.mark.parametrize("call, message", BINDING_ERRORS, ids=[m.split(" ", 1)[1] for _, m in BINDING_ERRORS])
    def test_messages(self, call: Any, message: str) -> None:
        err = raised(call)
        assert type(err) is TypeError
        assert str(err) == message

    def test_keywords_bind_by_name_in_any_order(self) -> None:
        a = AtomicInteger(value=3)
        assert a.compare_and_set(new_value=9, ordering="acq_rel", expected=3) is True
        assert a.get(ordering=None) == 9

    def test_noargs_methods_reject_arguments_with_interpreter_error(self) -> None:
        err = raised(AtomicInteger().increment_relaxed, 1)
        assert type(err) is TypeError
        assert "takes no arguments" in str(err)

    def test_binding_error_leaves_state_untouched(self) -> None:
        a = AtomicInteger(7)
        raised(a.set, 1, 2, 3)
        raised(a.fetch_add, delta=1, bogus=2)
        assert a.get() == 7


class TestConversion:
    def test_integer_errors_are_the_interpreters_with_a_note(self) -> None:
        err = raised(AtomicInteger, "5")
        assert type(err) is TypeError
        assert str(err) == "'str' object cannot be interpreted as an integer"
        assert err.__notes__ == ["while processing 'value'"]

    def test_integer_overflow_and_bounds(self) -> None:
        err = raised(AtomicInteger, 2**63)
        assert type(err) is OverflowError
        assert err.__notes__ == ["while processing 'value'"]
        assert AtomicInteger(-(2**63)).get() == -(2**63)
        assert type(raised(AtomicInteger, -(2**63) - 1)) is OverflowError

    def test_index_objects_are_integers(self) -> None:
        class Five:
            def __index__(self) -> int:
                return 5

        assert AtomicInteger(Five()).get() == 5  # type: ignore[arg-type]
        assert AtomicInteger(True).get() == 1

    def test_none_is_not_a_default_for_value(self) -> None:
        err = raised(AtomicInteger, None)
        assert type(err) is TypeError
        assert err.__notes__ == ["while processing 'value'"]

    def test_strict_boolean(self) -> None:
        for bad, name in [(1, "int"), (0, "int"), ("x", "str"), (1.0, "float")]:
            err = raised(AtomicBoolean, bad)
            assert type(err) is TypeError
            assert str(err) == f"'{name}' object is not an instance of 'bool'"
            assert err.__notes__ == ["while processing 'value'"]
        err = raised(AtomicBoolean().set, None)
        assert str(err) == "'None' is not an instance of 'bool'"
        assert err.__notes__ == ["while processing 'value'"]

    def test_type_mismatch_uses_the_qualified_name(self) -> None:
        class Outer:
            class Inner:
                pass

        err = raised(AtomicBoolean, Outer.Inner())
        assert str(err) == "'TestConversion.test_type_mismatch_uses_the_qualified_name.<locals>.Outer.Inner' object is not an instance of 'bool'"

    def test_numpy_booleans_are_accepted(self) -> None:
        assert AtomicBoolean(numpy.bool_(True)).get() is True
        flag = AtomicBoolean(True)
        flag.set(numpy.bool_(False))
        assert flag.get() is False
        assert flag.compare_and_set(numpy.bool_(False), numpy.bool_(True)) is True

    def test_numpy_integer_is_not_a_boolean(self) -> None:
        err = raised(AtomicBoolean, numpy.int8(1))
        assert str(err) == "'int8' object is not an instance of 'bool'"

    def test_bool_named_type_outside_numpy_is_rejected(self) -> None:
        fake = type("bool_", (), {"__bool__": lambda self: True})
        err = raised(AtomicBoolean, fake())
        assert str(err) == "'bool_' object is not an instance of 'bool'"

    def test_text_parameter_rejects_non_str_and_lone_surrogates(self) -> None:
        err = raised(AtomicInteger().get, ordering=4)
        assert str(err) == "'int' object is not an instance of 'str'"
        assert err.__notes__ == ["while processing 'ordering'"]
        err = raised(AtomicInteger().get, ordering="\ud800")
        assert type(err) is UnicodeEncodeError
        assert err.__notes__ == ["while processing 'ordering'"]

    def test_str_subclass_is_text(self) -> None:
        class Name(str):
            pass

        assert AtomicInteger(4).get(ordering=Name("relaxed")) == 4


class TestPanicException:
    # The panics' messages are in test_atomics' table of impossible orderings;
    # these check the class they are raised as.
    def test_is_a_base_exception_not_an_exception(self) -> None:
        err = raised(AtomicInteger().get, ordering="release")
        assert type(err).__name__ == "PanicException"
        assert not isinstance(err, Exception)
        assert err.args == (str(err),)
        assert type(err).__doc__ and "BaseException" in type(err).__doc__

    def test_escapes_except_exception(self) -> None:
        with pytest.raises(BaseException) as info:
            try:
                AtomicBoolean().get(ordering="acq_rel")
            except Exception:
                pytest.fail("PanicException was caught by except Exception")
        assert type(info.value).__name__ == "PanicException"

    def test_one_class_for_every_panic_and_not_exported(self) -> None:
        import _quorvel

        a = raised(AtomicInteger().get, ordering="release")
        b = raised(AtomicBoolean().set, True, ordering="acquire")
        assert type(a) is type(b)
        assert not hasattr(_quorvel, "PanicException")
        assert re.fullmatch(r"\w+\.PanicException", f"{type(a).__module__}.{type(a).__qualname__}")


# Calls on an instance whose native state was never built; `obj` is the instance.
UNINITIALIZED_CALLS = {
    "AtomicInteger": ["obj.get()", "obj.set(1)", "obj.increment_relaxed()", "obj.compare_and_set(0, 1)",
                      "repr(obj)", "str(obj)"],
    "AtomicBoolean": ["obj.get()", "obj.set(True)", "obj.get_and_set(False)", "repr(obj)", "str(obj)"],
    "ConcurrentMap": ["obj.set('k', 1)", "obj.get('k')", "obj.delete('k')", "len(obj)", "obj.len()",
                      "obj.items()", "obj.clear()", "obj.shard_count"],
    "RwLock": ["obj.read()", "obj.write()"],
    "Channel": ["obj.send(1)", "obj.recv()", "obj.try_send(1)", "obj.try_recv()", "obj.send_timeout(1, 1)",
                "obj.recv_timeout(1)", "obj.close()", "obj.recv_op()", "obj.send_op(1)", "obj.__enter__()",
                "obj.__exit__(None, None, None)", "obj.asend(1)", "obj.arecv()", "obj.capacity", "iter(obj)",
                "next(obj)"],
    "RecvOp": ["_quorvel.select([obj])", "_quorvel.select([_quorvel.Channel().recv_op(), obj], 0)"],
    "SendOp": ["_quorvel.select((obj,))"],
    "RwLockReadGuard": ["obj.__enter__()", "obj.__exit__(None, None, None)"],
    "RwLockWriteGuard": ["obj.__enter__()", "obj.__exit__(None, None, None)"],
}

# A replaced __new__ cannot be put back in-process (the type keeps dispatching
# through the Python-level slot), so each class is attacked in a child.
UNINITIALIZED_SCRIPT = """
import json, sys
import _quorvel
name, calls = sys.argv[1], json.loads(sys.argv[2])
cls = getattr(_quorvel, name)
cls.__new__ = staticmethod(lambda c, *a, **k: object.__new__(c))
if name == "ConcurrentMap":
    class Sub(cls):
        pass
    objs = [cls(), Sub()]
else:
    objs = [cls()]
out = []
for obj in objs:
    for call in calls:
        try:
            eval(call)
            out.append([call, "no error", ""])
        except BaseException as e:
            out.append([call, type(e).__name__, str(e)])
del obj, objs  # deallocation must cope too
print(json.dumps(out))
"""


@pytest.mark.parametrize("name", sorted(UNINITIALIZED_CALLS))
def test_uninitialized_instance_raises_type_error_everywhere(name: str) -> None:
    import json
    import subprocess
    import sys

    import _quorvel

    disallow_instantiation = 1 << 7  # Py_TPFLAGS_DISALLOW_INSTANTIATION
    if hasattr(sys, "gettotalrefcount") and getattr(_quorvel, name).__flags__ & disallow_instantiation:
        # A --with-pydebug interpreter asserts that a class made with
        # Py_TPFLAGS_DISALLOW_INSTANTIATION never gets a __new__, and aborts
        # on the assignment this attack starts with.
        pytest.skip("a debug interpreter refuses __new__ on a class without a constructor")

    proc = subprocess.run(
        [sys.executable, "-c", UNINITIALIZED_SCRIPT, name, json.dumps(UNINITIALIZED_CALLS[name])],
        capture_output=True, text=True, timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""  # no unraisable report, nothing leaked loudly
    results = json.loads(proc.stdout)
    names = [name] if name != "ConcurrentMap" else [name, "Sub"]
    expected = [[call, "TypeError", f"{n} object is not initialized"]
                for n in names for call in UNINITIALIZED_CALLS[name]]
    assert results == expected


@pytest.mark.parametrize("keyword", ["a\0b", "\ud800", "x\udcffy"])
def test_unexpected_keyword_is_quoted_whole(keyword: str) -> None:
    # Fast binding (methods) and tuple binding (constructors) alike.
    for fn, name in [(AtomicInteger().get, "AtomicInteger.get()"), (AtomicBoolean, "AtomicBoolean.__new__()")]:
        err = raised(fn, **{keyword: 1})
        assert type(err) is TypeError
        assert str(err) == f"{name} got an unexpected keyword argument '{keyword}'"


@pytest.mark.parametrize("qualname", ["A\0B", "\ud800", "Odd\0"])
def test_type_mismatch_quotes_a_qualname_whole(qualname: str) -> None:
    OddName = type("OddName", (), {})
    OddName.__qualname__ = qualname
    err = raised(AtomicBoolean, OddName())
    assert str(err) == f"'{qualname}' object is not an instance of 'bool'"
    assert err.__notes__ == ["while processing 'value'"]
    err = raised(AtomicInteger().get, OddName())
    assert str(err) == f"'{qualname}' object is not an instance of 'str'"


def _guards() -> tuple[Callable[[], object], Callable[[], object]]:
    lock = _quorvel.RwLock()
    return lock.read, lock.write


def _ops() -> tuple[Callable[[], object], Callable[[], object]]:
    ch: _quorvel.Channel[int] = _quorvel.Channel()
    return ch.recv_op, (lambda: ch.send_op(1))


@pytest.mark.parametrize("pair", [_guards, _ops], ids=["rwlock guards", "select ops"])
def test_classes_made_per_call_hold_no_class_reference(pair: Callable[[], tuple[Callable[[], object], Callable[[], object]]]) -> None:
    # Their instances take no reference to their class: the class must
    # survive any number of them, and no __class__ assignment may move a
    # reference (only one to the class itself, which is balanced).
    make_a, make_b = pair()
    cls_a, cls_b = type(make_a()), type(make_b())
    before = sys.getrefcount(cls_a), sys.getrefcount(cls_b)
    for obj, other in ((make_a(), cls_b), (make_b(), cls_a), (make_a(), object)):
        with pytest.raises(TypeError):
            obj.__class__ = other
    same = make_a()
    same.__class__ = cls_a
    made = [make_a() for _ in range(1000)] + [make_b() for _ in range(1000)]
    del made, same
    assert (sys.getrefcount(cls_a), sys.getrefcount(cls_b)) == before
