"""The interactive prompt, its path completion and the folder converter."""
import builtins

import pytest

from tarnel.common import prompt
from tarnel.common.prompt import _ask_field, _complete_path, _convert_to_valid_path, complete_path


@pytest.fixture
def answers(monkeypatch):
    """Feeds the given lines to input(), then raises EOFError."""
    prompts = []

    def feed(*lines):
        remaining = list(lines)

        def fake_input(text=""):
            prompts.append(text)
            if not remaining:
                raise EOFError
            return remaining.pop(0)

        monkeypatch.setattr(builtins, "input", fake_input)
        return prompts

    return feed


def non_blank(line):
    if not line.strip():
        raise ValueError("blank")
    return f"[{line}]"


def test_default_is_returned_unconverted(answers):
    answers("")
    assert _ask_field("> ", convert=non_blank, default="fallback") == "fallback"


def test_failing_converter_prints_the_message_and_asks_again(answers, capsys):
    prompts = answers("  ", "", "name")
    assert _ask_field("> ", convert=non_blank, error_message="Project name is required.") == "[name]"
    assert capsys.readouterr().out == "Project name is required.\nProject name is required.\n"
    assert prompts == ["> "] * 3


def test_end_of_input_reaches_the_caller(answers):
    answers()
    with pytest.raises(EOFError):
        _ask_field("> ")


def test_path_completion_is_installed_only_when_asked(answers, monkeypatch):
    if prompt.readline is None:
        pytest.skip("no line editing here")
    answers("x", "y")
    _ask_field("> ", path_completion=True)
    assert prompt.readline.get_completer() is _complete_path
    assert prompt.readline.get_completer_delims() == " \t\n;"
    _ask_field("> ")
    assert prompt.readline.get_completer() is None


@pytest.fixture
def home(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    (tmp_path / "projects" / "alpha").mkdir(parents=True)
    (tmp_path / "projects" / "beta").mkdir()
    (tmp_path / "projects" / "notes.txt").write_text("x")
    (tmp_path / "projects" / ".hidden").write_text("x")
    return tmp_path


def test_completion_offers_prefixes_and_folder_entries_keeping_the_tilde(home, monkeypatch):
    assert complete_path("~/pro") == ["~/projects/"]
    entries = ["~/projects/.hidden", "~/projects/alpha/", "~/projects/beta/", "~/projects/notes.txt"]
    assert complete_path("~/projects") == entries
    assert complete_path("~/projects/") == entries
    absolute = str(home / "projects" / "a")
    assert complete_path(absolute) == [absolute + "lpha/"]
    assert complete_path("~/nothing/here") == []
    monkeypatch.chdir(home / "projects")
    assert complete_path("b") == ["beta/"]
    assert [_complete_path("~/projects/", state) for state in range(5)] == entries + [None]


def test_folder_converter(home, monkeypatch):
    projects = str(home / "projects")
    assert _convert_to_valid_path("~/projects") == projects
    assert _convert_to_valid_path(projects + "/alpha/../beta/.") == projects + "/beta"
    with pytest.raises(ValueError, match=r"^Invalid path\.$"):
        _convert_to_valid_path("~/projects/notes.txt")
    with pytest.raises(ValueError):
        _convert_to_valid_path("~/missing")
    monkeypatch.chdir(projects)
    assert _convert_to_valid_path("alpha") == projects + "/alpha"
