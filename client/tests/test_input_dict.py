"""Argument maps of intercepted calls: the quick binding of plain signatures gives what
binding through the signature gives, and every call it cannot bind goes that way."""
import inspect

import pytest

from tarnel.runner.monkey_patching.interception import _bound_input_dict, get_input_dict


def _reference(method, args, kwargs):
    """The map by the signature's own binding."""
    return _bound_input_dict(inspect.signature(method), args, kwargs)


DEFAULT = object()


class Client:
    def send(self, request, *, stream=False, auth=DEFAULT, follow_redirects=DEFAULT):
        pass

    def request(self, method, url, params=None, data=None, **kwargs):
        pass

    def only_positional(self, a, /, b=2):
        pass

    def three(self, a, b, c=1):
        pass


def plain_function(self, request, timeout=None, *, retries=0):
    pass


CASES = [
    ("send", ("req",), {}),
    ("send", (), {"request": "req", "stream": True}),
    ("send", ("req",), {"follow_redirects": False, "stream": True}),
    ("send", ("req", "extra"), {}),  # too many positional arguments
    ("send", ("req",), {"request": "again"}),  # one argument twice
    ("send", ("req",), {"unknown": 1}),
    ("send", (), {"stream": True}),  # the request is missing
    ("send", (), {}),
    ("request", ("GET", "http://x"), {"json": {"a": 1}, "params": {"q": 1}}),  # catch-all keyword parameter
    ("three", ("A",), {}),  # refused: only the names given by keyword count, here none
    ("three", ("A", "B", 3), {"b": "again"}),
    ("only_positional", (1,), {"b": 3}),
    ("only_positional", (), {"a": 1}),
]


@pytest.mark.parametrize("name, args, kwargs", CASES, ids=[f"{name}{args}{kwargs}" for name, args, kwargs in CASES])
def test_argument_map_is_that_of_the_signatures_binding(name, args, kwargs):
    method = getattr(Client(), name)
    assert list(get_input_dict(method, args, kwargs).items()) == list(_reference(method, args, kwargs).items())


def test_a_function_taking_self_by_name_keeps_it_out_of_the_map():
    args, kwargs = ("client", "req"), {"retries": 2}
    assert get_input_dict(plain_function, args, kwargs) == {"request": "req", "timeout": None, "retries": 2}
    assert get_input_dict(plain_function, args, kwargs) == _reference(plain_function, args, kwargs)
