"""Loopback HTTP server that keeps each request it receives, byte for byte.

    python3 capture_server.py PORT_FILE OUT_DIR [PAGE]

Binds 127.0.0.1 on a free port and writes the port to PORT_FILE. Every POST
is saved as OUT_DIR/<n>-<path name>.http (request line, headers and body as
received) and answered 200. GET / answers with PAGE, the HTML file that the
browser loads. Stops after 120 seconds at the latest.
"""
import os
import socket
import sys
import threading


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        body += chunk
    return head + b"\r\n\r\n" + body


def main():
    port_file, out_dir = sys.argv[1], sys.argv[2]
    page = open(sys.argv[3], "rb").read() if len(sys.argv) > 3 else b""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)
    threading.Timer(120, lambda: os._exit(0)).start()
    with open(port_file + ".tmp", "w") as f:
        f.write(str(srv.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    count = 0
    while True:
        conn, _ = srv.accept()
        with conn:
            raw = read_request(conn)
            line = raw.split(b"\r\n", 1)[0].decode("latin-1")
            parts = line.split(" ")
            if len(parts) < 2:
                continue
            method, target = parts[0], parts[1]
            if method == "POST":
                name = target.split("?")[0].strip("/").replace("/", "-") or "root"
                path = os.path.join(out_dir, "%02d-%s.http" % (count, name))
                count += 1
                with open(path + ".tmp", "wb") as f:
                    f.write(raw)
                os.rename(path + ".tmp", path)
                reply = b'{"ok": true}'
                ctype = b"application/json"
            else:
                reply = page
                ctype = b"text/html; charset=utf-8"
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: " + ctype + b"\r\nContent-Length: " +
                         str(len(reply)).encode() + b"\r\nConnection: close\r\n\r\n" + reply)


if __name__ == "__main__":
    main()
