#!/usr/bin/env python3
"""Latency of a static 1 KiB answer, alone and while slow CGI programs run.

    bench/p99_cgi_lento.py [SERVER] [--pedidos N] [--lentos N]

SERVER defaults to $SRV_BIN or build/server/zodere4-server.  Starts the server
on a free loopback port with a throw-away site, times N requests for /1k.html
one after another (a new connection each), then times N more while LENTOS
clients keep a CGI program that sleeps 1 s running each.  Prints p50 and p99
of both and their ratio.  Bounded: a fixed count of requests, and every
socket has a timeout."""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

RAIZ = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def puerto_libre():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def pedir(puerto, recurso):
    with socket.create_connection(("127.0.0.1", puerto), timeout=30) as s:
        s.sendall(f"GET {recurso} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        r = b""
        while d := s.recv(65536):
            r += d
    return r


def medir(puerto, n):
    tiempos = []
    for _ in range(n):
        t = time.perf_counter()
        r = pedir(puerto, "/1k.html")
        tiempos.append(time.perf_counter() - t)
        if not r.startswith(b"HTTP/1.1 200 "):
            sys.exit(f"unexpected answer: {r[:60]!r}")
    tiempos.sort()
    return tiempos[len(tiempos) // 2], tiempos[min(len(tiempos) - 1, int(len(tiempos) * 0.99))]


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("servidor", nargs="?",
                   default=os.environ.get("SRV_BIN", os.path.join(RAIZ, "build", "server", "zodere4-server")))
    p.add_argument("--pedidos", type=int, default=2000)
    p.add_argument("--lentos", type=int, default=16)
    a = p.parse_args()

    sitio = tempfile.mkdtemp(prefix="zodere4-p99-")
    try:
        www = os.path.join(sitio, "www")
        os.makedirs(os.path.join(www, "cgi-bin"))
        with open(os.path.join(www, "1k.html"), "wb") as f:
            f.write(b"x" * 1024)
        lento = os.path.join(www, "cgi-bin", "lento.cgi")
        with open(lento, "w") as f:
            f.write("#!/bin/sh\n/bin/sleep 1\nprintf 'Content-Type: text/plain\\r\\n\\r\\nlento\\n'\n")
        os.chmod(lento, 0o755)
        puerto = puerto_libre()
        with open(os.path.join(sitio, "p99.conf"), "w") as f:
            f.write(f"server.puerto = {puerto}\nserver.raiz = www\nserver.pagina = ./1k.html\n"
                    "server.pagina.no.encontrada = ./1k.html\nserver.cgi.extension = .cgi\n"
                    "server.directorio.cgi = ./cgi-bin\nserver.log.accesos = accesos.log\n"
                    "server.traza = traza.log\nserver.permitir.root = si\n")
        proceso = subprocess.Popen([a.servidor, "-c", os.path.join(sitio, "p99")], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        try:
            limite = time.monotonic() + 10
            while True:
                try:
                    socket.create_connection(("127.0.0.1", puerto), timeout=1).close()
                    break
                except OSError:
                    if time.monotonic() > limite or proceso.poll() is not None:
                        sys.exit("the server did not start")
                    time.sleep(0.05)
            medir(puerto, min(200, a.pedidos))  # warm-up
            solo = medir(puerto, a.pedidos)

            seguir = threading.Event()
            seguir.set()

            def cliente_lento():
                while seguir.is_set():
                    pedir(puerto, "/lento.cgi")

            hilos = [threading.Thread(target=cliente_lento) for _ in range(a.lentos)]
            for h in hilos:
                h.start()
            time.sleep(0.5)  # every slow program is running
            con_lentos = medir(puerto, a.pedidos)
            seguir.clear()
            for h in hilos:
                h.join(30)
        finally:
            proceso.send_signal(signal.SIGTERM)
            proceso.wait(30)
    finally:
        shutil.rmtree(sitio, ignore_errors=True)

    print(f"| static 1 KiB, {a.pedidos} requests | p50 ms | p99 ms |")
    print("|---|--:|--:|")
    print(f"| alone | {solo[0] * 1e3:.3f} | {solo[1] * 1e3:.3f} |")
    print(f"| while {a.lentos} CGI programs sleep 1 s each | {con_lentos[0] * 1e3:.3f} | {con_lentos[1] * 1e3:.3f} |")
    print(f"p99 ratio (with / without): {con_lentos[1] / solo[1]:.2f}")


if __name__ == "__main__":
    main()
