#!/usr/bin/python3
"""A local HTTPS server for the version check's tests.

Serves the files of ROOT over HTTPS with CERT and KEY on 127.0.0.1 at a free
port, and prints "port N" once it listens. Every request it answers prints
"request PATH"; a connection that fails (a refused certificate) prints
"connection failed: REASON". Besides the files:
  /redirect?to=ADDRESS  answers 302 with ADDRESS as its location
  /endless              a body that never ends (until the client goes)

Usage: /usr/bin/python3 version_server.py CERT KEY ROOT
"""

import http.server
import os
import ssl
import sys
import urllib.parse

CHUNK = b"9" * 8192


class Handler(http.server.BaseHTTPRequestHandler):
    root = "."

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        print("request " + url.path, flush=True)
        if url.path == "/redirect":
            self.send_response(302)
            self.send_header("Location", urllib.parse.parse_qs(url.query)["to"][0])
            self.end_headers()
        elif url.path == "/endless":
            self.send_endless()
        else:
            self.send_file(url.path)

    def send_file(self, path):
        file = os.path.join(self.root, path.lstrip("/"))
        if not os.path.isfile(file):
            self.send_error(404)
            return
        with open(file, "rb") as source:
            body = source.read()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def send_endless(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.end_headers()
        sent = 0
        try:
            while True:
                self.wfile.write(CHUNK)
                sent += len(CHUNK)
        except (OSError, ssl.SSLError):
            print("endless body ended after %d bytes" % sent, flush=True)

    def log_message(self, format, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        print("connection failed: %s" % sys.exc_info()[1], flush=True)


def main():
    cert, key, root = sys.argv[1:4]
    Handler.root = root
    server = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    # The handshake runs in each request's thread, so a client that gives up
    # on the certificate does not hold up the others.
    server.socket = context.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
    print("port %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
