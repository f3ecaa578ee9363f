#!/usr/bin/env python3
"""A raw mainline DHT client (KRPC over UDP, no product code) for the
integration tests: it asks DHT nodes as any other DHT node would, so that a
node's answers are checked from outside.

  dht_probe.py BIND_IP ping NODE
      Prints "id <hex>" when NODE answers a ping (exit 1: no answer).
  dht_probe.py BIND_IP nodes NODE
      find_node: prints the IP:PORT of each node NODE says it knows.
  dht_probe.py BIND_IP put NODE VALUE
      A BEP 44 immutable item (the string VALUE) stored on NODE, with the
      token of NODE's answer to a get; prints its target (hex).
  dht_probe.py BIND_IP get NODE TARGET
      A lookup that starts at NODE alone and follows the nodes each answer
      names (no more than 16 asked): prints "value <VALUE> from IP:PORT" for
      the first node that holds the item (exit 1: none did).

NODE is IP:PORT. Queries are marked read-only (BEP 43), though a node may
still note the probe's address. Each query waits up to 2 s for its answer.
"""
import hashlib
import os
import socket
import sys


def bencode(x):
    if isinstance(x, int):
        return b"i%de" % x
    if isinstance(x, str):
        x = x.encode()
    if isinstance(x, bytes):
        return b"%d:%s" % (len(x), x)
    if isinstance(x, list):
        return b"l" + b"".join(bencode(i) for i in x) + b"e"
    if isinstance(x, dict):
        return b"d" + b"".join(bencode(k) + bencode(x[k]) for k in sorted(x)) + b"e"
    raise TypeError(type(x))


def bdecode(data, i=0):
    c = data[i : i + 1]
    if c == b"i":
        end = data.index(b"e", i)
        return int(data[i + 1 : end]), end + 1
    if c == b"l":
        out, i = [], i + 1
        while data[i : i + 1] != b"e":
            v, i = bdecode(data, i)
            out.append(v)
        return out, i + 1
    if c == b"d":
        out, i = {}, i + 1
        while data[i : i + 1] != b"e":
            k, i = bdecode(data, i)
            out[k], i = bdecode(data, i)
        return out, i + 1
    colon = data.index(b":", i)
    n = int(data[i:colon])
    return data[colon + 1 : colon + 1 + n], colon + 1 + n


def address(text):
    ip, port = text.rsplit(":", 1)
    return ip, int(port)


class Probe:
    def __init__(self, bind_ip):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((bind_ip, 0))
        self.sock.settimeout(2)
        self.id = os.urandom(20)
        self.serial = 0

    def query(self, node, q, args):
        """The "r" dictionary of node's answer; None when none came."""
        self.serial += 1
        tid = b"p%d" % self.serial
        args = dict(args, id=self.id)
        self.sock.sendto(bencode({"t": tid, "y": "q", "q": q, "a": args, "ro": 1}), node)
        while True:
            try:
                data, sender = self.sock.recvfrom(65536)
            except (socket.timeout, ConnectionRefusedError):
                return None
            try:
                msg, _ = bdecode(data)
            except (ValueError, IndexError):
                continue
            if sender == node and isinstance(msg, dict) and msg.get(b"t") == tid:
                if msg.get(b"y") == b"e":
                    print("error from %s:%d: %r" % (node[0], node[1], msg.get(b"e")), file=sys.stderr)
                    return None
                return msg.get(b"r")


def compact_nodes(blob):
    """(ip, port) of each 26-byte entry of a "nodes" string."""
    out = []
    for i in range(0, len(blob) - len(blob) % 26, 26):
        entry = blob[i + 20 : i + 26]
        out.append((socket.inet_ntoa(entry[:4]), int.from_bytes(entry[4:], "big")))
    return out


def main(argv):
    if len(argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    probe = Probe(argv[1])
    command, node = argv[2], address(argv[3])
    if command == "ping":
        r = probe.query(node, "ping", {})
        if not r or len(r.get(b"id", b"")) != 20:
            print("no answer")
            return 1
        print("id " + r[b"id"].hex())
        return 0
    if command == "nodes":
        r = probe.query(node, "find_node", {"target": os.urandom(20)})
        if r is None:
            print("no answer")
            return 1
        for ip, port in compact_nodes(r.get(b"nodes", b"")):
            print("%s:%d" % (ip, port))
        return 0
    if command == "put":
        value = argv[4].encode()
        target = hashlib.sha1(bencode(value)).digest()
        r = probe.query(node, "get", {"target": target})
        if not r or b"token" not in r:
            print("no token")
            return 1
        if probe.query(node, "put", {"token": r[b"token"], "v": value}) is None:
            print("put refused")
            return 1
        print(target.hex())
        return 0
    if command == "get":
        target = bytes.fromhex(argv[4])
        queue, asked = [node], set()
        while queue and len(asked) < 16:
            n = queue.pop(0)
            if n in asked:
                continue
            asked.add(n)
            r = probe.query(n, "get", {"target": target})
            if r is None:
                continue
            v = r.get(b"v")
            if v is not None and hashlib.sha1(bencode(v)).digest() == target:
                print("value %s from %s:%d" % (v.decode(errors="replace"), n[0], n[1]))
                return 0
            queue.extend(compact_nodes(r.get(b"nodes", b"")))
        print("not found (asked %d)" % len(asked))
        return 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
