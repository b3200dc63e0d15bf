"""A small OpenID Connect provider for tests: discovery document and key set on
loopback, RS256/RS384/RS512 access tokens signed with keys it generates.

    with FakeOidcProvider() as idp:
        env["TARNEL_OIDC_ISSUER"] = idp.issuer
        token = idp.token(aud="api://server-app", scp="access_as_user")
        idp.rotate()          # publish a fresh key in place of the old one
"""
import base64
import http.server
import json
import threading
import time

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa

_HASHES = {"RS256": hashes.SHA256, "RS384": hashes.SHA384, "RS512": hashes.SHA512}


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def _int_bytes(number: int) -> bytes:
    return number.to_bytes((number.bit_length() + 7) // 8, "big")


def compact_json(value) -> bytes:
    return json.dumps(value, separators=(",", ":")).encode("utf-8")


class FakeOidcProvider:
    def __init__(self):
        self._lock = threading.Lock()
        self._keys = {}        # kid -> private key
        self._published = []   # kids in the key set
        self._serial = 0
        self.fetches = {"discovery": 0, "keys": 0}
        self.rotate()
        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), self._handler())
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    @property
    def issuer(self) -> str:
        return f"http://127.0.0.1:{self._server.server_address[1]}"

    @property
    def jwks_uri(self) -> str:
        return self.issuer + "/keys"

    @property
    def kid(self) -> str:
        """The newest published key."""
        with self._lock:
            return self._published[-1]

    def rotate(self, keep_old: bool = False) -> str:
        """Makes a new key and publishes it (with or without the previous ones)."""
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        with self._lock:
            self._serial += 1
            kid = f"key-{self._serial}"
            self._keys[kid] = key
            self._published = [*self._published, kid] if keep_old else [kid]
        return kid

    def token(self, alg: str = "RS256", kid: str = None, header: dict = None, **claims) -> str:
        """A signed token; claims default to a valid user token of this issuer for one hour."""
        now = int(time.time())
        body = {"iss": self.issuer, "iat": now - 5, "exp": now + 3600, "sub": "subject-1"}
        body.update(claims)
        body = {name: value for name, value in body.items() if value is not None}
        kid = kid or self.kid
        head = header or {"alg": alg, "typ": "JWT", "kid": kid}
        signing_input = b64url(compact_json(head)) + "." + b64url(compact_json(body))
        with self._lock:
            key = self._keys[kid]
        signature = key.sign(signing_input.encode("ascii"), padding.PKCS1v15(), _HASHES[alg]())
        return signing_input + "." + b64url(signature)

    def key_set(self) -> dict:
        with self._lock:
            published = [(kid, self._keys[kid]) for kid in self._published]
        keys = []
        for kid, key in published:
            numbers = key.public_key().public_numbers()
            keys.append({"kty": "RSA", "use": "sig", "kid": kid,
                         "n": b64url(_int_bytes(numbers.n)), "e": b64url(_int_bytes(numbers.e))})
        return {"keys": keys}

    def _handler(self):
        provider = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path == "/.well-known/openid-configuration":
                    kind, body = "discovery", {"issuer": provider.issuer, "jwks_uri": provider.jwks_uri}
                elif self.path == "/keys":
                    kind, body = "keys", provider.key_set()
                else:
                    self.send_error(404)
                    return
                with provider._lock:
                    provider.fetches[kind] += 1
                data = json.dumps(body).encode("utf-8")
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        return Handler

    def close(self):
        self._server.shutdown()
        self._server.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
