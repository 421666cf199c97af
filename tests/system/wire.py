"""Frames on a private network's wire, for the tests that act as a raw peer: Ethernet II, ARP, IPv4, ICMP, UDP
and DHCP built byte by byte from the RFCs, the Internet checksum (RFC 1071) computed here, and AF_PACKET sockets
opened inside the network's namespace, for sending on the bridge and for capturing what the guest sends on its
tap. Nothing here asks the kernel anything.
"""
import socket
import struct
import threading
import time

from netns import enter_namespace

ETH_P_ALL = 0x0003
ETHERTYPE_IPV4 = 0x0800
ETHERTYPE_ARP = 0x0806
PACKET_OUTGOING = 4          # sll_pkttype of a frame this host sent (sockaddr_ll, packet(7))
BROADCAST_MAC = b"\xff" * 6
IPPROTO_ICMP = 1
IPPROTO_UDP = 17
DHCP_SERVER_PORT = 67
DHCP_CLIENT_PORT = 68
DHCP_MAGIC_COOKIE = bytes([99, 130, 83, 99])


def mac(text):
    return bytes(int(part, 16) for part in text.split(":"))


def ip(text):
    return socket.inet_aton(text)


def internet_checksum(data):
    """RFC 1071: the ones' complement of the ones' complement sum of the 16-bit big-endian words, an odd last
    byte padded with zero. Over data that holds its own correct checksum the answer is 0."""
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total > 0xFFFF:
        total = (total >> 16) + (total & 0xFFFF)
    return ~total & 0xFFFF


# ---------------------------------------------------------------------------------------------------------
# Building frames.
# ---------------------------------------------------------------------------------------------------------

def ethernet(destination, source, ethertype, payload):
    return destination + source + struct.pack("!H", ethertype) + payload


def arp_packet(operation, sender_mac, sender_ip, target_mac, target_ip):
    return struct.pack("!HHBBH", 1, ETHERTYPE_IPV4, 6, 4, operation) + sender_mac + sender_ip + target_mac + target_ip


def ipv4(source, destination, protocol, payload, ttl=64, identification=0, options=b"", header_words=None,
         total_length=None):
    """An IPv4 datagram. header_words and total_length, when given, go into the header as they are (they may
    lie); the header checksum is always right for the header bytes that are sent."""
    words = 5 + (len(options) + 3) // 4 if header_words is None else header_words
    options = options.ljust(((len(options) + 3) // 4) * 4, b"\0")
    length = 20 + len(options) + len(payload) if total_length is None else total_length
    header = struct.pack("!BBHHHBBH4s4s", 0x40 | (words & 0x0F), 0, length & 0xFFFF, identification, 0, ttl,
                         protocol, 0, source, destination) + options
    checksum = internet_checksum(header)
    return header[:10] + struct.pack("!H", checksum) + header[12:] + payload


def icmp_echo(kind, identifier, sequence, data):
    """An ICMP echo message (kind 8 request, 0 reply) with its checksum."""
    message = struct.pack("!BBHHH", kind, 0, 0, identifier, sequence) + data
    return message[:2] + struct.pack("!H", internet_checksum(message)) + message[4:]


def udp_checksum(source, destination, segment):
    """RFC 768: over the pseudo-header (addresses, zero, protocol 17, UDP length) and the segment, whose own
    checksum field must be zero; 0 is sent as 0xFFFF."""
    pseudo = source + destination + struct.pack("!BBH", 0, IPPROTO_UDP, len(segment))
    value = internet_checksum(pseudo + segment)
    return value or 0xFFFF


def udp(source_ip, destination_ip, source_port, destination_port, data, length=None):
    """A UDP segment; a length that is given goes into the header as it is (it may lie), with checksum 0."""
    if length is not None:
        return struct.pack("!HHHH", source_port, destination_port, length & 0xFFFF, 0) + data
    segment = struct.pack("!HHHH", source_port, destination_port, 8 + len(data), 0) + data
    return segment[:6] + struct.pack("!H", udp_checksum(source_ip, destination_ip, segment)) + segment[8:]


def dhcp_reply(xid, client_mac, yiaddr, options, cookie=DHCP_MAGIC_COOKIE, siaddr=b"\0\0\0\0"):
    """A server's BOOTP/DHCP message (op 2): the fixed 236 bytes, the cookie (or whatever is given instead) and
    the option bytes as given."""
    fixed = struct.pack("!BBBBIHH4s4s4s4s", 2, 1, 6, 0, xid, 0, 0, b"\0" * 4, yiaddr, siaddr, b"\0" * 4)
    fixed += client_mac.ljust(16, b"\0") + bytes(64) + bytes(128)
    return fixed + cookie + options


# ---------------------------------------------------------------------------------------------------------
# Parsing what the guest sends.
# ---------------------------------------------------------------------------------------------------------

def parse_frame(frame):
    """A dict of what a frame holds: always dst, src, type; for IPv4 the header fields, and for ICMP or UDP
    the message and its fields. Raises ValueError on a frame too short for the headers it claims."""
    if len(frame) < 14:
        raise ValueError("shorter than an Ethernet header")
    out = {"frame": frame, "dst": frame[0:6], "src": frame[6:12], "type": struct.unpack_from("!H", frame, 12)[0]}
    payload = frame[14:]
    if out["type"] == ETHERTYPE_ARP:
        if len(payload) < 28:
            raise ValueError("ARP shorter than 28 bytes")
        (out["htype"], out["ptype"], out["hlen"], out["plen"], out["op"]) = struct.unpack_from("!HHBBH", payload)
        out["sha"], out["spa"] = payload[8:14], payload[14:18]
        out["tha"], out["tpa"] = payload[18:24], payload[24:28]
    elif out["type"] == ETHERTYPE_IPV4:
        if len(payload) < 20:
            raise ValueError("IPv4 shorter than 20 bytes")
        version_ihl, _tos, total, ident, flags, ttl, proto = struct.unpack_from("!BBHHHBB", payload)
        header_length = (version_ihl & 0x0F) * 4
        if header_length < 20 or total < header_length or total > len(payload):
            raise ValueError(f"IPv4 header length {header_length}, total length {total}, {len(payload)} bytes")
        out.update(version=version_ihl >> 4, header_length=header_length, total_length=total, ident=ident,
                   flags=flags, ttl=ttl, proto=proto, header=payload[:header_length],
                   ip_src=payload[12:16], ip_dst=payload[16:20])
        body = payload[header_length:total]
        out["body"] = body
        if proto == IPPROTO_ICMP and len(body) >= 8:
            out["icmp_type"], out["icmp_code"] = body[0], body[1]
            out["icmp_id"], out["icmp_seq"] = struct.unpack_from("!HH", body, 4)
            out["icmp_data"] = body[8:]
        elif proto == IPPROTO_UDP and len(body) >= 8:
            out["sport"], out["dport"], out["udp_length"], out["udp_checksum"] = struct.unpack_from("!HHHH", body)
            out["udp_data"] = body[8:out["udp_length"]]
    return out


def dhcp_fields(udp_data):
    """(xid, op, ciaddr, siaddr, chaddr, cookie, options as a list of (code, value)) of a DHCP message."""
    op = udp_data[0]
    xid, = struct.unpack_from("!I", udp_data, 4)
    ciaddr, siaddr, chaddr = udp_data[12:16], udp_data[20:24], udp_data[28:34]
    cookie = udp_data[236:240]
    options, i = [], 240
    while i < len(udp_data):
        code = udp_data[i]
        if code in (0, 255):
            options.append((code, b""))
            i += 1
            continue
        length = udp_data[i + 1]
        options.append((code, udp_data[i + 2:i + 2 + length]))
        i += 2 + length
    return dict(xid=xid, op=op, ciaddr=ciaddr, siaddr=siaddr, chaddr=chaddr, cookie=cookie, options=options)


# ---------------------------------------------------------------------------------------------------------
# Sockets in the namespace.
# ---------------------------------------------------------------------------------------------------------

def packet_socket(network, interface):
    """An AF_PACKET raw socket bound to an interface of the network's namespace. It is opened by a thread that
    has entered the namespace (setns(2) moves only the calling thread), and stays in that namespace for life."""
    result = {}

    def open_in_namespace():
        try:
            enter_namespace(network.name)
            sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
            sock.bind((interface, ETH_P_ALL))
            result["socket"] = sock
        except BaseException as error:
            result["error"] = error

    thread = threading.Thread(target=open_in_namespace)
    thread.start()
    thread.join()
    if "error" in result:
        raise result["error"]
    return result["socket"]


class Capture:
    """Every frame on the guest's tap (a bridge port, so nothing the bridge would refuse is missed), collected by
    a thread from start to stop(): `frames` are what the guest sent (only QEMU writes into the tap, whatever
    source address the frame names), `to_guest` what the bridge handed the guest."""

    def __init__(self, network):
        self.frames = []
        self.to_guest = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._socket = packet_socket(network, network.tap)
        self._socket.settimeout(0.1)
        self._thread = threading.Thread(target=self._collect, daemon=True)
        self._thread.start()

    def _collect(self):
        while not self._stop.is_set():
            try:
                frame, address = self._socket.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            with self._lock:
                if address[2] == PACKET_OUTGOING:
                    self.to_guest.append(frame)
                else:
                    self.frames.append(frame)

    def snapshot(self):
        with self._lock:
            return list(self.frames)

    def wait_for(self, predicate, timeout=30, start=0):
        """The first frame from the guest, from index start on, that predicate(parse_frame(frame)) accepts;
        waits for it."""
        deadline = time.monotonic() + timeout
        while True:
            frames = self.snapshot()
            for frame in frames[start:]:
                try:
                    fields = parse_frame(frame)
                except ValueError:
                    continue
                if predicate(fields):
                    return fields
            if time.monotonic() > deadline:
                raise AssertionError(f"no such frame from the guest within {timeout} s "
                                     f"({len(frames)} frames captured)")
            time.sleep(0.05)

    def stop(self):
        self._stop.set()
        self._thread.join()
        self._socket.close()
        return self.snapshot()
