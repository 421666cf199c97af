"""Frames as a peer reads them off the wire: Ethernet II, ARP, IPv4, ICMP and UDP decoded from bytes, and the
Internet checksum (RFC 1071) computed here, independently of the kernel."""
import struct
from dataclasses import dataclass, field


def internet_checksum(data):
    """The ones'-complement of the ones'-complement sum of big-endian 16-bit words; odd data is padded."""
    if len(data) % 2:
        data = data + b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total > 0xFFFF:
        total = (total >> 16) + (total & 0xFFFF)
    return ~total & 0xFFFF


def mac_text(raw):
    return ":".join(f"{b:02x}" for b in raw)


def ip_text(raw):
    return ".".join(str(b) for b in raw)


@dataclass
class Frame:
    raw: bytes
    dst: str
    src: str
    ethertype: int
    payload: bytes
    arp: dict = None
    ip: dict = None
    icmp: dict = None
    udp: dict = None
    problems: list = field(default_factory=list)


def decode(raw):
    """Decodes what can be decoded; anything malformed goes into problems."""
    frame = Frame(raw, mac_text(raw[0:6]), mac_text(raw[6:12]), struct.unpack("!H", raw[12:14])[0], raw[14:])
    body = frame.payload
    if frame.ethertype == 0x0806 and len(body) >= 28:
        htype, ptype, hlen, plen, op = struct.unpack("!HHBBH", body[:8])
        frame.arp = dict(htype=htype, ptype=ptype, hlen=hlen, plen=plen, op=op, sender_mac=mac_text(body[8:14]),
                         sender_ip=ip_text(body[14:18]), target_mac=mac_text(body[18:24]),
                         target_ip=ip_text(body[24:28]))
    elif frame.ethertype == 0x0800 and len(body) >= 20:
        ihl = (body[0] & 0x0F) * 4
        total, ident, flags, ttl, proto = struct.unpack("!HHHBB", body[2:10])
        header = body[:ihl]
        frame.ip = dict(version=body[0] >> 4, ihl=ihl, total=total, id=ident, flags=flags, ttl=ttl, proto=proto,
                        src=ip_text(body[12:16]), dst=ip_text(body[16:20]),
                        header_ok=internet_checksum(header) == 0)
        if not frame.ip["header_ok"]:
            frame.problems.append("IPv4 header checksum")
        data = body[ihl:total]
        if proto == 1 and len(data) >= 8:
            typ, code, _sum, ident, seq = struct.unpack("!BBHHH", data[:8])
            frame.icmp = dict(type=typ, code=code, id=ident, seq=seq, data=data[8:],
                              ok=internet_checksum(data) == 0, raw=data)
            if not frame.icmp["ok"]:
                frame.problems.append("ICMP checksum")
        elif proto == 17 and len(data) >= 8:
            sport, dport, length, checksum = struct.unpack("!HHHH", data[:8])
            pseudo = body[12:20] + struct.pack("!BBH", 0, 17, length)
            ok = checksum != 0 and internet_checksum(pseudo + data[:length]) == 0
            frame.udp = dict(sport=sport, dport=dport, length=length, checksum=checksum, data=data[8:length],
                             ok=ok)
            if not ok:
                frame.problems.append("UDP checksum")
    return frame


def frames_from(frames, mac):
    """The decoded frames whose source MAC is mac."""
    decoded = [decode(f) for f in frames]
    return [f for f in decoded if f.src == mac.lower()]
