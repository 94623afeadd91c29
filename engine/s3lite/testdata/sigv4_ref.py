"""Signs requests with botocore, an independent SigV4 signer, at a pinned time.

Reads a JSON list of cases on standard input and prints one Authorization value per line.
Each case: method, url, headers (the headers to sign, Host included), payload, access, secret,
token, region, timestamp (the X-Amz-Date form).
"""
import json
import sys

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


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
        string_to_sign = self.string_to_sign(request, canonical)
        self._inject_signature_to_request(request, self.signature(string_to_sign, request))


for case in json.load(sys.stdin):
    creds = Credentials(case["access"], case["secret"], case["token"] or None)
    req = AWSRequest(method=case["method"], url=case["url"], headers=dict(case["headers"]))
    PinnedAuth(creds, case["region"], case["timestamp"], case["payload"]).add_auth(req)
    print(req.headers["Authorization"])
