"""A signature-checking front for s3rver, for tests.

s3rver only checks that an access key id exists. This front recomputes every request's
Signature Version 4 with botocore (an independent signer) and the test's secret, checks the
payload hash against the body, then forwards the request to s3rver re-signed with s3rver's own
key. It logs (method, key, status) and obeys fault orders posted to /__control.

Usage: front.py <config.json>; config: {"keys": {access key: secret}, "upstream": port}.
Prints the bound port.
"""
import hashlib
import http.client
import http.server
import json
import socket
import sys
import threading
import time
import urllib.parse

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

CONFIG = json.load(open(sys.argv[1]))
LOCK = threading.Lock()
LOG = []
FAULTS = []  # dicts with "kind", "count", optional "method" and "skip"
STATE = {"upstream": CONFIG.get("upstream", 0), "page": 0}
RELEASE = threading.Event()  # ends a "hold" order's pause


class PinnedAuth(S3SigV4Auth):
    def __init__(self, creds, region, timestamp, payload):
        super().__init__(creds, "s3", region)
        self._timestamp = timestamp
        self._payload = payload

    def payload(self, request):
        return self._payload

    def add_auth(self, request):
        request.context["timestamp"] = self._timestamp
        self._modify_request_before_signing(request)
        canonical = self.canonical_request(request)
        sts = self.string_to_sign(request, canonical)
        self._inject_signature_to_request(request, self.signature(sts, request))


def xml_error(code, message):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>%s</Code><Message>%s</Message></Error>'
            % (code, message)).encode()


def take_fault(method, kinds):
    """The first standing order of one of kinds for method; an order with "skip" lets that many
    matching requests pass before it applies."""
    with LOCK:
        for f in FAULTS:
            if f["kind"] in kinds and f["count"] > 0 and f.get("method", method) == method:
                if f.get("skip", 0) > 0:
                    f["skip"] -= 1
                    continue
                f["count"] -= 1
                return dict(f)
    return None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def key(self):
        return urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)

    def note(self, status):
        with LOCK:
            LOG.append({"method": self.command, "key": self.key(), "status": status})

    def answer(self, status, body=b"", headers=None):
        # Noted before the client can see the answer, so a test reading the log right after its
        # request returns finds it there.
        self.note(status)
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def control(self):
        n = int(self.headers.get("Content-Length", "0"))
        order = json.loads(self.rfile.read(n) or b"{}")
        with LOCK:
            if self.path == "/__control/fault":
                FAULTS.append(order)
            elif self.path == "/__control/clear":
                FAULTS.clear()
                LOG.clear()
                STATE["page"] = 0
            elif self.path == "/__control/upstream":
                STATE["upstream"] = order["port"]
            elif self.path == "/__control/page":
                STATE["page"] = order["size"]
            elif self.path == "/__control/release":
                RELEASE.set()
            body = json.dumps(LOG).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        if self.path.startswith("/__control/"):
            return self.control()
        length = int(self.headers.get("Content-Length", "0") or "0")
        cut = take_fault(self.command, ("cut_request",))
        if cut is not None:
            self.rfile.read(min(length, cut["after"]))
            self.note(0)
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        body = self.rfile.read(length) if length else b""
        stall = take_fault(self.command, ("stall",))
        if stall is not None:
            time.sleep(stall["secs"])
        status = take_fault(self.command, ("status",))
        if status is not None:
            if "body" in status:
                return self.answer(status["code"], status["body"].encode())
            return self.answer(status["code"], xml_error(status.get("error", "SlowDown"), "injected"))
        err = self.check(body)
        if err is not None:
            return self.answer(*err)
        self.forward(body)

    def check(self, body):
        auth = self.headers.get("Authorization", "")
        if not auth.startswith("AWS4-HMAC-SHA256 "):
            return 403, xml_error("AccessDenied", "no signature")
        parts = dict(p.strip().split("=", 1) for p in auth[len("AWS4-HMAC-SHA256 "):].split(","))
        access, date, region, _, _ = parts["Credential"].split("/")
        secret = CONFIG["keys"].get(access)
        if secret is None:
            return 403, xml_error("InvalidAccessKeyId", "unknown key")
        signed = parts["SignedHeaders"].split(";")
        headers = {h: self.headers.get(h, "") for h in signed}
        payload = self.headers.get("X-Amz-Content-Sha256", "")
        creds = Credentials(access, secret, self.headers.get("X-Amz-Security-Token") or None)
        req = AWSRequest(method=self.command, url="http://" + self.headers["Host"] + self.path,
                         headers=headers)
        PinnedAuth(creds, region, self.headers.get("X-Amz-Date", ""), payload).add_auth(req)
        want = req.headers["Authorization"].rsplit("Signature=", 1)[1]
        if want != parts["Signature"]:
            return 403, xml_error("SignatureDoesNotMatch", "the signature does not match")
        if payload != "UNSIGNED-PAYLOAD" and payload != hashlib.sha256(body).hexdigest():
            return 400, xml_error("XAmzContentSHA256Mismatch", "the payload hash does not match")
        return None

    def forward(self, body):
        split = urllib.parse.urlsplit(self.path)
        query = split.query
        if STATE["page"] and "list-type=2" in query:
            query += "&max-keys=%d" % STATE["page"]
        path = split.path + ("?" + query if query else "")
        host = "127.0.0.1:%d" % STATE["upstream"]
        headers = {"Host": host}
        if self.headers.get("Content-Type"):
            headers["Content-Type"] = self.headers["Content-Type"]
        if self.command == "PUT":
            headers["Content-Length"] = str(len(body))
        req = AWSRequest(method=self.command, url="http://" + host + path, headers=headers, data=body)
        PinnedAuth(Credentials("S3RVER", "S3RVER"), "us-east-1",
                   time.strftime("%Y%m%dT%H%M%SZ", time.gmtime()), "UNSIGNED-PAYLOAD").add_auth(req)
        # "hold": s3rver gets the head and the first "after" bytes of a PUT body, the log notes
        # status -1, and the rest follows once /__control/release is posted (or "secs" pass), so
        # a test can kill s3rver while it is receiving the body.
        hold = take_fault(self.command, ("hold",)) if self.command == "PUT" else None
        try:
            conn = http.client.HTTPConnection("127.0.0.1", STATE["upstream"], timeout=30)
            if hold is None:
                conn.request(self.command, path, body=body if self.command == "PUT" else None,
                             headers=dict(req.headers.items()))
            else:
                RELEASE.clear()
                conn.putrequest(self.command, path, skip_host=True, skip_accept_encoding=True)
                for k, v in req.headers.items():
                    conn.putheader(k, v)
                conn.endheaders()
                conn.send(body[:hold["after"]])
                self.note(-1)
                RELEASE.wait(hold.get("secs", 30))
                conn.send(body[hold["after"]:])
            resp = conn.getresponse()
            data = resp.read()
        except OSError:
            return self.answer(502, xml_error("BadGateway", "s3rver did not answer"))
        if take_fault(self.command, ("drop_answer",)) is not None:
            # s3rver has done the request; its answer is lost on the way back.
            self.note(0)
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        keep = {k: v for k, v in resp.getheaders()
                if k.lower() in ("content-type", "etag", "last-modified")}
        if self.command == "HEAD":
            self.note(resp.status)
            self.send_response(resp.status)
            for k, v in keep.items():
                self.send_header(k, v)
            self.send_header("Content-Length", resp.getheader("Content-Length", "0"))
            self.end_headers()
            return
        cut = take_fault(self.command, ("cut_response",))
        if cut is not None and resp.status == 200:
            self.note(200)
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[:cut["after"]])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        flip = take_fault(self.command, ("flip_response",))
        if flip is not None and resp.status == 200 and data:
            # One byte of the body changed on the way: length and headers stay as they were.
            i = flip.get("at", 0) % len(data)
            data = data[:i] + bytes([data[i] ^ 0xFF]) + data[i + 1:]
        self.answer(resp.status, data, keep)

    do_GET = do_PUT = do_HEAD = do_DELETE = do_POST = handle_any


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
sys.stdout.write("%d\n" % server.server_address[1])
sys.stdout.flush()
server.serve_forever()
