"""A loopback stand-in for the instance-metadata service, for tests.

Usage: imds.py <role> <expiry offset in seconds>. Prints the bound port. Each credentials answer
carries a fresh access key (KEY1, KEY2, ...) that expires the given number of seconds from now.
GET /__count answers how many credentials were handed out.
"""
import http.server
import json
import sys
import time

ROLE, OFFSET = sys.argv[1], int(sys.argv[2])
TOKEN = "imds-token"
STATE = {"n": 0}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body):
        body = body.encode()
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_PUT(self):
        if self.path == "/latest/api/token" and self.headers.get("X-aws-ec2-metadata-token-ttl-seconds") == "300":
            return self.send(200, TOKEN)
        self.send(400, "bad token request")

    def do_GET(self):
        if self.path == "/__count":
            return self.send(200, str(STATE["n"]))
        if self.headers.get("X-aws-ec2-metadata-token") != TOKEN:
            return self.send(401, "")
        base = "/latest/meta-data/iam/security-credentials/"
        if self.path == base:
            return self.send(200, ROLE + "\n")
        if self.path == base + ROLE:
            STATE["n"] += 1
            exp = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + OFFSET))
            return self.send(200, json.dumps({"code": "Success", "accessKeyId": "KEY%d" % STATE["n"],
                                              "SecretAccessKey": "imds-secret", "Token": "imds-session",
                                              "Expiration": exp}))
        self.send(404, "")


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
sys.stdout.write("%d\n" % server.server_address[1])
sys.stdout.flush()
server.serve_forever()
