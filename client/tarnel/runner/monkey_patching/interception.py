"""What every interception patch shares: the pass-through test, the argument map of
an intercepted call, the call with a prepared argument map, the runtime client, the
wrappers of send methods, and the one-time report of a library whose patch target
has moved.

Outside a run, with tracing disabled, or inside a call that is already being
recorded, a wrapper calls the library with the very arguments it received. The last
rule keeps one LLM call from being recorded twice when one intercepted HTTP library
sends through another (httpx over an aiohttp transport, for one).
"""

from __future__ import annotations

import contextlib
import contextvars
import functools
import importlib
import inspect
import sys
import threading
from typing import Any, Callable, Iterator

from tarnel.common.key_exclusion import COMPILED_TO_SHOW_EXCLUDE_PATTERNS  # noqa: F401  (offered to the patches)
from tarnel.common.log import logger
from tarnel.runner import context as run_context

# Loaded with the patches, so that the first recorded call does not pay for loading
# the capture of its input and output (the runtime client reaches it by module name).
from . import api_parser  # noqa: F401
from .endpoint_whitelist import is_whitelisted_endpoint
from .parsers.common import (
    BODY_BYTES_ATTRIBUTE,
    INCOMPLETE_DETAILS_ATTRIBUTE,
    STREAM_ERROR_ATTRIBUTE,
    stream_error_object,
)

PATCH_MARKER = "__tarnel_patched__"
RUNTIME_CLIENT_MODULE = "tarnel.runner.runtime_client"

_inside_recorded_call: contextvars.ContextVar[bool] = contextvars.ContextVar(
    "tarnel_inside_recorded_call", default=False
)


def passes_through() -> bool:
    """True when the calling context records nothing."""
    return (
        _inside_recorded_call.get()
        or run_context.get_run_id() is None
        or run_context.is_tracing_disabled()
    )


@contextlib.contextmanager
def recording_call() -> Iterator[None]:
    """Marks the context as inside a recorded call for the block's duration."""
    token = _inside_recorded_call.set(True)
    try:
        yield
    finally:
        _inside_recorded_call.reset(token)


def runtime_client() -> Any:
    """The process's runtime client, looked up on every call."""
    module = sys.modules.get(RUNTIME_CLIENT_MODULE)
    if module is None:
        import tarnel.runner.runtime_client as module
    return module.runtime_client


def mark(target: Any) -> Any:
    setattr(target, PATCH_MARKER, True)
    return target


def is_marked(target: Any) -> bool:
    return getattr(target, PATCH_MARKER, False) is True


def copy_identity(wrapper: Callable[..., Any], original: Callable[..., Any]) -> None:
    """Gives a per-object wrapper the name, documentation and signature of the bound
    library method it replaces."""
    for attribute in ("__module__", "__name__", "__qualname__", "__doc__"):
        setattr(wrapper, attribute, getattr(original, attribute, None))
    wrapper.__wrapped__ = original  # type: ignore[attr-defined]


# Argument maps -------------------------------------------------------------------------

_signatures: dict[tuple[Any, bool], inspect.Signature] = {}


def _signature(method: Callable[..., Any]) -> inspect.Signature:
    function = getattr(method, "__func__", method)
    key = (function, function is not method)
    signature = _signatures.get(key)
    if signature is None:
        signature = inspect.signature(method)
        _signatures[key] = signature
    return signature


def _signature_and_args(method: Callable[..., Any], args: tuple) -> tuple[inspect.Signature, tuple]:
    try:
        return _signature(method), args
    except ValueError as exc:
        owner = getattr(method, "__self__", None)
        if "invalid method signature" not in str(exc) or owner is None:
            raise
        class_function = getattr(type(owner), method.__name__)
        return _signature(class_function), (owner, *args)


def get_input_dict(method: Callable[..., Any], args: tuple, kwargs: dict[str, Any]) -> dict[str, Any]:
    """The call's arguments by parameter name, defaults filled in, without `self`; the
    contents of a catch-all keyword parameter are merged in."""
    signature, args = _signature_and_args(method, args)
    binder = _plain_binder(signature)
    if binder is not None:
        input_dict = binder.bind(args, kwargs)
        if input_dict is not None:
            return input_dict
    return _bound_input_dict(signature, args, kwargs)


def _bound_input_dict(signature: inspect.Signature, args: tuple, kwargs: dict[str, Any]) -> dict[str, Any]:
    try:
        bound = signature.bind(*args, **kwargs)
    except TypeError:
        # Arguments the method would refuse: the map holds what can be named, and the
        # wrapper passes the call on for the library to refuse it in its own words.
        try:
            bound = signature.bind_partial(**kwargs)
        except TypeError:
            return {}
    bound.apply_defaults()
    input_dict: dict[str, Any] = {}
    for name, value in bound.arguments.items():
        if name == "self":
            continue
        if signature.parameters[name].kind is inspect.Parameter.VAR_KEYWORD:
            input_dict.update(value)
        else:
            input_dict[name] = value
    return input_dict


class _PlainBinder:
    """Binds calls to a signature without position-only or catch-all parameters (the
    send methods of the HTTP libraries) as `Signature.bind` and `apply_defaults` do,
    at a fraction of their cost; a call those would refuse is left to them."""

    __slots__ = ("positional", "defaults")

    def __init__(self, signature: inspect.Signature) -> None:
        self.positional = tuple(
            name for name, parameter in signature.parameters.items()
            if parameter.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
        )
        # Every parameter in signature order, with its default (`Parameter.empty` when none).
        self.defaults = {name: parameter.default for name, parameter in signature.parameters.items()}

    def bind(self, args: tuple, kwargs: dict[str, Any]) -> dict[str, Any] | None:
        positional = self.positional
        if len(args) > len(positional):
            return None
        given = dict(zip(positional, args))
        defaults = self.defaults
        for name, value in kwargs.items():
            if name in given or name not in defaults:
                return None
            given[name] = value
        input_dict: dict[str, Any] = {}
        for name, default in defaults.items():
            value = given[name] if name in given else default
            if value is inspect.Parameter.empty:
                return None  # a required argument is missing
            if name != "self":
                input_dict[name] = value
        return input_dict


_PLAIN_KINDS = (inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.KEYWORD_ONLY)
# By signature identity; the signatures themselves are kept for good by `_signature`.
_binders: dict[int, tuple[inspect.Signature, _PlainBinder | None]] = {}


def _plain_binder(signature: inspect.Signature) -> _PlainBinder | None:
    entry = _binders.get(id(signature))
    if entry is None or entry[0] is not signature:
        plain = all(parameter.kind in _PLAIN_KINDS for parameter in signature.parameters.values())
        entry = (signature, _PlainBinder(signature) if plain else None)
        _binders[id(signature)] = entry
    return entry[1]


def call_with_input_dict(method: Callable[..., Any], input_dict: dict[str, Any]) -> Any:
    """Calls ``method`` with the argument map: every argument by name, except those
    the method takes by position only."""
    parameters = _signature(method).parameters
    positional: list[Any] = []
    by_name: dict[str, Any] = {}
    for name, value in input_dict.items():
        parameter = parameters.get(name)
        if parameter is None:
            by_name[name] = value
        elif parameter.kind is inspect.Parameter.POSITIONAL_ONLY:
            positional.append(value)
        elif parameter.kind is inspect.Parameter.VAR_POSITIONAL:
            positional.extend(value)
        else:
            by_name[name] = value
    return method(*positional, **by_name)


# Libraries that cannot be patched ---------------------------------------------------

_reported: set[str] = set()
_reported_lock = threading.Lock()


def log_not_installed(library: str, what: str) -> None:
    logger.info("%s not installed, skipping %s patches", library, what)


def report_patch_target_missing(library: str, detail: str) -> None:
    """Says once per library, on standard error, that an installed library cannot be
    patched: its calls would otherwise go unrecorded without a word."""
    with _reported_lock:
        if library in _reported:
            return
        _reported.add(library)
    message = f"Tarnel: {library} is installed but {detail}; its calls will not be recorded."
    logger.warning(message)
    print(message, file=sys.stderr)


def library_or_none(name: str, what: str | None = None) -> Any:
    """The imported library, or None (logged) when it is not installed. A library that
    is installed but fails to import raises as it would in the agent's own import."""
    try:
        return importlib.import_module(name)
    except ModuleNotFoundError as exc:
        if exc.name is not None and (exc.name == name or name.startswith(exc.name + ".")):
            log_not_installed(name, what or name)
            return None
        raise


# Constructors -------------------------------------------------------------------------


def wrap_constructor(cls: type, install: Callable[[Any], None]) -> None:
    """Wraps ``cls``'s constructor so that ``install`` runs on every new object once the
    library's constructor has run. Objects built before keep the library's methods."""
    original = cls.__init__

    @functools.wraps(original)
    def __init__(self: Any, *args: Any, **kwargs: Any) -> None:
        original(self, *args, **kwargs)
        install(self)

    cls.__init__ = mark(__init__)



# The road of one recorded call -------------------------------------------------------


def record_ending(record: Callable[[], Any], exc: BaseException) -> None:
    """Runs ``record``, which records a call that ``exc`` ended. A failure to record
    an error reaches the agent in its place; an interruption, an exit request or a
    cancellation must end the agent's code as it would unrecorded (the run may be
    over already, after a Ctrl-C), so a failure to record one is only logged."""
    if isinstance(exc, Exception):
        record()
        return
    if run_context.get_run_id() is None:
        # The run ended first (a Ctrl-C deregisters it before the exit request lands
        # here): there is nothing to record into, and a server that stalls must not
        # keep the agent from exiting.
        return
    try:
        record()
    except Exception as failure:
        logger.warning("Could not record a call ended by %s: %s", type(exc).__name__, failure)


@contextlib.contextmanager
def exceptions_recorded(client: Any, prepared: Any, api_type: str) -> Iterator[None]:
    """Reports an exception of the block as the call's error and raises it again.
    Interruptions and cancellations count too: the call would stay in flight."""
    try:
        yield
    except BaseException as exc:
        record_ending(lambda: client.record_exception(prepared, exc, api_type), exc)
        raise


@contextlib.contextmanager
def interrupted_reads_recorded(client: Any, prepared: Any, api_type: str, response: Any) -> Iterator[None]:
    """A body read that ends the call (an interruption, a cancellation) records the
    bytes it kept as the broken stream they are; any other failure of the block is
    recorded as the call's error. Either is raised again."""
    try:
        yield
    except BaseException as exc:
        if getattr(response, BODY_BYTES_ATTRIBUTE, None) is None:
            record_ending(lambda: client.record_exception(prepared, exc, api_type), exc)
        else:
            record_ending(lambda: client.record_output(prepared, response, api_type), exc)
        raise


def send_recorded(original: Callable[..., Any], input_dict: dict[str, Any], api_type: str, read_body: Callable[[Any], None]) -> Any:
    """Prepare, call the library with the prepared arguments, read the response body,
    record the output; an exception of the library is recorded and raised again."""
    client = runtime_client()
    prepared = client.prepare_call(input_dict, api_type, True)
    with exceptions_recorded(client, prepared, api_type):
        result = call_with_input_dict(original, prepared.input_dict)
    with interrupted_reads_recorded(client, prepared, api_type, result):
        read_body(result)
    client.record_output(prepared, result, api_type)
    _drop_recorded_body(result)
    return result


async def send_recorded_async(
    original: Callable[..., Any], input_dict: dict[str, Any], api_type: str, read_body: Callable[[Any], Any]
) -> Any:
    """`send_recorded` for a coroutine method. The runtime client's requests are
    synchronous: they hold the event loop while they run."""
    client = runtime_client()
    prepared = client.prepare_call(input_dict, api_type, True)
    with exceptions_recorded(client, prepared, api_type):
        result = await call_with_input_dict(original, prepared.input_dict)
    with interrupted_reads_recorded(client, prepared, api_type, result):
        await read_body(result)
    client.record_output(prepared, result, api_type)
    _drop_recorded_body(result)
    return result


def _drop_recorded_body(response: Any) -> None:
    # The agent reads its own copy of the body; the record's need not live as long.
    if getattr(response, BODY_BYTES_ATTRIBUTE, None) is not None:
        delattr(response, BODY_BYTES_ATTRIBUTE)


STREAM_READ_FAILED = {"reason": "stream_error", "message": "Stream read failed before EOF."}


def mark_broken_body(response: Any, partial: bytes, exc: BaseException) -> None:
    """Keeps on the response what its output parser records of a body whose read
    failed: the bytes read, the error object and the incomplete-body details."""
    setattr(response, BODY_BYTES_ATTRIBUTE, partial)
    setattr(response, STREAM_ERROR_ATTRIBUTE, stream_error_object(exc))
    setattr(response, INCOMPLETE_DETAILS_ATTRIBUTE, dict(STREAM_READ_FAILED))


# Send wrappers ---------------------------------------------------------------------------

# From a send method's argument map, the request's (method, URL, path), or None
# without a request.
EndpointOf = Callable[[dict[str, Any]], "tuple[str, str, str] | None"]


def _records(input_dict: dict[str, Any], endpoint_of: EndpointOf) -> bool:
    endpoint = endpoint_of(input_dict)
    return endpoint is not None and is_whitelisted_endpoint(*endpoint)


def recording_send(
    original: Callable[..., Any], api_type: str, endpoint_of: EndpointOf, read_body: Callable[[Any], None]
) -> Callable[..., Any]:
    """The wrapper of a bound synchronous send method: records calls to whitelisted
    endpoints, passes every other call on untouched."""

    def send(*args: Any, **kwargs: Any) -> Any:
        if passes_through():
            return original(*args, **kwargs)
        input_dict = get_input_dict(original, args, kwargs)
        if not _records(input_dict, endpoint_of):
            return original(*args, **kwargs)
        with recording_call():
            return send_recorded(original, input_dict, api_type, read_body)

    copy_identity(send, original)
    return mark(send)


def recording_send_async(
    original: Callable[..., Any], api_type: str, endpoint_of: EndpointOf, read_body: Callable[[Any], Any]
) -> Callable[..., Any]:
    """`recording_send` for a coroutine send method."""

    async def send(*args: Any, **kwargs: Any) -> Any:
        if passes_through():
            return await original(*args, **kwargs)
        input_dict = get_input_dict(original, args, kwargs)
        if not _records(input_dict, endpoint_of):
            return await original(*args, **kwargs)
        with recording_call():
            return await send_recorded_async(original, input_dict, api_type, read_body)

    copy_identity(send, original)
    return mark(send)
