"""Environment masking before a run's registration leaves the agent process."""
import pytest

from tarnel.common.environment_mask import is_secret_variable_name, mask_environment


@pytest.mark.parametrize(
    "name",
    ["OPENAI_API_KEY", "apikey", "Api-Key", "my api key", "AWS_SECRET_ACCESS_KEY", "AWS_ACCESS_KEY_ID",
     "GITHUB_TOKEN", "authorization", "VERTEX_CREDENTIALS", "PGPASSWORD", "DB_PASSWD",
     "GOOGLE_APPLICATION_CREDENTIALS", "SSH_PRIVATE_KEY", "KEY", "STRIPE_KEY", "signing-key",
     "DB_PASS", "MYSQL_PWD", "GITHUB_PAT", "smtp-pass", "AUTH", "BASIC_AUTH", "SESSION_COOKIE", "cookie",
     "GPG_PASSPHRASE"],
)
def test_secret_names(name):
    assert is_secret_variable_name(name)


@pytest.mark.parametrize("name", ["PATH", "HOME", "MONKEY_MODE", "KEYBOARD_LAYOUT", "LANG", "BYPASS_CACHE",
                                  "PATTERN", "PGPASSFILE", "OLDPWD_HINT", "GIT_AUTHOR_NAME", "COOKIES_DIR"])
def test_plain_names(name):
    assert not is_secret_variable_name(name)


def test_values_are_masked_in_order_and_masking_twice_changes_nothing():
    environment = {"PATH": "/usr/bin", "OPENAI_API_KEY": "sk-abc", "DATABASE_URL": "postgres://u:p@h/db",
                   "NOTE": "key sk-abcdefgh123 here"}
    masked = mask_environment(environment)
    assert masked == {"PATH": "/usr/bin", "OPENAI_API_KEY": "*" * 16,
                      "DATABASE_URL": "postgres://u:****************@h/db", "NOTE": "key **************** here"}
    assert list(masked) == list(environment)
    assert mask_environment(masked) == masked
