#!/usr/bin/env python3
"""The NAT lab's probe (tests/integration/nat_lab.sh): raw UDP, no product code,
so that the lab's routers are proven before any node is trusted to them.

  nat_probe.py server ADDR1 ADDR2 PORT
      In the lab's internet. Answers on ADDR1:PORT, ADDR1:PORT+1 and
      ADDR2:PORT:  "map" -> "mapped IP:PORT" (the sender as seen here) from
      the socket it came to; "other-port" -> a reply from ADDR1:PORT+1;
      "other-addr" -> a reply from ADDR2:PORT; "register NAME PEER" -> keeps
      NAME's address and answers "peer IP:PORT" once PEER has registered too
      (the rendezvous of a simultaneous open), "wait" before.
  nat_probe.py kind SERVER1 SERVER2 PORT
      Behind a router. Prints one line of facts about it:
        mapping=same|different  the public port towards the two servers
        preserved=yes|no        the public port equals the local one
        other_port=in|blocked   a reply from the first server's other port
        other_addr=in|blocked   a reply from the second server's address
      The mapping is learnt from PORT; each filtering check uses a socket of
      its own (PORT+1, PORT+2) that has talked to the first server only, so
      no earlier packet has opened the router for the second.
  nat_probe.py filter SERVER1 SERVER2 PORT
      Only the two filtering checks, both from PORT itself (say a port the
      router forwards): "other_port=in|blocked other_addr=in|blocked".
  nat_probe.py punch RENDEZVOUS PORT NAME PEER SECONDS
      Simultaneous open: registers at the rendezvous, then sends to the
      peer's address as the rendezvous saw it, and to wherever the peer's
      packets come from once one has arrived. Prints "open" (and exits 0)
      when a packet of the peer arrived and the peer said it had one of
      ours, "closed" (exit 1) when SECONDS passed without that.
"""
import select
import socket
import sys
import time


def endpoint(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


def udp(port=0, host="0.0.0.0"):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, port))
    return s


def serve(addr1, addr2, port):
    main = udp(port, addr1)
    other_port = udp(port + 1, addr1)
    other_addr = udp(port, addr2)
    socks = [main, other_port, other_addr]
    registered = {}
    print("probe server ready", flush=True)
    while True:
        ready, _, _ = select.select(socks, [], [])
        for s in ready:
            data, src = s.recvfrom(2048)
            words = data.decode(errors="replace").split()
            if not words:
                continue
            seen = "%s:%d" % src
            if words[0] == "map":
                s.sendto(("mapped " + seen).encode(), src)
            elif words[0] == "other-port":
                other_port.sendto(b"other-port", src)
            elif words[0] == "other-addr":
                other_addr.sendto(b"other-addr", src)
            elif words[0] == "register" and len(words) == 3:
                registered[words[1]] = seen
                peer = registered.get(words[2])
                s.sendto(("peer " + peer if peer else "wait").encode(), src)


def ask(sock, server, request, answer_from=None, tries=4, wait=0.25):
    """Sends REQUEST to SERVER until an answer arrives (from ANSWER_FROM when
    given, else from SERVER); None when none did. The lab loses no packets,
    but a router that is still being set up may drop the first."""
    expected = answer_from or server
    for _ in range(tries):
        sock.sendto(request.encode(), server)
        deadline = time.monotonic() + wait
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([sock], [], [], left)[0]:
                break
            data, src = sock.recvfrom(2048)
            if src == expected:
                return data.decode(errors="replace")
    return None


def filtering(sock, server1, server2):
    other_port = (server1[0], server1[1] + 1)
    # Opens the router towards the first server's main socket only.
    if ask(sock, server1, "map") is None:
        return None
    port_in = ask(sock, server1, "other-port", other_port) is not None
    addr_in = ask(sock, server1, "other-addr", server2) is not None
    return "other_port=%s other_addr=%s" % ("in" if port_in else "blocked", "in" if addr_in else "blocked")


def kind(server1, server2, port):
    sock = udp(port)
    first = ask(sock, server1, "map")
    second = ask(sock, server2, "map")
    if first is None or second is None:
        print("no answer from the servers")
        return 2
    public1 = first.split()[1]
    public2 = second.split()[1]
    mapping = "same" if public1 == public2 else "different"
    preserved = "yes" if endpoint(public1)[1] == port else "no"
    # A fresh socket per check: the second server's address must be new to
    # the router when its reply comes.
    port_check = filtering(udp(port + 1), server1, server2)
    addr_check = filtering(udp(port + 2), server1, server2)
    if port_check is None or addr_check is None:
        print("no answer from the first server")
        return 2
    print("mapping=%s preserved=%s %s %s" % (mapping, preserved, port_check.split()[0], addr_check.split()[1]))
    return 0


def filter_only(server1, server2, port):
    check = filtering(udp(port), server1, server2)
    if check is None:
        print("no answer from the first server")
        return 2
    print(check)
    return 0


def punch(rendezvous, port, name, peer, seconds):
    sock = udp(port)
    deadline = time.monotonic() + seconds
    target = None
    while target is None and time.monotonic() < deadline:
        answer = ask(sock, rendezvous, "register %s %s" % (name, peer), tries=1, wait=0.2)
        if answer and answer.startswith("peer "):
            target = endpoint(answer.split()[1])
        elif answer:
            time.sleep(0.1)
    if target is None:
        print("closed (no rendezvous)")
        return 1
    heard = False      # a packet of the peer arrived
    heard_back = False  # the peer said one of ours arrived
    done_at = None
    next_send = 0.0
    while True:
        now = time.monotonic()
        # Once both ways work, a little longer so that the peer hears that too.
        if done_at is not None and now >= done_at:
            break
        if done_at is None and now >= deadline:
            break
        if now >= next_send:
            sock.sendto(("punch %s %d" % (name, int(heard))).encode(), target)
            next_send = now + 0.1
        if select.select([sock], [], [], max(0.0, min(next_send, deadline) - now))[0]:
            data, src = sock.recvfrom(2048)
            words = data.decode(errors="replace").split()
            if len(words) == 3 and words[0] == "punch" and words[1] == peer:
                heard = True
                target = src
                heard_back = heard_back or words[2] == "1"
                if heard_back and done_at is None:
                    done_at = time.monotonic() + 1.0
    if heard and heard_back:
        print("open")
        return 0
    print("closed")
    return 1


def main(argv):
    if len(argv) == 5 and argv[1] == "server":
        serve(argv[2], argv[3], int(argv[4]))
        return 0
    if len(argv) == 5 and argv[1] == "kind":
        return kind(endpoint(argv[2]), endpoint(argv[3]), int(argv[4]))
    if len(argv) == 5 and argv[1] == "filter":
        return filter_only(endpoint(argv[2]), endpoint(argv[3]), int(argv[4]))
    if len(argv) == 7 and argv[1] == "punch":
        return punch(endpoint(argv[2]), int(argv[3]), argv[4], argv[5], float(argv[6]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
